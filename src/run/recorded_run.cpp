/*
 * Wraps one run so that a task run's record is stored before the finished-run notice goes out; an
 * error thrown by the run skips both.
 */
#include "run/recorded_run.hpp"

#include "run/execute_run.hpp"
#include "run/notices.hpp"
#include "workspace/loop_memory.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace ovrin::run {

workspace::RunRecord execute_recorded_run(RunSpec spec,
                                          std::shared_ptr<const workspace::Workspace> workspace,
                                          std::string_view repo, const RunControls& controls) {
  // Read before the call below moves `spec` and `workspace` away; afterwards `workspace` is null.
  const bool task_run = spec.mode == RunMode::task && spec.task;
  const std::string task_id = task_run ? spec.task->id : std::string();
  const std::filesystem::path home = workspace->home;
  workspace::RunRecord record = execute_run(std::move(spec), std::move(workspace), repo, controls);
  if (task_run) workspace::remember_run(home, repo, task_id, record);
  notify_run_finished(record, controls.notify);
  return record;
}

} // namespace ovrin::run
