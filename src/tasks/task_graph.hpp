#pragma once
// Cycle finding over the two task graphs, with tasks as indices into a list:
// `parent` links (at most one per task) and `after` edges. Both run in time
// linear in tasks plus edges and without recursion, so a chain as long as
// memory allows costs no call depth.

#include <cstddef>
#include <vector>

namespace ovrin::tasks {

// "No task": a root's parent.
inline constexpr std::size_t no_task = static_cast<std::size_t>(-1);

// Marks every task from which following `parent` leads back to itself (a task
// that is its own parent included). A task whose chain merely runs into a
// cycle is not marked. `parent[i]` is the index of i's parent, or no_task.
std::vector<bool> parent_cycle_members(const std::vector<std::size_t>& parent);

// Marks every task that can reach itself through one or more edges: the
// members of the strongly connected components of two or more tasks, plus a
// task with an edge to itself. `edges[i]` are the indices task i points to.
std::vector<bool> after_cycle_members(const std::vector<std::vector<std::size_t>>& edges);

} // namespace ovrin::tasks
