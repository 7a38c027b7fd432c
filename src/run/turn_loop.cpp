#include "run/turn_loop.hpp"

#include "base/error.hpp"
#include "base/stop_check.hpp"
#include "base/text.hpp"
#include "git/look_memory.hpp"
#include "run/assistant/claude_turn.hpp"
#include "run/gate/final_gate.hpp"
#include "run/gate/gate.hpp"
#include "run/gate/gate_output.hpp"
#include "run/guard/guard_files.hpp"
#include "run/preparation.hpp"
#include "run/prompts.hpp"
#include "run/tripwire.hpp"
#include "run/verbs.hpp"
#include "tasks/task.hpp"
#include "workspace/model_usage.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <utility>

namespace ovrin::run {

namespace fs = std::filesystem;
using workspace::RunMode;

namespace {

// One line of the run's log.
struct Log {
  const fs::path& run_dir;
  void operator()(std::string_view message) const { workspace::append_run_log(run_dir, message); }
};

// The gate runs in the work checkout only while it is still the one the run
// made: a checkout swapped for the person's repository must not run there.
// It runs code the assistant wrote, so what steers ovrin is looked at again
// once it is over.
GateResult run_own_gate(RunContext& context, std::stop_token stop) {
  restore_own_files_and_check_checkout(context);
  GateResult gate = run_gate(context, std::move(stop));
  check_tripwire(context);
  return gate;
}

// The prompt of the turn about to start, or nothing when nothing is left to
// ask.
std::optional<std::string> next_prompt(const RunContext& context) {
  const RunSpec& spec = context.spec;
  switch (which_turn_prompt(spec.mode, context.iteration, context.last_gate_pass)) {
  case TurnPrompt::none:
    return std::nullopt;
  case TurnPrompt::gate_failing:
    return gate_failing_prompt(spec.gate, context.gate_output);
  case TurnPrompt::run_prompt:
    return spec.prompt;
  case TurnPrompt::incident:
    return incident_prompt(spec.prompt);
  case TurnPrompt::task:
    if (!context.task) return std::nullopt;
    return build_task_prompt(*context.task, spec.repo_tasks);
  case TurnPrompt::triage: {
    std::vector<std::string> work_list;
    for (const tasks::Task& task : spec.repo_tasks)
      if (!tasks::is_settled_status(task.status)) work_list.push_back(task.title);
    return build_triage_prompt(spec.prompt, work_list);
  }
  }
  return std::nullopt;
}

std::uint64_t prompt_tokens(const workspace::Usage& usage) {
  return usage.input_tokens + usage.cache_read_tokens + usage.cache_creation_tokens;
}

// Why the turns stopped. Each reason is logged where it is found; the
// status follows from it and from the last gate, once the run branch is
// delivered.
enum class StopReason {
  iteration_cap,       // the spec's number of turns taken
  cancelled,           // `ovrin cancel`'s flag or a stop request (Ctrl-C)
  budget_spent,        // the turns spent the spec's budget
  nothing_left,        // no prompt for another turn
  gate_passed,         // the gate after a turn passed
  model_verdict,       // the model's final message ended with a verb
  environment_failure, // the gate fails on the environment, not the code
  transient_failure,   // an API or network failure: the turn never happened
  out_of_rungs,        // no progress, and no model left to climb to
  turn_timed_out,      // a hung turn was killed
};

// What the run holds across its turns besides its context.
struct Turns {
  RunContext& context;
  const RunControls& controls;
  Log log;
  // The checkout's path as text: gate output is read with it taken out.
  std::string checkout_text;
  // The model the next turn runs; the ladder changes it.
  std::string model;
};

// A turn the assistant finished, with the gate that ran after it.
struct FinishedTurn {
  TurnOutput output;
  bool gate_pass = false;
  // The gate output before this turn's gate ran: only progress reads it.
  std::string previous_gate_output;
};

// What the gate before the first turn settled.
struct GateBeforeTurns {
  // The run ends here, before any turn, with nothing published.
  std::optional<RunStatus> ending;
  // A task run's first gate, which the context does not keep: a run that
  // then takes no turn has only it to go by.
  std::optional<bool> task_gate_pass;
};

// Why the gate failed, kept in the run's log: the next prompt carries the
// output to the model, but the person reading `ovrin log` later has only
// this.
void log_gate_failure(const Turns& turns, std::string_view output) {
  turns.log("gate: FAIL");
  for (const std::string& line : gate_output_tail(output))
    turns.log("gate │ " + line);
}

StopReason stop_as_cancelled(const Turns& turns) {
  turns.log("cancelled");
  return StopReason::cancelled;
}

// The cancel flag, the run's own stop request (Ctrl-C on `ovrin run`), or a
// stop meant for the whole process: `loop` and the daemon hear SIGTERM and
// Ctrl-C through a process-wide check, not through the run's token, and a
// run they drive must not start a turn after it.
bool cancel_requested(const Turns& turns) {
  return cancel_flag_raised(turns.context.run_dir) || turns.controls.stop.stop_requested() ||
         stop_check::requested();
}

void keep_gate_result(RunContext& context, GateResult gate) {
  context.last_gate_pass = gate.pass;
  context.gate_output = std::move(gate.output);
}

std::string misconfigured_text(std::string_view gate, std::string_view line,
                               std::string_view output) {
  return fmt::format(
      "misconfigured: the gate `{}` fails on what looks like the environment, not the code — no "
      "model turn was spent proving it twice. Run `ovrin doctor` and check the matched "
      "line:\n\n{}\n\nFull gate output:\n\n{}",
      gate, line, output);
}

std::string blocked_text(std::string_view gate, std::string_view line, std::string_view output) {
  return fmt::format(
      "BLOCKED: the gate `{}` fails on what looks like the environment, not the code — no "
      "further turns were spent climbing the ladder for this. Matched: {}\n\nFull gate "
      "output:\n\n{}",
      gate, line, output);
}

// A gate that cannot run on this machine (a missing program or module, an
// unreachable name server) is not the model's to fix: the run ends
// `misconfigured` before any turn is spent on it.
std::optional<GateBeforeTurns> stop_on_environment_at_turn_zero(Turns& turns,
                                                                std::string_view output) {
  const RunSpec& spec = turns.context.spec;
  const auto line = is_environment_failure(spec.gate, turns.checkout_text, output);
  if (!line) return std::nullopt;
  log_gate_failure(turns, output);
  turns.log(environment_failure_at_turn_zero_message(*line));
  turns.context.final_text = misconfigured_text(spec.gate, *line, output);
  return GateBeforeTurns{.ending = RunStatus::misconfigured, .task_gate_pass = false};
}

// A fix run starts from its failing gate; one that already passes has
// nothing to fix.
GateBeforeTurns gate_before_fix_turns(Turns& turns) {
  keep_gate_result(turns.context, run_own_gate(turns.context, turns.controls.stop));
  if (turns.context.last_gate_pass == true) {
    turns.log("gate already passes — nothing to fix, no turn spent");
    return {.ending = RunStatus::passed, .task_gate_pass = std::nullopt};
  }
  if (const auto ending = stop_on_environment_at_turn_zero(turns, turns.context.gate_output))
    return *ending;
  turns.log("gate fails; starting from its output");
  return {};
}

// A task run's gate before its first turn is only asked whether the
// environment works; the turn starts from the task, not from the gate.
GateBeforeTurns gate_before_task_turns(Turns& turns) {
  const GateResult gate = run_own_gate(turns.context, turns.controls.stop);
  if (gate.pass) return {.ending = std::nullopt, .task_gate_pass = true};
  if (const auto ending = stop_on_environment_at_turn_zero(turns, gate.output)) return *ending;
  return {.ending = std::nullopt, .task_gate_pass = false};
}

// Only `fix` and `task` runs gate before their first turn. A stop heard
// while the checkout was prepared (its sync given up at it) skips that gate
// too: the turns' own check then ends the run before its first turn.
GateBeforeTurns gate_before_turns(Turns& turns) {
  if (cancel_requested(turns)) return {};
  if (turns.context.spec.mode == RunMode::fix) return gate_before_fix_turns(turns);
  if (turns.context.spec.mode == RunMode::task) return gate_before_task_turns(turns);
  return {};
}

// The checks at the top of every cycle, in order: the iteration cap, the
// cancel flag or a stop request, the budget.
std::optional<StopReason> stop_before_turn(const Turns& turns) {
  const RunContext& context = turns.context;
  if (context.iteration >= context.spec.max_iterations) return StopReason::iteration_cap;
  if (cancel_requested(turns)) return stop_as_cancelled(turns);
  if (context.spent_usd >= context.spec.budget_usd) {
    turns.log(fmt::format("budget exhausted at ${:.2f}", context.spent_usd));
    return StopReason::budget_spent;
  }
  return std::nullopt;
}

// The guard laid anew and `run.json` showing the turn about to start.
void begin_turn(Turns& turns) {
  RunContext& context = turns.context;
  lay_guard(context);
  ++context.iteration;
  context.record.model = turns.model;
  turns.log(fmt::format("iteration {} · {}", context.iteration, turns.model));
  save_run_progress(context);
}

TurnSetup turn_setup(RunContext& context, const RunControls& controls) {
  TurnSetup setup;
  setup.claude_bin = context.spec.claude_bin;
  setup.checkout = context.checkout;
  setup.run_dir = context.run_dir;
  setup.settings = context.guard.settings;
  setup.budget_usd = context.spec.budget_usd;
  setup.spent_usd = context.spent_usd;
  setup.turn_timeout_secs = context.spec.turn_timeout_secs;
  setup.stop = controls.stop;
  setup.on_started = [&context](std::uint32_t pid, const std::optional<std::string>& started) {
    context.record.claude_pid = pid;
    context.record.claude_pid_started = started;
    save_run_progress(context);
  };
  return setup;
}

// The assistant's turn, or nothing when a stop request killed it: what the
// earlier turns committed is still the person's.
std::optional<TurnOutput> run_turn_unless_stopped(Turns& turns, const std::string& prompt) {
  try {
    return run_claude_turn(turn_setup(turns.context, turns.controls), prompt, turns.model);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::cancelled || !turns.controls.stop.stop_requested()) throw;
    return std::nullopt;
  }
}

// Runs `sweep`; false when a stop request ended it, which the run log
// tells with where the unswept work stays.
template <class Sweep> bool sweep_unless_stopped(Turns& turns, Sweep sweep) {
  try {
    sweep();
    return true;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::cancelled || !turns.controls.stop.stop_requested()) throw;
    turns.log(
        fmt::format("sweep stopped — what is not yet committed stays in {}", turns.checkout_text));
    return false;
  }
}

void read_final_message(Turns& turns, const TurnOutput& turn) {
  if (turn.text.empty()) return;
  RunContext& context = turns.context;
  context.final_text = turn.text;
  const Verdict verdict = final_verdict(turn.text);
  if (verdict != Verdict::none) context.record.verdict = verdict;
  turns.log(fmt::format("ovrin: {}", one_line_summary(turn.text, final_message_trace_chars)));
}

// The turn's sweep and the commit count; false when a stop request cut the
// sweep short, which leaves the turn's work uncommitted in the checkout.
bool sweep_and_count_commits(Turns& turns) {
  RunContext& context = turns.context;
  // A turn that moved nothing at all, in the checkout or its git directory,
  // leaves the branch and its commits as the last look left them.
  if (context.pin &&
      git::nothing_moved_since_last_look(*context.pin, context.memory, git::LookDepth::remembered))
    return true;
  const git::Repository repo = restore_own_files_and_open_checkout(context);
  const bool swept = sweep_unless_stopped(
      turns, [&] { sweep_turn(context, *repo, git::LookDepth::remembered, turns.controls.stop); });
  context.commits = settle_run_branch(context, *repo);
  return swept;
}

// Runs the gate after a turn and keeps its result; returns the output it
// replaced.
std::string gate_after_turn(Turns& turns) {
  RunContext& context = turns.context;
  std::string previous_output = std::exchange(context.gate_output, {});
  keep_gate_result(context, run_own_gate(context, turns.controls.stop));
  if (*context.last_gate_pass)
    turns.log("gate: pass");
  else
    log_gate_failure(turns, context.gate_output);
  return previous_output;
}

// Context pressure is counted and logged; it stops nothing.
bool note_context_pressure(Turns& turns, const workspace::Usage& usage) {
  const std::uint64_t tokens = prompt_tokens(usage);
  if (tokens < pressure_threshold_tokens) return false;
  ++turns.context.record.context_pressure_turns;
  turns.log(fmt::format("turn {} used {} prompt tokens — within {}% of the {} context window",
                        turns.context.iteration, tokens, 80, context_window_tokens));
  return true;
}

void record_turn(Turns& turns, const FinishedTurn& finished) {
  RunContext& context = turns.context;
  const TurnOutput& turn = finished.output;
  workspace::add_usage(context.record.usage, turn.usage);
  const bool pressure = note_context_pressure(turns, turn.usage);
  context.record.turns.push_back(workspace::Turn{
      .n = context.iteration,
      .model = turns.model,
      .cost_usd = turn.cost_usd,
      .ok = turn.ok,
      .gate = finished.gate_pass ? "pass" : "fail",
      .commits = context.commits,
      .usage = turn.usage,
      .context_pressure = pressure,
  });
  save_run_progress(context);
}

// One turn: the assistant, then its cost and final message, the sweep and
// the commit count, the gate, and the turn saved to `run.json`. Nothing when
// a stop request killed the turn.
std::optional<FinishedTurn> take_one_turn(Turns& turns, const std::string& prompt) {
  begin_turn(turns);
  std::optional<TurnOutput> turn = run_turn_unless_stopped(turns, prompt);
  check_tripwire(turns.context);
  if (!turn) return std::nullopt;
  turns.context.spent_usd += turn->cost_usd;
  read_final_message(turns, *turn);
  if (!sweep_and_count_commits(turns)) return std::nullopt;
  std::string previous_gate_output = gate_after_turn(turns);
  FinishedTurn finished{.output = std::move(*turn),
                        .gate_pass = *turns.context.last_gate_pass,
                        .previous_gate_output = std::move(previous_gate_output)};
  record_turn(turns, finished);
  return finished;
}

// The ladder steps on whether the gate's telling lines changed: the same
// failure as before is no progress.
std::optional<StopReason> climb_ladder(Turns& turns, const FinishedTurn& turn) {
  RunContext& context = turns.context;
  const bool progress = failure_signature(turns.checkout_text, context.gate_output) !=
                        failure_signature(turns.checkout_text, turn.previous_gate_output);
  const std::optional<std::string> next = ladder_step(context.ladder, progress);
  if (!next) {
    turns.log(out_of_rungs_message);
    return StopReason::out_of_rungs;
  }
  if (*next != turns.model) {
    turns.log(escalating_message(turns.model, *next));
    turns.model = *next;
  }
  return std::nullopt;
}

// After a turn, the first of these that applies decides; nothing means
// another turn.
std::optional<StopReason> decide_after_turn(Turns& turns, const FinishedTurn& turn) {
  RunContext& context = turns.context;
  const RunSpec& spec = context.spec;
  if (turn.gate_pass) return StopReason::gate_passed;
  if (turns.controls.stop.stop_requested()) return stop_as_cancelled(turns);
  if (context.record.verdict != Verdict::none) {
    turns.log(fmt::format("the model reported {} — stopping", context.record.verdict.word()));
    return StopReason::model_verdict;
  }
  if (const auto line =
          is_environment_failure(spec.gate, turns.checkout_text, context.gate_output)) {
    turns.log(environment_failure_message(*line));
    context.record.verdict = Verdict::blocked;
    context.final_text = blocked_text(spec.gate, *line, context.gate_output);
    return StopReason::environment_failure;
  }
  if (turn.output.transient && !turn.output.timed_out) {
    turns.log("claude exited non-zero");
    turns.log("turn failed due to transient API/network error — the turn never happened, so it "
              "does not climb the ladder; stopping the run to avoid cascading failures");
    context.failed = true;
    return StopReason::transient_failure;
  }
  if (const auto stop = climb_ladder(turns, turn)) return stop;
  if (!turn.output.ok) {
    turns.log("claude exited non-zero");
    if (turn.output.timed_out) {
      turns.log("turn killed due to timeout — a hung stream must not wedge the run");
      return StopReason::turn_timed_out;
    }
  }
  return std::nullopt;
}

// Turns one after another until something stops them.
StopReason take_turns(Turns& turns) {
  turns.log(describe_ladder(turns.context.ladder));
  for (;;) {
    if (const auto stop = stop_before_turn(turns)) return *stop;
    const std::optional<std::string> prompt = next_prompt(turns.context);
    if (!prompt) {
      turns.log("nothing left to do");
      return StopReason::nothing_left;
    }
    const std::optional<FinishedTurn> turn = take_one_turn(turns, *prompt);
    if (!turn) return stop_as_cancelled(turns);
    if (const auto stop = decide_after_turn(turns, *turn)) return *stop;
  }
}

// Stopped while the branch was on its way to the remote: the push gave up
// at the request, so the run ends as asked, not as if it had delivered.
bool stop_cut_the_push_short(const Turns& turns, const BranchDelivery& delivery) {
  return turns.context.spec.push_remote && delivery.published && !delivery.remote_pushed &&
         cancel_requested(turns);
}

// The gate decides, never the model: a run whose last gate failed is
// exhausted, and so is a task run that took no turn after a failing first
// gate.
RunStatus status_after_turns(const RunContext& context, StopReason stop,
                             std::optional<bool> task_gate_pass) {
  if (stop == StopReason::transient_failure) return RunStatus::failed;
  if (context.last_gate_pass == false) return RunStatus::exhausted;
  if (context.iteration == 0 && task_gate_pass == false) return RunStatus::exhausted;
  return RunStatus::passed;
}

// The run's last look, once the turns have stopped, and what it finds
// committed, so the branch that is published holds what the checkout holds.
// A turn's own sweep trusts the stat data ovrin recorded, and a write
// through a shared mapping (by a process a turn left behind) can change a
// file without moving any of it: this look trusts that data only where every
// look wrote the files' pages back before reading them, so that such a write
// moved the ctime, and otherwise reads and hashes every file.
void sweep_before_delivery(Turns& turns) {
  RunContext& context = turns.context;
  if (context.iteration == 0) return;
  const git::Repository repo = restore_own_files_and_open_checkout(context);
  sweep_unless_stopped(turns, [&] {
    if (const std::optional<std::string> commit =
            sweep_turn(context, *repo, git::LookDepth::full, turns.controls.stop))
      turns.log(fmt::format(
          "the last look found work no turn's sweep had seen — swept as {}, after the last gate",
          commit->substr(0, 12)));
  });
  context.commits = settle_run_branch(context, *repo);
}

// A run that would pass is gated once more, on the very commit it is about
// to publish, in a clean checkout of it: what the gates in the work checkout
// saw beside the commit (ignored files, a nested repository's files) or
// before it (what the last sweep took after the last gate) must not decide.
// Returns the commit that passed; nothing when the run was not going to pass
// or the gate failed there, which then stands as the run's last gate.
std::optional<std::string> gate_what_is_published(Turns& turns, StopReason stop,
                                                  std::optional<bool> task_gate_pass) {
  RunContext& context = turns.context;
  if (stop == StopReason::cancelled || context.iteration == 0 ||
      status_after_turns(context, stop, task_gate_pass) != RunStatus::passed)
    return std::nullopt;
  const std::optional<std::string> commit = commit_to_publish(context);
  if (!commit) return std::nullopt;
  // A blank gate passes on anything: there is nothing to run again.
  if (text::trim(context.spec.gate).empty()) return commit;
  GateResult gate = gate_commit(context, *commit, turns.controls.stop);
  check_tripwire(context);
  // A gate a stop request cut short judged nothing; the run says it was
  // cancelled instead.
  if (gate.pass || !turns.controls.stop.stop_requested())
    turns.log(gated_message(*commit, gate.pass));
  if (gate.pass) return commit;
  keep_gate_result(context, std::move(gate));
  return std::nullopt;
}

// The pass stands only for the commit that was gated: anything that moved the
// run branch since (the gate runs code the assistant wrote) leaves a commit
// no gate judged.
bool published_as_gated(const Turns& turns, const std::optional<std::string>& gated) {
  const RunContext& context = turns.context;
  const std::optional<std::string> now =
      context.record.published_tip ? context.record.published_tip : commit_to_publish(context);
  if (gated && now == gated) return true;
  if (gated)
    turns.log(fmt::format("the run branch moved after its last gate — {} was gated, not {}",
                          gated->substr(0, 12), now.value_or("nothing").substr(0, 12)));
  return false;
}

// Whatever stopped the turns, their commits are delivered before the status
// is settled.
RunStatus deliver_and_settle(Turns& turns, StopReason stop, std::optional<bool> task_gate_pass) {
  check_tripwire(turns.context);
  sweep_before_delivery(turns);
  const std::optional<std::string> gated = gate_what_is_published(turns, stop, task_gate_pass);
  const BranchDelivery delivery = push_run_branch(turns.context, turns.controls.delivery);
  turns.context.publish_failure = delivery.unpublished_because;
  if (stop == StopReason::cancelled) return RunStatus::cancelled;
  if (stop_cut_the_push_short(turns, delivery)) {
    stop_as_cancelled(turns);
    return RunStatus::cancelled;
  }
  const RunStatus status = status_after_turns(turns.context, stop, task_gate_pass);
  // Only the last gate can undo a pass the turns earned: stopped, it judged
  // nothing.
  if (stop == StopReason::gate_passed && status != RunStatus::passed &&
      turns.controls.stop.stop_requested()) {
    stop_as_cancelled(turns);
    return RunStatus::cancelled;
  }
  if (status == RunStatus::passed && turns.context.iteration > 0 &&
      !published_as_gated(turns, gated))
    return RunStatus::exhausted;
  return status;
}

} // namespace

bool cancel_flag_raised(const fs::path& run_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(run_dir / "cancel", ec));
}

std::string task_trailer(std::string_view run_id, std::string_view task_id) {
  std::string trailer = fmt::format("Ovrin-Run: {}\n", run_id);
  if (!task_id.empty()) trailer += fmt::format("Ovrin-Task: {}\n", task_id);
  return trailer;
}

RunStatus run_turns(RunContext& context, const RunControls& controls) {
  context.spec.claude_bin = fixed_claude_path(context.spec.claude_bin);
  // Before anything the assistant or the repository's code can run.
  arm_tripwire(context, controls.steering_baseline);
  prepare_work_checkout(context);
  Turns turns{.context = context,
              .controls = controls,
              .log = Log{context.run_dir},
              .checkout_text = text::decode_lossy(context.checkout.native()),
              .model = current_model(context.ladder)};
  const GateBeforeTurns before = gate_before_turns(turns);
  if (before.ending) return *before.ending;
  const StopReason stop = take_turns(turns);
  // Nothing a turn or a gate started runs any more: each ran under a keeper
  // that ended everything below it, sessions and double forks included,
  // before the turn or the gate counted as over (a keeper that could not
  // vouch for it failed the run). From here on only ovrin changes the
  // checkout, so a last look at it taken here is what gets published.
  return deliver_and_settle(turns, stop, before.task_gate_pass);
}

} // namespace ovrin::run
