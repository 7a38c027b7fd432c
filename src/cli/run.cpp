#include "cli/run.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/registered.hpp"
#include "run/gate/gate.hpp"
#include "run/recorded_run.hpp"
#include "run/remote.hpp"
#include "tasks/store.hpp"
#include "workspace/ladder_settings.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <stop_token>
#include <thread>

namespace ovrin::cli {

namespace {

using run::RunMode;

// Every run rebuilds it and publishes over it.
constexpr std::string_view kRunBranch = "ovrin";

// The repository's tasks, read once for the run: a task run finds its task
// among them, and the run's first prompt is written from them. Only a task
// run and a triage run ask for them.
tasks::TaskList tasks_for_run(const workspace::Workspace& ws, const command::Run& command,
                              RunMode mode) {
  if (mode != RunMode::task && mode != RunMode::triage) return {};
  return tasks::load_repo_tasks(ws.home, command.repo);
}

tasks::Task find_task(const tasks::TaskList& list, const command::Run& command) {
  for (const std::string& warning : list.warnings)
    out::eprint(fmt::format("warning: {}\n", warning));
  const std::string id = tasks::normalize_task_id(command.task);
  for (const tasks::Task& task : list.tasks)
    if (task.id == id) return task;
  throw Error(fmt::format("no task `{}` in {}", id, command.repo));
}

std::string choose_gate(const workspace::Workspace& ws, const command::Run& command,
                        const std::optional<tasks::Task>& task) {
  if (!text::is_blank(command.gate)) return command.gate;
  if (task && !text::is_blank(task->gate)) return std::string(text::trim(task->gate));
  const std::string inferred = run::infer_gate(ws, command.repo);
  if (text::is_blank(inferred))
    throw Error(fmt::format(
        "no gate could be inferred for {} — a run without a gate is a single unchecked pass "
        "reported as `passed`. Name one with --gate CMD (or `--gate true` to explicitly run "
        "ungated).",
        command.repo));
  return inferred;
}

// A run would rebuild the run branch from the default branch and publish over
// it: commits of an earlier run still waiting there would be lost.
void refuse_over_unmerged_work(const workspace::Workspace& ws, std::string_view repo) {
  if (!git::branch_awaits_merge(ws, repo, kRunBranch)) return;
  throw Error(fmt::format(
      "branch `{0}` is waiting to be merged — every run rebuilds it, so starting one now would "
      "discard that work; land it with `ovrin merge {1}`, or drop it with `git -C {2} branch -D "
      "{0}`",
      kRunBranch, repo, text::shell_quote(files::path_text(workspace::repo_checkout(ws, repo)))));
}

// A push that was asked for and has nowhere to go would leave the summary
// saying "published" while the person waits for a branch on the remote.
void refuse_push_without_remote(const command::Run& command, const run::RunSpec& spec,
                                const RunRemotes& remotes) {
  if (remotes.push || !(command.push_remote || spec.pr)) return;
  const std::string_view asked = command.push_remote ? "`--push-remote`"
                                 : command.pr        ? "`--pr`"
                                                     : "`pr = true` in operator.toml";
  throw Error(fmt::format(
      "{0} needs a remote to push to and {1} has none — nothing would be pushed; set one with "
      "`ovrin config {1} --remote <url>`, or run without it to publish into your checkout only",
      asked, command.repo));
}

// While the run goes on, Ctrl-C (or SIGTERM) stops the turn in flight instead
// of ending the process: the run then finishes its records, publishes what
// was committed and releases its lock.
class StopOnSignal {
public:
  StopOnSignal()
      : watcher_([this](std::stop_token done) {
          while (!done.stop_requested()) {
            if (listener_.wait_for(std::chrono::milliseconds(200)) != 0) {
              stop_.request_stop();
              return;
            }
          }
        }) {}
  std::stop_token token() const { return stop_.get_token(); }

private:
  signals::Listener listener_;
  std::stop_source stop_;
  std::jthread watcher_; // last: joined before the listener goes
};

// Where the run's branch went: "pushed" only once it left the machine;
// otherwise it is in the person's checkout and nowhere else.
std::string delivery(const workspace::RunRecord& record, const std::string& checkout) {
  if (record.remote_pushed) return fmt::format(" pushed {}", record.branch);
  if (record.pushed) return fmt::format(" published {} into {}", record.branch, checkout);
  return "";
}

std::string summary(const workspace::RunRecord& record, const std::string& checkout) {
  return fmt::format("\n{} — {} · {} commits{} · {}\n", record.id, record.status.word(),
                     record.commits, delivery(record, checkout),
                     text::join(workspace::run_models(record), " → "));
}

// Commands that work where the branch now is: the person's checkout holds it
// whether or not it was pushed as well.
std::string review_hint(const workspace::RunRecord& record, const std::string& repo,
                        const std::filesystem::path& checkout) {
  if (record.pr_url) return fmt::format("review it:  {}\n", text::printable(*record.pr_url));
  if (!record.pushed) return "";
  const std::string where = text::shell_quote(files::path_text(checkout));
  std::string hint = fmt::format("review it:  git -C {} log -p {}..{}\n", where,
                                 text::shell_quote(git::default_branch(checkout)), record.branch);
  // Work whose gate did not pass is there to be looked at, not landed.
  if (record.status == workspace::RunStatus::passed)
    hint += fmt::format("land it:    ovrin merge {}\n", repo);
  return hint;
}

} // namespace

run::RunSpec run_spec_for(const command::Run& command, RunMode mode,
                          std::optional<tasks::Task> task, std::string gate,
                          const workspace::Operator& config, const RunRemotes& remotes) {
  const workspace::RepoSettings* stanza = config.stanza(command.repo);
  run::RunSpec spec = run::default_run_spec();
  spec.mode = mode;
  spec.prompt = command.prompt;
  spec.gate = std::move(gate);
  spec.model = command.model;
  spec.ladder = workspace::ladder_config_for_run(config, command.repo, mode);
  spec.claude_bin = command.claude_bin;
  spec.siblings = !command.siblings.empty() ? command.siblings
                  : stanza                  ? stanza->siblings
                                            : std::vector<std::string>{};
  spec.task = std::move(task);
  spec.pr = command.pr || (stanza && stanza->pr);
  if (command.push_remote || spec.pr) spec.push_remote = remotes.push;
  if (config.remote.sync) spec.sync_remote = remotes.fetch;
  // NaN cannot reach here: the parser takes finite decimal numbers only.
  spec.budget_usd = std::clamp(command.budget, 0.01, 100.0);
  spec.turn_timeout_secs = command.turn_timeout_secs;
  spec.max_iterations = std::clamp<std::uint32_t>(command.max_iterations, 1, 100);
  spec.sandbox = command.sandbox;
  spec.auto_merge = false;
  // A review request is asked of the forge the branch is pushed to.
  spec.forge =
      remotes.push ? run::forge_for_repo(&config, command.repo, *remotes.push) : run::Forge::unset;
  return spec;
}

void run_command(const workspace::Workspace& ws, const command::Run& command) {
  const std::optional<RunMode> mode = workspace::parse_run_mode(command.mode);
  if (!mode) throw Error(fmt::format("unknown mode `{}`", command.mode));
  if ((*mode == RunMode::prompt || *mode == RunMode::incident) && text::is_blank(command.prompt))
    throw Error(fmt::format("a {} run needs input: `ovrin run {} \"...\"`",
                            workspace::run_mode_name(*mode), command.repo));
  if (*mode == RunMode::task && text::is_blank(command.task))
    throw Error(
        fmt::format("a task run needs `--task <id>` (see `ovrin task list {}`)", command.repo));
  tasks::TaskList repo_tasks = tasks_for_run(ws, command, *mode);
  std::optional<tasks::Task> task;
  if (*mode == RunMode::task) task = find_task(repo_tasks, command);
  std::string gate = choose_gate(ws, command, task);
  refuse_over_unmerged_work(ws, command.repo);

  const workspace::Operator config = workspace::load_operator_or_defaults(ws.home);
  const RunRemotes remotes{run::resolve_remote(ws, &config, command.repo),
                           run::resolve_push_remote(ws, &config, command.repo)};
  run::RunSpec spec = run_spec_for(command, *mode, std::move(task), gate, config, remotes);
  refuse_push_without_remote(command, spec, remotes);
  spec.repo_tasks = std::move(repo_tasks.tasks);

  workspace::RunRecord record;
  {
    const StopOnSignal signals;
    run::RunControls controls;
    controls.stop = signals.token();
    // Printed once the run holds its lock: a refusal never reads as a start.
    controls.started = [&](const workspace::RunRecord&) {
      out::print(fmt::format("starting run against {} (gate: {})\n", command.repo, gate));
      out::flush();
    };
    // The memory update and the finished-run notice come after the run, as
    // for the loop's runs.
    record = run::execute_recorded_run(
        std::move(spec), std::make_shared<const workspace::Workspace>(ws), command.repo, controls);
  }

  const std::filesystem::path checkout = workspace::repo_checkout(ws, command.repo);
  out::print(summary(record, files::path_text(checkout)));
  out::print(review_hint(record, command.repo, checkout));
}

} // namespace ovrin::cli
