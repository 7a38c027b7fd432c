#pragma once
// The runs nobody starts by hand: the spec of a task run of the work loop or
// of a triage run, built from the task, `operator.toml` and what the
// repository and the loop memory say, and the loop item's run step. They are
// carried out, recorded and announced as every run is (`run/recorded_run`).

#include "run/run_spec.hpp"
#include "run/turn_loop.hpp"
#include "tasks/task.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::loop {

// The dollars an unattended run may spend on a task: its effort, trimmed and
// compared exactly, "small" 5.0 and "large" 30.0; any other effort, and no
// task, 12.0.
double effort_budget(const tasks::Task* task);

// The spec of an unattended run. Never fails; a lookup that finds nothing
// leaves its field at the default:
// - gate: the first non-blank of `gate_override`, the task's, the stanza's
//   (each trimmed) and the inferred one; "" when there is none, which the
//   caller must refuse;
// - ladder from `[models]` and the stanza, its floor the model the task's
//   last run ended on (loop memory);
// - push and sync remote: the resolved remote when `[remote]` allows each;
//   the forge of that remote;
// - budget `effort_budget`; turn timeout `[daemon]`; gate timeout, `pr` and
//   siblings from the stanza (1800 seconds, off, none without one);
// - auto-merge: never for triage or without a stanza; on for `merge =
//   "auto"` or a task whose kind is one of `merge_kinds`.
run::RunSpec build_run_spec(const std::optional<tasks::Task>& task,
                            const workspace::Workspace& workspace,
                            const workspace::Operator& config, std::string_view repo,
                            std::string_view prompt, std::string_view gate_override,
                            run::RunMode mode);

// What an unattended item's log line begins with: "[{run id}] {repo}:".
std::string log_tag(std::string_view run_id, std::string_view repo);

// The refusal of a run without a gate, after the tag.
inline constexpr std::string_view ungated_refusal =
    "no gate could be inferred — refusing an ungated unattended run";

// The run step of a loop item, for the task selection chose from
// `repo_tasks` (the list it walked, which the run's first prompt is written
// from): the spec, the refusal of an empty gate (WARN with `tag`, nothing),
// the item's run id and the pass's gate slots, INFO "{tag} task {id} —
// {title}", then `run::execute_recorded_run`. Errors are the run engine's.
std::optional<workspace::RunRecord>
run_loop_task(const tasks::Task& task, std::vector<tasks::Task> repo_tasks, std::string_view run_id,
              std::shared_ptr<const workspace::Workspace> workspace,
              const workspace::Operator& config, std::string_view repo,
              std::shared_ptr<Semaphore> gate_slots, const run::RunControls& controls);

} // namespace ovrin::loop
