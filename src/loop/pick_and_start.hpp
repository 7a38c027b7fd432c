#pragma once
// How the work loop picks a task and starts it: the reason a task is held,
// the task it would take now, and one worker item that reconciles, picks and
// starts the chosen task's run. The `task` commands and the status screen ask
// the same questions without starting anything.

#include "base/semaphore.hpp"
#include "run/turn_loop.hpp"
#include "tasks/loading.hpp"
#include "tasks/queue_order.hpp"
#include "workspace/loop_memory.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::loop {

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

// The task the loop would take now, and the tasks it passed over ("{id}:
// {hold reason}", in queue order).
struct NextTask {
  std::optional<tasks::Task> task;
  std::vector<std::string> skipped;
};

// The first loop-work task of `list` (queue order) that nothing holds; the
// held ones before it become skipped entries. Reads git, changes nothing,
// logs nothing and screens nothing for a person.
NextTask next_task(const workspace::Workspace& workspace, std::string_view repo,
                   const tasks::TaskList& list, const workspace::TaskMemories& memory,
                   const workspace::Operator& config);

// Puts right what earlier runs left behind, returning one message per task
// changed, in list order: a `doing` task whose run is not alive goes back to
// `open` ("{id}: doing → open (run {run|?} is not alive)"); a `review` task
// whose branch no longer awaits merge (deleted included) is `done` ("{id}:
// review → done (branch {} landed)"). Each change re-reads the task file first
// and is made only when the file still says what the decision was based on
// (the same status with the same run, or branch), so a run that settled the
// task meanwhile is never overwritten. A change that fails is silent.
std::vector<std::string> reconcile_tasks(const workspace::Workspace& workspace,
                                         std::string_view repo);

// One item of a repository worker: a fresh run id and its tag, the reconcile
// (logged), the walk over the reloaded queue (warnings logged), a task the
// intake screen sends to a person handed over and the walk made again (at
// most one walk more than there are tasks), the skipped entries logged, and
// the chosen task's run step (`run_loop_task`). Nothing when no task was run
// (nothing free, a refusal, a failed hand-over); errors are the run step's.
std::optional<workspace::RunRecord>
work_next_task(std::shared_ptr<const workspace::Workspace> workspace,
               const workspace::Operator& config, std::string_view repo,
               std::shared_ptr<Semaphore> gate_slots, const run::RunControls& controls);

} // namespace ovrin::loop
