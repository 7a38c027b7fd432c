#pragma once
// The task tree as diagram text: a Mermaid mindmap and a d2 diagram of
// nested shapes. Parents become nesting, `after` edges become arrows in d2
// and a suffix in the mindmap. Each renderer returns the whole text, which
// the `task tree` command prints as it is.

#include "tasks/task.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// "mindmap", the root `root(({title}))`, then every task whose `parent` is
// empty, in list order, at level 2, each followed by its children (the tasks
// whose `parent` is its id) in queue order one level deeper. A node is
// `t{id}["{id} {title} ({status})"]`, with " after {ids}" (joined by ",")
// added when the task waits for others; the text goes through
// `mermaid_label`. A task whose `parent` names no task is not drawn. Without
// `all`, settled tasks are left out, and with them their subtrees.
std::string mermaid_mindmap(std::string_view title, const std::vector<Task>& tasks, bool all);

// "direction: down", a title block "{title} — tasks", a grid of as many
// columns as there are roots (at most 4, at least 1), then each root as a
// nested shape `t{id}: "{id} {title}\n{status}"` filled by its status, its
// children inside it in queue order; then one `{from} -> {to}: after` line per
// `after` edge, each end named by its full path of keys (`t0001.t0003`).
// Without `all`, settled tasks are left out, and with them their subtrees
// and every edge that touches them.
std::string d2_tree(std::string_view title, const std::vector<Task>& tasks, bool all);

} // namespace ovrin::tasks
