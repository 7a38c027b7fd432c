#pragma once
// The task hierarchy as rows of text: what `task list` and `task tree` print,
// one task per row, indented by its depth under the shown roots.

#include "tasks/task.hpp"

#include <vector>

namespace ovrin::tasks {

// One row: a task and how deep it sits (0 for a root).
struct TreeRow {
  const Task* task;
  unsigned depth;
};

// The tasks in pre-order: roots in list order (a task whose parent is not
// among `tasks` is a root), each followed by its descendants among `tasks`,
// children in queue order. Children are found through an index, and each id
// is expanded once, so a list with duplicate ids still ends.
std::vector<TreeRow> tree_rows(const std::vector<const Task*>& tasks);

} // namespace ovrin::tasks
