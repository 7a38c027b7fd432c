#pragma once
// `ovrin task …`: the work list of one repository.

#include "cli/commands.hpp"
#include "tasks/task.hpp"
#include "workspace/workspace.hpp"

namespace ovrin::cli {

// The one handler of every `task` subcommand: checks the repository, loads the
// configuration when it can, and runs the subcommand.
void run_task_command(const workspace::Workspace& workspace, const TaskCommand& command);

// The task with this id (typed as a person types it: 7 finds 0007). The
// loader's warnings are logged, not printed. Fails with "no task `{}` in {}".
tasks::Task find_task(const workspace::Workspace& workspace, std::string_view repo,
                      std::string_view id);

// One row of `task list` (exposed for tests).
std::string task_list_row(const tasks::Task& task, unsigned depth, const std::string& note);

} // namespace ovrin::cli
