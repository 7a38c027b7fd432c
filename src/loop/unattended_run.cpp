/*
 * Turns a task, the operator configuration and the loop memory into the spec of an unattended run,
 * and starts the run for a loop item. build_run_spec begins with the default spec and overwrites
 * fields from these sources; its helpers pick the gate, the budget and the merge permission. It
 * serves task and triage runs alike, and reports a missing gate only as an empty string.
 * run_loop_task checks for that before it adds the run's own id, task list and gate slots and
 * hands the spec to the run engine.
 */
#include "loop/unattended_run.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "run/gate/gate.hpp"
#include "run/recorded_run.hpp"
#include "run/remote.hpp"
#include "workspace/ladder_settings.hpp"
#include "workspace/loop_memory.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ovrin::loop {

namespace {

constexpr std::uint64_t kDefaultGateTimeoutSecs = 1800;

// Inference is the last resort, reached only when the three given gates are all blank. With an
// override of "  " and a task gate of " make test ", the loop skips the first and returns "make
// test" without looking at the stanza.
std::string first_gate(const std::optional<tasks::Task>& task,
                       const workspace::RepoSettings* stanza, const workspace::Workspace& ws,
                       std::string_view repo, std::string_view gate_override) {
  for (std::string_view candidate : {gate_override, task ? std::string_view(task->gate) : "",
                                     stanza ? std::string_view(stanza->gate) : ""}) {
    const std::string_view trimmed = text::trim(candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(text::trim(run::infer_gate(ws, repo)));
}

// The mode is tested first, so even `merge = "auto"` cannot let a triage run merge. Past that, a
// stanza with another `merge` value and `merge_kinds` of {"docs"} allows a task of kind "docs" and
// refuses one of kind "fix".
bool auto_merge_allowed(const std::optional<tasks::Task>& task,
                        const workspace::RepoSettings* stanza, run::RunMode mode) {
  if (mode == run::RunMode::triage || stanza == nullptr) return false;
  if (stanza->merge == "auto") return true;
  if (!task) return false;
  const std::string_view kind = task->kind.word();
  return std::find(stanza->merge_kinds.begin(), stanza->merge_kinds.end(), kind) !=
         stanza->merge_kinds.end();
}

} // namespace

double effort_budget(const tasks::Task* task) {
  const std::string_view effort = task ? text::trim(task->effort.word()) : std::string_view();
  if (effort == "small") return 5.0;
  if (effort == "large") return 30.0;
  return 12.0;
}

run::RunSpec build_run_spec(const std::optional<tasks::Task>& task, const workspace::Workspace& ws,
                            const workspace::Operator& config, std::string_view repo,
                            std::string_view prompt, std::string_view gate_override,
                            run::RunMode mode) {
  const workspace::RepoSettings* stanza = config.stanza(repo);
  run::RunSpec spec = run::default_run_spec();
  spec.mode = mode;
  spec.task = task;
  spec.prompt = std::string(prompt);
  spec.gate = first_gate(task, stanza, ws, repo, gate_override);

  const std::optional<std::string> remote = run::resolve_remote(ws, &config, repo);
  const std::optional<std::string> push_remote = run::resolve_push_remote(ws, &config, repo);
  // This switch governs only the push itself: the forge further down is looked up whenever a push
  // remote resolves.
  if (push_remote && config.remote.push) spec.push_remote = push_remote;
  if (remote && config.remote.sync) spec.sync_remote = remote;
  // A review request is asked of the forge the branch was pushed to.
  if (push_remote) spec.forge = run::forge_for_repo(&config, repo, *push_remote);

  spec.budget_usd = effort_budget(task ? &*task : nullptr);
  // Has to come before the loop memory is read: assigning the whole ladder later would overwrite
  // the floor set from the last run.
  spec.ladder = workspace::ladder_config_for_run(config, repo, mode);
  if (task) {
    // A retried task starts no lower than the model its last run ended on.
    const workspace::TaskState memory = workspace::load_task_state(ws.home, repo);
    const workspace::TaskMemory entry = workspace::task_memory_entry(memory.tasks, task->id);
    if (!entry.last_model.empty()) spec.ladder.floor = entry.last_model;
  }
  spec.auto_merge = auto_merge_allowed(task, stanza, mode);
  spec.turn_timeout_secs = config.daemon.turn_timeout_secs;
  // A stanza that sets no timeout falls back to the default just as a missing stanza does.
  spec.gate_timeout_secs =
      stanza && stanza->gate_timeout_secs ? *stanza->gate_timeout_secs : kDefaultGateTimeoutSecs;
  if (stanza) {
    spec.pr = stanza->pr;
    spec.siblings = stanza->siblings;
  }
  return spec;
}

std::string log_tag(std::string_view run_id, std::string_view repo) {
  return fmt::format("[{}] {}:", run_id, repo);
}

std::optional<workspace::RunRecord>
run_loop_task(const tasks::Task& task, std::vector<tasks::Task> repo_tasks, std::string_view run_id,
              std::shared_ptr<const workspace::Workspace> workspace,
              const workspace::Operator& config, std::string_view repo,
              std::shared_ptr<Semaphore> gate_slots, const run::RunControls& controls) {
  spdlog::logger& log = log::get("ovrin::loop");
  const std::string tag = log_tag(run_id, repo);
  // No one is there to give a prompt or an override, so both are empty and the gate comes from the
  // task, the stanza or inference.
  run::RunSpec spec = build_run_spec(task, *workspace, config, repo, "", "", run::RunMode::task);
  if (text::is_blank(spec.gate)) {
    log.warn("{} {}", tag, ungated_refusal);
    return std::nullopt;
  }
  spec.repo_tasks = std::move(repo_tasks);
  spec.run_id = std::string(run_id);
  spec.gate_slots = std::move(gate_slots);
  log.info("{} task {} — {}", tag, task.id, task.title);
  // `workspace` is given away only here, because building the spec above still reads through it.
  return run::execute_recorded_run(std::move(spec), std::move(workspace), repo, controls);
}

} // namespace ovrin::loop
