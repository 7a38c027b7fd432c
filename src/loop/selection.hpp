#pragma once
// What the work loop asks before it starts a task: the repository's queue,
// whether a branch still waits to be merged, and the reason a task is held.
// The `task` commands and the status screen ask the same questions.

#include "tasks/loading.hpp"
#include "tasks/queue_order.hpp"
#include "workspace/loop_memory.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <map>
#include <string>
#include <string_view>

namespace ovrin::loop {

// The repository's tasks in queue order, with the loader's warnings. Never
// fails.
tasks::TaskList load_queue_tasks(const workspace::Workspace& workspace, std::string_view repo);

// True when `branch` exists and holds commits its repository's default
// branch does not contain; false for an empty or unknown branch or an
// unregistered repository; true when the default branch does not resolve.
bool branch_awaits_merge(const workspace::Workspace& workspace, std::string_view repo,
                         std::string_view branch);

// The hold reasons of the tasks of one loaded list. It remembers what it
// asked of git, so asking for every task of a long list opens the repository
// once per distinct branch, not once per task.
class HoldReasons {
public:
  HoldReasons(const workspace::Workspace& workspace, std::string repo, const tasks::TaskList& list,
              const workspace::Operator& config);

  // Empty when the loop may start the task now, else the first reason that
  // holds it.
  std::string reason(const tasks::Task& task, const workspace::TaskMemory& entry);

private:
  bool awaits_merge(const std::string& branch);

  const workspace::Workspace& workspace_;
  std::string repo_;
  tasks::TaskIndex index_;
  const workspace::Operator& config_;
  std::map<std::string, bool, std::less<>> awaits_merge_;
};

// One task's hold reason (a fresh `HoldReasons`).
std::string hold_reason(const workspace::Workspace& workspace, std::string_view repo,
                        const tasks::Task& task, const tasks::TaskList& list,
                        const workspace::TaskMemory& entry, const workspace::Operator& config);

} // namespace ovrin::loop
