#include "tasks/task_graph.hpp"

#include <algorithm>

namespace ovrin::tasks {

// Each task has at most one parent, so one walk per unvisited task, stopping
// at anything already seen, visits every task once.
std::vector<bool> parent_cycle_members(const std::vector<std::size_t>& parent) {
  enum : unsigned char { unseen, on_path, done };
  std::vector<unsigned char> state(parent.size(), unseen);
  std::vector<bool> member(parent.size(), false);
  std::vector<std::size_t> path;
  for (std::size_t start = 0; start < parent.size(); ++start) {
    if (state[start] != unseen) continue;
    path.clear();
    std::size_t at = start;
    while (at != no_task && state[at] == unseen) {
      state[at] = on_path;
      path.push_back(at);
      at = parent[at];
    }
    if (at != no_task && state[at] == on_path) {
      // The walk came back to its own path: the cycle is the stretch from
      // `at` to the end of the path.
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        member[*it] = true;
        if (*it == at) break;
      }
    }
    for (const std::size_t visited : path)
      state[visited] = done;
  }
  return member;
}

// Tarjan's algorithm with an explicit stack of frames, so a chain of any
// length costs no call depth.
std::vector<bool> after_cycle_members(const std::vector<std::vector<std::size_t>>& edges) {
  const std::size_t n = edges.size();
  std::vector<std::size_t> order(n, no_task), low(n, 0);
  std::vector<bool> on_stack(n, false), member(n, false);
  std::vector<std::size_t> component;
  struct Frame {
    std::size_t node;
    std::size_t next_edge;
  };
  std::vector<Frame> calls;
  std::size_t counter = 0;

  for (std::size_t root = 0; root < n; ++root) {
    if (order[root] != no_task) continue;
    calls.push_back({root, 0});
    order[root] = low[root] = counter++;
    component.push_back(root);
    on_stack[root] = true;
    while (!calls.empty()) {
      Frame& frame = calls.back();
      const std::size_t v = frame.node;
      if (frame.next_edge < edges[v].size()) {
        const std::size_t w = edges[v][frame.next_edge++];
        if (order[w] == no_task) {
          order[w] = low[w] = counter++;
          component.push_back(w);
          on_stack[w] = true;
          calls.push_back({w, 0}); // `frame` is not used past this point
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const std::size_t caller = calls.back().node;
        low[caller] = std::min(low[caller], low[v]);
      }
      if (low[v] != order[v]) continue;
      // `v` roots a component: everything above it on the stack.
      const auto first = std::find(component.rbegin(), component.rend(), v).base() - 1;
      const bool cycle = component.end() - first > 1 ||
                         std::find(edges[v].begin(), edges[v].end(), v) != edges[v].end();
      for (auto it = first; it != component.end(); ++it) {
        on_stack[*it] = false;
        member[*it] = cycle;
      }
      component.erase(first, component.end());
    }
  }
  return member;
}

} // namespace ovrin::tasks
