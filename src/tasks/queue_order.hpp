#pragma once
// The three questions every part of ovrin answers the same way about a
// repository's tasks: in which order they are worked (queue order), how deep a
// task sits in the parent tree (so the hierarchy can be capped), and why a
// task cannot run yet (its wait reason).

#include "tasks/task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace ovrin::tasks {

// A task at this depth (1 for a root) gets no children.
inline constexpr unsigned hierarchy_cap = 3;

// (priority, `created` or "9999" when empty, id); the texts compare bytewise.
using TaskSortKey = std::tuple<std::uint8_t, std::string_view, std::string_view>;
TaskSortKey task_sort_key(const Task& task);

// Queue order: lower priority number first, then the smaller `created` text
// (empty counts as "9999"), then the smaller id text. Sort with a stable sort.
bool task_less(const Task& a, const Task& b);

// How far up the parent chain goes from `id`.
struct TaskDepth {
  bool reached_root = false; // false for a missing link, a cycle, or an id not in the list
  unsigned depth = 1;        // 1 for a root
};

// Follows parents through `tasks` (of two tasks sharing an id, the later one
// counts). Callers treat a chain that did not reach a root as depth 1.
TaskDepth task_depth(std::string_view id, const std::vector<Task>& tasks);

// Why `task` may not be filed with its `after` ids, or nothing: an id that
// names one of its ancestors (its parent, that one's parent, ... as found
// through `tasks`) is an edge that can never be met, since a task waits for
// its children. "task {id} is an ancestor of the new task — a subtask cannot
// wait for its own parent" (or "its own ancestor" further up), for the first
// such id.
std::optional<std::string> after_names_an_ancestor(const Task& task,
                                                   const std::vector<Task>& tasks);

// Lookups over one list of tasks, built once so that asking something of every
// task of the list stays linear. It points into the list, which must outlive
// it unchanged.
class TaskIndex {
public:
  explicit TaskIndex(const std::vector<Task>& tasks);

  const std::vector<Task>& tasks() const { return *tasks_; }
  // The first task of the list with this id.
  const Task* find(std::string_view id) const;
  // The tasks whose `parent` is `id`, in list order (a loaded list is in
  // queue order already). Empty for the empty id.
  const std::vector<const Task*>& children(std::string_view id) const;

private:
  const std::vector<Task>* tasks_;
  std::unordered_map<std::string_view, const Task*> by_id_;
  std::unordered_map<std::string_view, std::vector<const Task*>> children_;
};

// Why `task` must wait, or nothing. First its `after` ids in order: the first
// task with that id that is not settled holds it ("waiting on {}", or the
// dependency's hold note when it is blocked or paused); missing ids hold
// nothing. Then, when the id is not empty, its first unsettled child in queue
// order ("waiting on subtask {}", or the child's hold note).
std::optional<std::string> wait_reason(const Task& task, const TaskIndex& index);
// The same, indexing `tasks` for this one question.
std::optional<std::string> wait_reason(const Task& task, const std::vector<Task>& tasks);

} // namespace ovrin::tasks
