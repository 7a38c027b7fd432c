/*
 * Carries out `ovrin loop` and `ovrin triage`. The loop checks its repositories and any hold on
 * unattended runs, then alternates passes with waits, adding up the runs until `--once`, the cap,
 * a hold or a signal ends it. Each pass works from one operator configuration held by shared
 * pointer, which is replaced only between passes. A dry run reports what a pass would pick,
 * without reaching the hold check or the signal listener. Triage starts a single run and prints
 * its outcome.
 */
#include "cli/loop.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/output.hpp"
#include "base/stop_check.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "git/registered.hpp"
#include "loop/pass.hpp"
#include "loop/pick_and_start.hpp"
#include "loop/unattended_run.hpp"
#include "loop/worker.hpp"
#include "run/ladder.hpp"
#include "tasks/store.hpp"
#include "workspace/ladder_settings.hpp"
#include "workspace/loop_memory.hpp"
#include "workspace/run_hold.hpp"
#include "workspace/run_record.hpp"

#include <fmt/format.h>
#include <limits>
#include <memory>
#include <random>

namespace ovrin::cli {

namespace {

// The model a task's run would start on, before the loop memory's floor.
std::string starting_model(const workspace::Operator& config, std::string_view repo,
                           const tasks::Task& task) {
  // The ladder is built from the repository's settings for task mode, the task's effort and any
  // model pinned on the task. It has not climbed yet, so its current model is the one the run
  // would begin with.
  const run::Ladder ladder =
      run::ladder_for_run(workspace::ladder_config_for_run(config, repo, run::RunMode::task),
                          task.effort.word(), task.model);
  return run::current_model(ladder);
}

// What a pass would do, repository by repository, without doing any of it.
void dry_run(const workspace::Workspace& ws, const workspace::Operator& config,
             const command::Loop& command) {
  // The whole report is gathered first and printed once at the end, so an error in a later
  // repository leaves no partial report on the screen.
  std::string output;
  for (const std::string& repo : loop::select_loop_repos(ws, config, command.repos)) {
    output += fmt::format("{}:\n", repo);
    const tasks::TaskList list = tasks::load_repo_tasks(ws.home, repo);
    for (const std::string& warning : list.warnings)
      output += fmt::format("  warning: {}\n", text::printable(warning));
    const workspace::TaskState memory = workspace::load_task_state(ws.home, repo);
    const loop::NextTask next = loop::next_task(ws, repo, list, memory.tasks, config);
    for (const std::string& entry : next.skipped)
      output += fmt::format("  skip {}\n", text::printable(entry));
    if (!next.task) {
      // Triage is announced only when the flag does not forbid it and the configuration allows it;
      // either one alone is enough to leave an empty queue idle.
      output += !command.no_triage && config.loop.triage_when_idle
                    ? "  triage (proposing new tasks)\n"
                    : "  nothing to do\n";
    } else {
      const tasks::Task& task = *next.task;
      output += fmt::format("  work #{} — {} (model: {})\n", task.id, text::printable(task.title),
                            text::printable(starting_model(config, repo, task)));
      // Built only to learn which gate the run would get; nothing is started from it. A blank gate
      // adds the loop's refusal text under the task.
      const run::RunSpec spec =
          loop::build_run_spec(task, ws, config, repo, "", "", run::RunMode::task);
      if (text::is_blank(spec.gate)) output += fmt::format("    ⚠ {}\n", loop::ungated_refusal);
    }
    output += "\n";
  }
  out::print(output);
}

} // namespace

// How many runs the next pass may start. No value means no limit, which differs from 0, meaning
// none are left. With a maximum of 10 and 7 runs done it gives 3; with 12 done it gives 0, where a
// plain unsigned subtraction would wrap to a huge allowance.
std::optional<std::uint32_t> pass_cap(std::uint32_t max, std::uint32_t total) {
  if (max == 0) return std::nullopt;
  return total >= max ? 0 : max - total;
}

// Waits for a signal or for `secs` to pass, whichever comes first. The deadline is on the steady
// clock, so changing the system time neither shortens nor stretches it. The clock is read again
// after waking, because a signal can arrive just as the time runs out and both then hold.
WaitEnd wait_next_pass(const signals::Listener& listener, std::uint64_t secs) {
  const auto deadline = time::deadline_after(std::chrono::steady_clock::now(), secs);
  const bool heard = listener.wait_until(deadline) != 0;
  const bool due = std::chrono::steady_clock::now() >= deadline;
  if (heard && due) {
    // Neither event has the better claim to a tie.
    std::random_device coin;
    return (coin() & 1U) != 0 ? WaitEnd::interrupt : WaitEnd::timer;
  }
  return heard ? WaitEnd::interrupt : WaitEnd::timer;
}

// Returns the configuration for the next pass: a newly loaded one, or `current` when loading
// throws an `Error`, so a bad edit to the file does not end a running loop. Other exceptions pass
// through. The caller moves its pointer in and must keep the result.
workspace::SharedOperator reload_operator(const std::filesystem::path& home,
                                          workspace::SharedOperator current) {
  try {
    return std::make_shared<const workspace::Operator>(workspace::load_operator(home));
  } catch (const Error& e) {
    log::get("ovrin::loop")
        .warn("operator.toml reload failed, keeping the running config: {}", e.render());
    return current;
  }
}

void loop_command(const workspace::Workspace& ws, const command::Loop& command) {
  // Unlike the later reloads, a failure here is not caught: there is no earlier configuration to
  // fall back on, so the command ends with the error.
  auto config = std::make_shared<const workspace::Operator>(workspace::load_operator(ws.home));
  for (const std::string& name : command.repos)
    if (!git::repo_is_usable(ws, name)) throw Error(fmt::format("no such repository `{}`", name));
  if (command.repos.empty() && loop::select_loop_repos(ws, *config, {}).empty())
    throw Error("no repository has `loop = true` in operator.toml — name one on the command "
                "line, or turn it on there");
  // Placed before the hold check, so the report is still available while unattended runs are held.
  if (command.dry_run) {
    dry_run(ws, *config, command);
    return;
  }

  if (const std::optional<std::string> hold = workspace::unattended_runs_hold(ws.home))
    throw Error(workspace::hold_refusal(ws.home, *hold));

  // Listening from here on holds a Ctrl-C that comes during a pass: every run
  // the pass started finishes with its records, and the loop then ends as it
  // would at the wait.
  const signals::Listener listener;
  // A run's sync or push waiting on a silent remote gives up at the signal
  // rather than holding the loop's end for minutes.
  const stop_check::Scope stop_on_signal([&listener] { return listener.received() != 0; },
                                         stop_check::Reach::every_thread);
  std::uint32_t total = 0;
  for (;;) {
    loop::PassRequest request;
    request.names = command.repos;
    // Worked out afresh for each pass, so the cap covers the whole command: with `--max 5` and 3
    // runs done, this pass may start 2.
    request.cap = pass_cap(command.max, total);
    request.triage_allowed = !command.no_triage;
    const std::uint32_t runs = loop::run_loop_pass(ws, *config, request);
    // The sum stops at the largest value instead of wrapping. Comparing against the room left
    // avoids overflowing in the test itself; a wrapped total would look small and open the cap
    // again.
    total = runs > std::numeric_limits<std::uint32_t>::max() - total
                ? std::numeric_limits<std::uint32_t>::max()
                : total + runs;
    // Asked again after each pass, since a hold may have been placed meanwhile. It comes before
    // the normal ending, so even a `--once` pass ends with the refusal, after the count has been
    // printed.
    if (const std::optional<std::string> hold = workspace::unattended_runs_hold(ws.home)) {
      out::print(fmt::format("{} run(s)\n", total));
      throw Error(workspace::hold_refusal(ws.home, *hold));
    }
    // The test for a nonzero maximum is needed because any total is at least 0, and an uncapped
    // loop would otherwise stop after its first pass.
    if (command.once || (command.max != 0 && total >= command.max)) {
      out::print(fmt::format("{} run(s)\n", total));
      return;
    }
    // A configured interval shorter than the minimum is raised to it, so a small or zero setting
    // cannot make passes follow each other without a pause. It is read on every round, so a
    // reloaded value counts from the next wait.
    const std::uint64_t interval =
        std::max<std::uint64_t>(config->loop.interval_secs, least_pass_interval_secs);
    if (wait_next_pass(listener, interval) == WaitEnd::interrupt) {
      out::print(fmt::format("\n{} run(s)\n", total));
      return;
    }
    // Reached only when the wait ran its time, so the configuration never changes in the middle of
    // a pass.
    config = reload_operator(ws.home, std::move(config));
  }
}

void triage_command(const workspace::Workspace& ws, const command::Triage& command) {
  if (!git::repo_is_usable(ws, command.repo))
    throw Error(fmt::format("no such repository `{}`", command.repo));
  const workspace::Operator config = workspace::load_operator_or_defaults(ws.home);
  const std::optional<workspace::RunRecord> record =
      loop::run_triage(std::make_shared<const workspace::Workspace>(ws), config, command.repo,
                       command.focus, command.gate, nullptr);
  // With no record there is no outcome to print, and the command returns without an error.
  if (!record) return;
  out::print(fmt::format("\n{} — {} · {} commits · {}\n", record->id, record->status.word(),
                         record->commits, text::join(workspace::run_models(*record), " → ")));
}

} // namespace ovrin::cli
