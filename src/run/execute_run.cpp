/*
 * Carries one run from its checks to its last record, leaving the work itself to `run_turns`. A
 * RunContext holds the shared state: the turn loop works on it, and the landing copies its counts,
 * cost and final message into the record it also holds. Each landing step reads what the one
 * before settled, so merge, review request, task outcome, subtasks and proposals must keep their
 * order. `run.json` is written again along the way, so a run cut short leaves the state last
 * written.
 */
#include "run/execute_run.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/stop_check.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "git/merge.hpp"
#include "git/registered.hpp"
#include "git/repository.hpp"
#include "run/filing.hpp"
#include "run/ladder.hpp"
#include "run/review_request.hpp"
#include "run/run_context.hpp"
#include "run/run_lock.hpp"
#include "tasks/writing.hpp"
#include "workspace/report_line.hpp"
#include "workspace/run_log.hpp"
#include "workspace/workspace.hpp"

#include <exception>
#include <fmt/format.h>
#include <utility>
#include <variant>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMergedTipChars = 12;

// The summary of how the run went, for `detail`.
std::string run_detail(const RunContext& context, RunStatus status) {
  std::string detail =
      status == RunStatus::misconfigured
          ? std::string("the gate fails on the environment, not the code — see ovrin doctor")
          : fmt::format("{} commits, {} iterations", context.commits, context.iteration);
  if (context.record.verdict != Verdict::none)
    detail += fmt::format(", reported {}", context.record.verdict.word());
  if (context.ladder.escalations > 0) detail += escalated_fragment(context.ladder.escalations);
  if (context.record.context_pressure_turns > 0)
    detail += fmt::format(", {} turn(s) near context limit", context.record.context_pressure_turns);
  return detail + left_out_note(context);
}

// Merges a passed, published run branch into the person's default branch,
// as the commit the run published; whether it is there now.
bool auto_merge(RunContext& context) {
  const auto log = [&](std::string_view m) { workspace::append_run_log(context.run_dir, m); };
  fs::path person;
  try {
    person = workspace::repo_checkout(*context.workspace, context.repo);
  } catch (...) {
    return false;
  }
  const std::string& branch = context.record.branch;
  // Only the commit this run published lands: the branch is within the
  // assistant's reach (it runs as the person), and what it holds now may be
  // anybody's.
  if (!context.record.published_tip) {
    log("auto-merge refused: the run recorded no commit it published");
    return false;
  }
  // Whatever the merge throws ends as a log line and `false`, so a passed run stays passed and the
  // caller can still offer the branch for review.
  try {
    const git::Repository repo =
        git::run_git_operation([&] { return git::open_repository(person); });
    const git::MergeOutcome outcome =
        git::merge_run_branch(*repo, person, std::nullopt, branch, *context.record.published_tip);
    if (const auto* merged = std::get_if<git::Merged>(&outcome)) {
      log(fmt::format("auto-merged {} → {}", branch, merged->to.substr(0, kMergedTipChars)));
      context.record.detail += ", auto-merged";
      return true;
    }
    // A branch with nothing left to land counts as merged, which also keeps the caller from
    // opening a review request for it, but `detail` gets no ", auto-merged".
    if (std::holds_alternative<git::UpToDate>(outcome)) return true;
    const auto& refused = std::get<git::AdvanceRefusal>(outcome);
    log(refused.hint.empty()
            ? fmt::format("auto-merge refused: {}", refused.reason)
            : fmt::format("auto-merge refused: {} — {}", refused.reason, refused.hint));
  } catch (...) {
    log(fmt::format("auto-merge failed: {}", describe_failure(std::current_exception())));
  }
  return false;
}

} // namespace

std::vector<MarkerLine> subtask_lines(std::string_view final_text) {
  return parse_marker_lines(final_text, Marker::subtask);
}

std::string unpublished_work_note(std::uint32_t commits, std::string_view why,
                                  std::string_view checkout) {
  return fmt::format("not done: the run passed, but its {} commits reached no repository ({}) — "
                     "they are only in {}, which the clean-up keeps while they are there; fix "
                     "the cause and run the task again",
                     commits, why, checkout);
}

workspace::RunRecord execute_run(RunSpec spec,
                                 std::shared_ptr<const workspace::Workspace> workspace,
                                 std::string_view repo, const RunControls& controls) {
  // A null workspace is reported as an unknown repository, and has to be caught before the next
  // check dereferences it.
  if (!workspace) throw Error(workspace::no_such_repo_message(repo));
  if (!git::repo_is_usable(*workspace, repo))
    throw Error(workspace::unusable_repo_message(*workspace, repo));
  const fs::path& home = workspace->home;
  // Taken before the run gets an id or a directory, so a refused run leaves no run directory
  // behind; as an early local it is held through the whole landing.
  const RunLock lock = acquire_run_lock(home, repo);
  const std::string id = spec.run_id ? *spec.run_id : new_run_id();
  const fs::path dir = workspace::run_dir(home, id);
  with_context(fmt::format("creating {}", files::path_text(dir)),
               [&] { files::make_owner_only_directories(dir); });
  const auto log = [&](std::string_view m) { workspace::append_run_log(dir, m); };
  // The sync before the turns and the push after them wait inside libgit2,
  // where no stop token reaches: they ask this, so Ctrl-C or `ovrin cancel`
  // ends a silent remote's hold on the run within moments.
  const stop_check::Scope stop_scope(
      [&controls, &dir] { return controls.stop.stop_requested() || cancel_flag_raised(dir); });

  const std::optional<tasks::Task>& task = spec.task;
  // The spec's model wins over the task's, and white space counts as no choice: a spec model of "
  // " with a task model of " m1 " gives the pin "m1".
  std::string pin(text::trim(spec.model));
  if (pin.empty() && task) pin = text::trim(task->model);
  const std::string effort = task ? std::string(task->effort.word()) : std::string("unknown");
  Ladder ladder = ladder_for_run(spec.ladder, effort, pin);
  const std::string prompt = !text::is_blank(spec.prompt) ? spec.prompt
                             : task                       ? task->title
                                                          : std::string();

  workspace::RunRecord record =
      workspace::new_run_record(id, repo, spec.mode, prompt, spec.gate, current_model(ladder));
  if (task) {
    record.task = task->id;
    record.task_kind = task->kind;
    record.task_effort = task->effort;
  }
  // Written before the task is touched and before `started` is called: if this fails, the task is
  // not left marked `doing`, and a listener can already find the file.
  workspace::write_run_record(record, dir);
  if (controls.started) controls.started(record);

  RunContext context;
  context.task = task;
  if (context.task) {
    try {
      tasks::mark_task_doing(home, repo, *context.task, id);
    } catch (const Error& e) {
      log(fmt::format("task {} could not be marked doing ({})", context.task->id, e.render()));
    }
  }
  // From here `spec`, `record` and `ladder` are moved from, and so is `task`, which refers into
  // `spec`; whatever reads them has to stand above, and later code uses `context.task`.
  context.spec = std::move(spec);
  context.repo = repo;
  context.record = std::move(record);
  // Copied, since the log lambda and the stop check go on reading `dir` by reference until the
  // end.
  context.run_dir = dir;
  context.checkout = dir / std::string(repo);
  context.ladder = std::move(ladder);
  context.workspace = workspace;

  // An alias, not a copy: what `auto_merge` adds to the context's record is what the later writes
  // put on disk.
  workspace::RunRecord& r = context.record;
  RunStatus status = RunStatus::failed;
  std::string failure;
  try {
    status = run_turns(context, controls);
    r.detail = run_detail(context, status);
  } catch (...) {
    failure = describe_failure(std::current_exception());
    status = RunStatus::failed;
    r.detail = text::cut_chars(failure, failure_detail_chars);
    log(fmt::format("run failed: {}", failure));
  }
  // Copied outside the `try`, so a run whose turns threw still records the iterations, cost and
  // commits it had reached.
  r.status = status;
  r.iteration = context.iteration;
  r.cost_usd = context.spent_usd;
  r.commits = context.commits;
  r.pushed = context.published;
  r.escalations = context.ladder.escalations;
  r.final_text = context.final_text;
  r.ended_at = time::now_rfc3339();
  workspace::write_run_record(r, dir);

  const bool passed = status == RunStatus::passed;
  bool merged = false;
  if (context.spec.auto_merge && context.published && passed) {
    merged = auto_merge(context);
    workspace::write_run_record(r, dir);
  }
  // A refused or failed merge falls through to here. The test is `remote_pushed`, not `published`,
  // because a request needs the branch on the remote.
  if (!merged && context.spec.pr && r.remote_pushed && passed) {
    open_review_request(context, controls.stop);
    workspace::write_run_record(r, dir);
  }

  // The store's one read after the turns: what the final message asks to
  // file is checked against the tasks as they are now, a person's edits made
  // while the run worked included.
  FilingContext filing = filing_context(home, repo, dir);
  if (context.task) {
    tasks::Task& t = *context.task;
    // Read before the outcome is written, because the outcome is told whether there are children;
    // they are filed further down, after the parent's update.
    const std::vector<MarkerLine> children = kept_subtask_lines(filing, t, context.final_text);
    // Commits that exist only in the run's own checkout are not work done.
    const bool unpublished = passed && context.commits > 0 && !context.published;
    // A passed run with 3 commits and nothing published gets the unpublished note in place of its
    // final message; with 0 commits there was nothing to publish and the message stands.
    const std::string note =
        unpublished ? unpublished_work_note(context.commits,
                                            context.publish_failure.value_or("not published"),
                                            files::path_text(context.checkout))
                    : context.final_text;
    try {
      tasks::apply_run_outcome(home, repo, t, r,
                               {.final_status = status,
                                .note = note,
                                .children = !children.empty(),
                                .merged = merged,
                                .unpublished = unpublished,
                                .failure = failure});
      log(fmt::format("task {} → {}", t.id, tasks::name_of(t.status)));
      // Lets the proposals below be checked against the task's new status: once it is `done`, its
      // title no longer blocks a NEXT line. Skipped when the update throws, so the list keeps the
      // stored version.
      refresh_task(filing, t);
    } catch (const Error& e) {
      log(fmt::format("task {}: could not be updated ({})", t.id, e.render()));
    }
    if (const std::optional<Notice> notice = task_notice(repo, t); notice && controls.notify)
      controls.notify(notice->title, notice->body, notice->good);
    // Comes before the proposals: the children filed here join `filing.tasks`, so a NEXT line
    // repeating one of them is skipped.
    if (!children.empty()) r.subtasks_filed = file_subtasks(filing, id, t, children);
  }
  r.next_filed = file_next_proposals(filing, r, context.final_text);
  workspace::write_run_record(r, dir);

  try {
    // Comes last, when the ids of the filed tasks are in the record and it changes no more.
    workspace::append_run_report(workspace::reports_dir(home), r);
  } catch (const Error& e) {
    log(fmt::format("report line could not be written: {}", e.message()));
  } catch (const std::exception& e) {
    log(fmt::format("report line could not be written: {}", e.what()));
  }
  return r;
}

} // namespace ovrin::run
