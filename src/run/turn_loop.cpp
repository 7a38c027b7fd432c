#include "run/turn_loop.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "run/claude_turn.hpp"
#include "run/gate.hpp"
#include "run/gate_output.hpp"
#include "run/guard_files.hpp"
#include "run/preparation.hpp"
#include "run/prompts.hpp"
#include "run/verbs.hpp"
#include "tasks/store.hpp"
#include "workspace/model_usage.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <fmt/format.h>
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
GateResult run_own_gate(const RunContext& context, std::stop_token stop) {
  open_own_checkout(context);
  return run_gate(context, std::move(stop));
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
  case TurnPrompt::task: {
    if (!context.task) return std::nullopt;
    const tasks::TaskList list = context.workspace
                                     ? tasks::load_repo_tasks(context.workspace->home, context.repo)
                                     : tasks::TaskList{};
    return build_task_prompt(*context.task, list.tasks);
  }
  case TurnPrompt::triage: {
    std::vector<std::string> work_list;
    if (context.workspace) {
      for (const tasks::Task& task :
           tasks::load_repo_tasks(context.workspace->home, context.repo).tasks)
        if (!tasks::is_settled_status(task.status)) work_list.push_back(task.title);
    }
    return build_triage_prompt(spec.prompt, work_list);
  }
  }
  return std::nullopt;
}

std::uint64_t prompt_tokens(const workspace::Usage& usage) {
  return usage.input_tokens + usage.cache_read_tokens + usage.cache_creation_tokens;
}

// How the loop of turns ended, before publishing settles the status.
enum class LoopEnd { settled, cancelled };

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
  const Log log{context.run_dir};
  const RunSpec& spec = context.spec;
  prepare_work_checkout(context);
  const std::string checkout_text = text::decode_lossy(context.checkout.native());

  // A task run's gate before its first turn is only asked whether the
  // environment works; the turn starts from the task, not from the gate.
  std::optional<bool> gate_before_turns;
  if (spec.mode == RunMode::fix) {
    GateResult gate = run_own_gate(context, controls.stop);
    context.last_gate_pass = gate.pass;
    context.gate_output = std::move(gate.output);
    if (gate.pass) {
      log("gate already passes — nothing to fix, no turn spent");
      return RunStatus::passed;
    }
    log("gate fails; starting from its output");
  } else if (spec.mode == RunMode::task) {
    const GateResult gate = run_own_gate(context, controls.stop);
    gate_before_turns = gate.pass;
    if (!gate.pass) {
      if (const auto line = is_environment_failure(spec.gate, checkout_text, gate.output)) {
        log(environment_failure_at_turn_zero_message(*line));
        context.final_text = fmt::format(
            "misconfigured: the gate `{}` fails on what looks like the environment, not the code "
            "— no model turn was spent proving it twice. Run `ovrin doctor` and check the "
            "matched line:\n\n{}\n\nFull gate output:\n\n{}",
            spec.gate, *line, gate.output);
        return RunStatus::misconfigured;
      }
    }
  }

  log(describe_ladder(context.ladder));
  std::string model = current_model(context.ladder);
  LoopEnd end = LoopEnd::settled;
  const auto cancelled = [&] {
    log("cancelled");
    end = LoopEnd::cancelled;
  };

  while (context.iteration < spec.max_iterations) {
    if (cancel_flag_raised(context.run_dir) || controls.stop.stop_requested()) {
      cancelled();
      break;
    }
    if (context.spent_usd >= spec.budget_usd) {
      log(fmt::format("budget exhausted at ${:.2f}", context.spent_usd));
      break;
    }
    const std::optional<std::string> prompt = next_prompt(context);
    if (!prompt) {
      log("nothing left to do");
      break;
    }

    lay_guard(context);
    ++context.iteration;
    context.record.model = model;
    log(fmt::format("iteration {} · {}", context.iteration, model));
    save_run_progress(context);

    TurnSetup setup;
    setup.claude_bin = spec.claude_bin;
    setup.checkout = context.checkout;
    setup.run_dir = context.run_dir;
    setup.budget_usd = spec.budget_usd;
    setup.spent_usd = context.spent_usd;
    setup.turn_timeout_secs = spec.turn_timeout_secs;
    setup.stop = controls.stop;
    setup.on_started = [&context](std::uint32_t pid, const std::optional<std::string>& started) {
      context.record.claude_pid = pid;
      context.record.claude_pid_started = started;
      save_run_progress(context);
    };
    TurnOutput turn;
    try {
      turn = run_claude_turn(setup, *prompt, model);
    } catch (const Error& e) {
      // Ctrl-C: what the earlier turns committed is still the person's.
      if (e.kind() != ErrorKind::cancelled || !controls.stop.stop_requested()) throw;
      cancelled();
      break;
    }

    context.spent_usd += turn.cost_usd;
    if (!turn.text.empty()) {
      context.final_text = turn.text;
      const Verdict verdict = final_verdict(turn.text);
      if (verdict != Verdict::none) context.record.verdict = verdict;
      log(fmt::format("ovrin: {}", one_line_summary(turn.text, final_message_trace_chars)));
    }
    {
      const git::Repository repo = open_own_checkout(context);
      sweep_turn(context, *repo);
      context.commits = settle_run_branch(context, *repo);
    }

    const std::string previous_output = std::exchange(context.gate_output, {});
    GateResult gate = run_own_gate(context, controls.stop);
    context.last_gate_pass = gate.pass;
    context.gate_output = std::move(gate.output);
    log(gate.pass ? "gate: pass" : "gate: FAIL");

    workspace::add_usage(context.record.usage, turn.usage);
    const std::uint64_t tokens = prompt_tokens(turn.usage);
    const bool pressure = tokens >= pressure_threshold_tokens;
    if (pressure) {
      ++context.record.context_pressure_turns;
      log(fmt::format("turn {} used {} prompt tokens — within {}% of the {} context window",
                      context.iteration, tokens, 80, context_window_tokens));
    }
    context.record.turns.push_back(workspace::Turn{
        .n = context.iteration,
        .model = model,
        .cost_usd = turn.cost_usd,
        .ok = turn.ok,
        .gate = gate.pass ? "pass" : "fail",
        .commits = context.commits,
        .usage = turn.usage,
        .context_pressure = pressure,
    });
    save_run_progress(context);

    if (gate.pass) break;
    if (controls.stop.stop_requested()) {
      cancelled();
      break;
    }
    if (context.record.verdict != Verdict::none) {
      log(fmt::format("the model reported {} — stopping", context.record.verdict.word()));
      break;
    }
    if (const auto line = is_environment_failure(spec.gate, checkout_text, context.gate_output)) {
      log(environment_failure_message(*line));
      context.record.verdict = Verdict::blocked;
      context.final_text = fmt::format(
          "BLOCKED: the gate `{}` fails on what looks like the environment, not the code — no "
          "further turns were spent climbing the ladder for this. Matched: {}\n\nFull gate "
          "output:\n\n{}",
          spec.gate, *line, context.gate_output);
      break;
    }
    if (turn.transient && !turn.timed_out) {
      log("claude exited non-zero");
      log("turn failed due to transient API/network error — the turn never happened, so it does "
          "not climb the ladder; stopping the run to avoid cascading failures");
      context.failed = true;
      break;
    }
    const bool progress = failure_signature(checkout_text, context.gate_output) !=
                          failure_signature(checkout_text, previous_output);
    const std::optional<std::string> next = ladder_step(context.ladder, progress);
    if (!next) {
      log(out_of_rungs_message);
      break;
    }
    if (*next != model) {
      log(escalating_message(model, *next));
      model = *next;
    }
    if (!turn.ok) {
      log("claude exited non-zero");
      if (turn.timed_out) {
        log("turn killed due to timeout — a hung stream must not wedge the run");
        break;
      }
    }
  }

  const BranchDelivery delivery = push_run_branch(context, controls.delivery);
  context.publish_failure = delivery.unpublished_because;
  if (end == LoopEnd::cancelled) return RunStatus::cancelled;
  // Stopped while the branch was on its way to the remote: the push gave up
  // at the request, so the run ends as asked, not as if it had delivered.
  if (context.spec.push_remote && delivery.published && !delivery.remote_pushed &&
      (controls.stop.stop_requested() || cancel_flag_raised(context.run_dir))) {
    cancelled();
    return RunStatus::cancelled;
  }
  if (context.failed) return RunStatus::failed;
  if (context.last_gate_pass == false) return RunStatus::exhausted;
  // A task run that took no turn at all has only its first gate to go by: a
  // failing one must not report the task as passed.
  if (context.iteration == 0 && gate_before_turns == false) return RunStatus::exhausted;
  return RunStatus::passed;
}

} // namespace ovrin::run
