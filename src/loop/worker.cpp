#include "loop/worker.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/stop_check.hpp"
#include "base/text.hpp"
#include "loop/pick_and_start.hpp"
#include "loop/unattended_run.hpp"
#include "run/recorded_run.hpp"
#include "run/turn_loop.hpp"
#include "tasks/store.hpp"
#include "tasks/writing.hpp"
#include "workspace/run_hold.hpp"
#include "workspace/run_id.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>

namespace ovrin::loop {

namespace {

spdlog::logger& logger() {
  return log::get("ovrin::loop");
}

// Whether the proposals cap lets this repository triage now; logs when not.
bool below_proposals_cap(const PassShared& shared, const std::string& repo) {
  const std::uint32_t max_open = shared.config->proposals.max_open;
  if (max_open == 0) return true;
  const tasks::TaskList list = tasks::load_repo_tasks(shared.workspace->home, repo);
  const auto open = static_cast<std::uint64_t>(
      std::count_if(list.tasks.begin(), list.tasks.end(), tasks::is_open_proposal));
  if (open < max_open) return true;
  logger().info("{}: {} proposals await review — at the [proposals] cap of {}, not triaging", repo,
                open, max_open);
  return false;
}

// One item: whether it started a run.
bool work_item(const std::string& repo, const PassShared& shared, const WorkerSteps& steps) {
  std::optional<workspace::RunRecord> record;
  try {
    record = steps.next_task();
  } catch (...) {
    logger().warn("loop {}: {}", repo, describe_failure(std::current_exception()));
    return false;
  }
  if (record) return true;
  if (!shared.triage_allowed || !shared.config->loop.triage_when_idle) return false;
  if (!below_proposals_cap(shared, repo)) return false;
  try {
    return steps.triage().has_value();
  } catch (...) {
    // `run_triage` said what it refused; the run's own records say why a run
    // that started failed.
    return false;
  }
}

} // namespace

WorkerResult work_repo_queue(const std::string& repo, const PassShared& shared) {
  run::RunControls controls;
  controls.notify = shared.notify;
  controls.steering_baseline = shared.steering;
  const WorkerSteps steps{
      [&] {
        return work_next_task(shared.workspace, *shared.config, repo, shared.gate_slots, controls);
      },
      [&] {
        return run_triage(shared.workspace, *shared.config, repo, "", "", shared.gate_slots,
                          shared.notify, shared.steering);
      },
  };
  return work_repo_queue(repo, shared, steps);
}

WorkerResult work_repo_queue(const std::string& repo, const PassShared& shared,
                             const WorkerSteps& steps) {
  WorkerResult result;
  const std::uint32_t items = std::max<std::uint32_t>(shared.config->loop.max_tasks_per_pass, 1);
  for (std::uint32_t item = 0; item < items; ++item) {
    // After a tripwire sprang, no further run: not this repository's next
    // task either.
    if (workspace::unattended_runs_hold(shared.workspace->home)) break;
    // Nor after a stop: the run it heard ended, and no other is to start.
    if (stop_check::requested()) break;
    SemaphoreSlot permit;
    if (shared.run_cap) {
      permit = SemaphoreSlot::try_take(*shared.run_cap);
      if (!permit.held()) {
        logger().info("{}", run_cap_reached);
        result.cap_exhausted = true;
        break;
      }
    }
    if (!work_item(repo, shared, steps)) break; // the permit goes back with `permit`
    permit.consume();
    ++result.runs_started;
  }
  return result;
}

std::optional<workspace::RunRecord>
run_triage(std::shared_ptr<const workspace::Workspace> workspace, const workspace::Operator& config,
           std::string_view repo, std::string_view focus, std::string_view gate_override,
           std::shared_ptr<Semaphore> gate_slots, const run::Notifier& notify,
           std::shared_ptr<const run::SteeringBaseline> steering) {
  const std::string run_id = workspace::new_run_id();
  const std::string tag = log_tag(run_id, repo);
  run::RunSpec spec = build_run_spec(std::nullopt, *workspace, config, repo, focus, gate_override,
                                     run::RunMode::triage);
  spec.gate_slots = std::move(gate_slots);
  spec.run_id = run_id;
  if (text::is_blank(spec.gate)) {
    logger().warn("{} {}", tag, ungated_refusal);
    return std::nullopt;
  }
  logger().info("{} triage", tag);
  // The work list of the triage prompt: the run's one read of the store
  // before its turns.
  spec.repo_tasks = tasks::load_repo_tasks(workspace->home, repo).tasks;
  run::RunControls controls;
  controls.notify = notify;
  controls.steering_baseline = std::move(steering);
  return run::execute_recorded_run(std::move(spec), std::move(workspace), repo, controls);
}

} // namespace ovrin::loop
