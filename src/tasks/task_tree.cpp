/*
 * Flattens the listed tasks into rows by walking parent links depth first with an explicit stack,
 * so each parent comes directly before its subtree.
 */
#include "tasks/task_tree.hpp"

#include "tasks/queue_order.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

namespace ovrin::tasks {

std::vector<TreeRow> tree_rows(const std::vector<const Task*>& listed) {
  // Views into the tasks' own strings, which must stay unchanged during the call.
  std::set<std::string_view> ids;
  for (const Task* task : listed)
    ids.insert(task->id);
  std::unordered_map<std::string_view, std::vector<const Task*>> children;
  std::vector<TreeRow> stack;
  for (const Task* task : listed) {
    if (!task->parent.empty() && ids.count(task->parent)) {
      children[task->parent].push_back(task);
    }
  }
  // Pushed backwards so roots pop in listed order; a task whose parent is not listed starts at
  // depth 0.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    const Task* task = *it;
    if (task->parent.empty() || !ids.count(task->parent)) stack.push_back({task, 0});
  }
  std::vector<TreeRow> rows;
  rows.reserve(listed.size());
  while (!stack.empty()) {
    const TreeRow row = stack.back();
    stack.pop_back();
    rows.push_back(row);
    auto found = children.find(row.task->id);
    if (found == children.end()) continue;
    std::vector<const Task*> kids = std::move(found->second);
    children.erase(found); // each task's children are pushed once, even with duplicate ids
    // Stable, so ties keep their listed order.
    std::stable_sort(kids.begin(), kids.end(),
                     [](const Task* a, const Task* b) { return task_less(*a, *b); });
    // With sorted kids A, B, pushing B first makes A and its whole subtree come out before B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      stack.push_back({*it, row.depth + 1});
  }
  return rows;
}

} // namespace ovrin::tasks
