#pragma once
// `task tree`, `task board` and `task import`: the store of one repository
// seen as a whole, and a `tasks/` tree committed in the repository brought
// into it.

#include "cli/commands.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <optional>
#include <string_view>

namespace ovrin::cli {

// The task tree: indented text of every task, or diagram text (`--d2` wins
// over `--mermaid`). The loader's warnings go to standard error.
void print_task_tree(const workspace::Workspace& workspace, std::string_view repo,
                     const task_command::Tree& command);

// The board (Mermaid kanban, or d2 with `--d2`). With a configuration, the
// loop work the loop would hold shows its reason and sits in the held column.
void print_task_board(const workspace::Workspace& workspace, std::string_view repo,
                      const std::optional<workspace::Operator>& config,
                      const task_command::Board& command);

// Copies the task files committed under `tasks/` on the repository's default
// branch into the store, read from git's objects without touching the
// repository. A task whose title slug the store knows is skipped; one whose
// id any entry of the store uses is filed under the next free id; the others
// keep their id and file name. No file of the store is ever replaced.
void import_committed_tasks(const workspace::Workspace& workspace, std::string_view repo);

} // namespace ovrin::cli
