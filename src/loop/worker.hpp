#pragma once
// The repository worker of a loop pass: item after item on one repository,
// each the next task selection allows or, when the queue has nothing to run,
// a triage run that proposes new work; and one triage run on its own, which
// the `triage` command and the daemon's daily triage start.

#include "base/semaphore.hpp"
#include "run/notices.hpp"
#include "run/steering.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::loop {

// What a pass hands every worker. The workspace and configuration are the
// pass's own immutable copies, so a reload by the caller never changes a pass
// in flight; the semaphores are the only state workers share.
struct PassShared {
  std::shared_ptr<const workspace::Workspace> workspace;
  std::shared_ptr<const workspace::Operator> config;
  // One slot per gate command running, across the pass.
  std::shared_ptr<Semaphore> gate_slots;
  // The runs the pass may still start; none: no cap. A started run keeps its
  // permit for good.
  std::shared_ptr<Semaphore> run_cap;
  bool triage_allowed = false;
  // Where finished-run and task notices go.
  run::Notifier notify = run::send_notification;
  // What steered ovrin when the pass began: every run of the pass is
  // compared with it.
  std::shared_ptr<const run::SteeringBaseline> steering;
};

// What a worker reports to its pass.
struct WorkerResult {
  std::uint32_t runs_started = 0;
  bool cap_exhausted = false; // it stopped for want of a run-cap permit
  bool operator==(const WorkerResult&) const = default;
};

// The two kinds of item a worker tries, as seams. Each returns the record of
// the run it started, nothing when it started none, or throws.
struct WorkerSteps {
  std::function<std::optional<workspace::RunRecord>()> next_task;
  std::function<std::optional<workspace::RunRecord>()> triage;
};

// The INFO line of a worker that found the run cap used up.
inline constexpr std::string_view run_cap_reached =
    "loop: the day's run cap is reached — stopping this pass";

// Works up to max(`[loop].max_tasks_per_pass`, 1) items of `repo`, stopping at
// the first that starts no run. Each item first takes a run-cap permit
// without waiting (none left: the INFO line, `cap_exhausted`); a run started
// keeps it, anything else gives it back. An error of task selection is WARN
// "loop {repo}: {error}"; with nothing to run, idle triage follows when the
// pass allows it and `[loop].triage_when_idle` is on, unless
// `[proposals].max_open` open proposals already wait (INFO line). Never fails.
WorkerResult work_repo_queue(const std::string& repo, const PassShared& shared);
// The same over given steps (tests put stand-ins there).
WorkerResult work_repo_queue(const std::string& repo, const PassShared& shared,
                             const WorkerSteps& steps);

// One triage run of `repo`: a fresh run id and its tag, the triage-mode spec
// (`focus` as its prompt, `gate_override` over the configured or inferred
// gate), refused with a WARN line when it has no gate (nothing), INFO "{tag}
// triage", the run, the finished-run notice. Not recorded in the loop memory.
// Errors are the run engine's.
std::optional<workspace::RunRecord>
run_triage(std::shared_ptr<const workspace::Workspace> workspace, const workspace::Operator& config,
           std::string_view repo, std::string_view focus, std::string_view gate_override,
           std::shared_ptr<Semaphore> gate_slots,
           const run::Notifier& notify = run::send_notification,
           std::shared_ptr<const run::SteeringBaseline> steering = nullptr);

} // namespace ovrin::loop
