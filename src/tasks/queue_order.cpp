/*
 * Orders tasks, walks their parent links and works out what holds a task back. The two ancestor
 * walks each build a throwaway id-to-parent map, while TaskIndex keeps its maps so that many wait
 * questions can share them. wait_reason looks at the `after` ids before the children and returns
 * at the first hold it finds. Map keys and sort keys are views into the tasks' own strings, so the
 * tasks must stay alive and unchanged while these are in use.
 */
#include "tasks/queue_order.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

namespace ovrin::tasks {

TaskSortKey task_sort_key(const Task& task) {
  const std::string_view created = task.created.empty() ? "9999" : std::string_view(task.created);
  return {task.priority, created, task.id};
}

bool task_less(const Task& a, const Task& b) {
  // std::string_view compares through char_traits<char>, which orders bytes
  // as unsigned values, as the queue order requires.
  return task_sort_key(a) < task_sort_key(b);
}

TaskDepth task_depth(std::string_view id, const std::vector<Task>& tasks) {
  std::unordered_map<std::string_view, std::string_view> parent_of;
  parent_of.reserve(tasks.size());
  for (const Task& task : tasks)
    parent_of.insert_or_assign(task.id, task.parent);

  // Seeding the set with `id` itself stops a loop as soon as it closes: with 0005 under 0007 and
  // 0007 under 0005, asking for 0005 counts to depth 2, meets 0005 again and returns {false, 2}.
  std::unordered_set<std::string_view> visited{id};
  unsigned depth = 1;
  auto found = parent_of.find(id);
  if (found == parent_of.end()) return {false, 1};
  for (;;) {
    const std::string_view parent = found->second;
    if (parent.empty()) return {true, depth};
    if (!visited.insert(parent).second) return {false, depth};
    found = parent_of.find(parent);
    // A parent that is not in the list adds no level, so a task directly under a missing one
    // reports {false, 1}.
    if (found == parent_of.end()) return {false, depth};
    ++depth;
  }
}

std::optional<std::string> after_names_an_ancestor(const Task& task,
                                                   const std::vector<Task>& tasks) {
  std::unordered_map<std::string_view, std::string_view> parent_of;
  parent_of.reserve(tasks.size());
  for (const Task& t : tasks)
    parent_of.insert_or_assign(t.id, t.parent);
  // The chain from the parent up, stopped by a root, a missing task or a cycle.
  std::vector<std::string_view> ancestors;
  std::unordered_set<std::string_view> seen;
  for (std::string_view at = task.parent; !at.empty() && seen.insert(at).second;) {
    // Recorded before the lookup, so a parent id missing from `tasks` still counts as an ancestor.
    ancestors.push_back(at);
    const auto found = parent_of.find(at);
    if (found == parent_of.end()) break;
    at = found->second;
  }
  for (const std::string& id : task.after) {
    const auto it = std::find(ancestors.begin(), ancestors.end(), id);
    if (it == ancestors.end()) continue;
    return fmt::format("task {} is an ancestor of the new task — a subtask cannot wait for its "
                       "own {}",
                       id, it == ancestors.begin() ? "parent" : "ancestor");
  }
  return std::nullopt;
}

TaskIndex::TaskIndex(const std::vector<Task>& tasks) : tasks_(&tasks) {
  by_id_.reserve(tasks.size());
  for (const Task& task : tasks) {
    // try_emplace keeps the first task of a repeated id, unlike the parent maps above, where the
    // last one wins.
    by_id_.try_emplace(task.id, &task);
    if (!task.parent.empty()) children_[task.parent].push_back(&task);
  }
}

const Task* TaskIndex::find(std::string_view id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

const std::vector<const Task*>& TaskIndex::children(std::string_view id) const {
  // Static because the function returns a reference, which must stay valid after the call when
  // there are no children.
  static const std::vector<const Task*> none;
  if (id.empty()) return none;
  const auto it = children_.find(id);
  return it == children_.end() ? none : it->second;
}

std::optional<std::string> wait_reason(const Task& task, const TaskIndex& index) {
  for (const std::string& id : task.after) {
    const Task* dependency = index.find(id);
    if (dependency == nullptr || is_settled_status(dependency->status)) continue;
    if (auto note = hold_note("dependency", *dependency)) return note;
    return fmt::format("waiting on {}", dependency->id);
  }
  // The first unsettled child in queue order is the least one under
  // task_less; ties keep list order, as a stable sort would.
  const Task* first = nullptr;
  for (const Task* child : index.children(task.id)) {
    if (is_settled_status(child->status)) continue;
    if (first == nullptr || task_less(*child, *first)) first = child;
  }
  if (first == nullptr) return std::nullopt;
  if (auto note = hold_note("child", *first)) return note;
  return fmt::format("waiting on subtask {}", first->id);
}

std::optional<std::string> wait_reason(const Task& task, const std::vector<Task>& tasks) {
  // The temporary index lives until the call returns, and the result owns its text, so nothing
  // dangles.
  return wait_reason(task, TaskIndex(tasks));
}

} // namespace ovrin::tasks
