#include "cli/records.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "git/branches.hpp"
#include "git/default_branch.hpp"
#include "git/refs.hpp"
#include "git/registered.hpp"
#include "git/revisions.hpp"
#include "run/run_keeping.hpp"
#include "workspace/metrics_report.hpp"
#include "workspace/run_cleanup.hpp"
#include "workspace/run_id.hpp"
#include "workspace/run_log.hpp"
#include "workspace/run_record.hpp"
#include "workspace/stale_runs.hpp"
#include "workspace/usage_report.hpp"

#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <thread>

namespace ovrin::cli {

namespace {

std::optional<std::string_view> as_view(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return std::string_view(*id);
}

void require_repo(const workspace::Workspace& ws, const std::optional<std::string>& repo) {
  if (repo && !git::repo_is_usable(ws, *repo))
    throw Error(fmt::format("no such repository `{}`", *repo));
}

// Deletes the legacy run branches (`skav/...`) of one repository that its
// default branch already contains; returns how many went. Only that prefix
// is ever looked at, so `ovrin` and the person's own branches are safe; a
// branch checked out in any work tree stays, and one that moves after it was
// listed is deleted only while it still points where it was seen merged.
// Anything that cannot be read or deleted is passed over.
std::size_t sweep_merged_legacy_branches(const workspace::Workspace& ws, const std::string& repo) {
  std::filesystem::path checkout;
  try {
    checkout = workspace::repo_checkout(ws, repo);
  } catch (const Error&) {
    return 0;
  }
  const std::string base = git::default_branch(checkout);
  std::size_t deleted = 0;
  for (const std::string& branch : git::list_branches_under(
           checkout, base, {std::string(git::legacy_run_branch_prefix)}, true)) {
    if (branch == base || git::branch_checked_out_at(checkout, branch)) continue;
    const std::string tip = git::branch_tip(checkout, branch);
    if (tip.empty() || !git::is_ancestor(checkout, tip, base)) continue;
    try {
      git::delete_branch(checkout, branch, tip);
      ++deleted;
    } catch (const Error&) {
    }
  }
  return deleted;
}

} // namespace

std::string run_listing_line(const workspace::RunRecord& record) {
  const std::string purpose =
      record.task.empty()
          ? text::truncate_one_line(record.prompt, 40)
          : fmt::format("#{} {}", record.task, text::truncate_one_line(record.prompt, 34));
  return fmt::format(
      "{}  {} {} it{} {} {}\n", text::printable(record.id),
      text::pad_right(text::printable(record.status.word()), 10),
      text::pad_right(text::printable(record.repo), 12), record.iteration,
      text::pad_right(text::printable(text::join(workspace::run_models(record), " → ")), 20),
      text::printable(purpose));
}

void runs_command(const workspace::Workspace& ws, std::size_t limit) {
  // Only what a line shows, and the time that orders the lines.
  static const workspace::RecordFields shown{"id",   "status", "repo",  "iteration", "turns",
                                             "task", "prompt", "model", "created_at"};
  const auto records = workspace::list_runs(workspace::runs_dir(ws.home), limit, shown);
  if (records.empty()) {
    out::print("no runs yet\n");
    return;
  }
  std::string listing;
  for (const auto& record : records)
    listing += run_listing_line(record);
  out::print(listing);
}

void log_command(const workspace::Workspace& ws, const std::optional<std::string>& id) {
  const std::string run_id = workspace::resolve_run_id(ws, as_view(id));
  workspace::read_run_log(workspace::run_dir(ws.home, run_id), [](std::string_view piece) {
    out::print(text::printable(piece, text::Breaks::keep));
  });
  out::flush();
}

void watch_command(const workspace::Workspace& ws, const std::optional<std::string>& id) {
  const std::string run_id = workspace::resolve_run_id(ws, as_view(id));
  const auto dir = workspace::run_dir(ws.home, run_id);
  std::size_t offset = 0;
  // Everything written since the last look, a piece at a time. What was
  // written is shown once all of it is read: a piece's edge can fall inside
  // a value that is masked only whole.
  const auto print_new = [&] {
    for (bool more = true; more;) {
      const auto tail = workspace::read_log_since(dir, offset);
      if (!tail.text.empty()) out::print(text::printable(tail.text, text::Breaks::keep));
      offset = tail.length;
      more = tail.more;
    }
    out::flush();
  };
  for (;;) {
    print_new();
    if (workspace::run_is_over(dir)) {
      print_new();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
}

void cancel_command(const workspace::Workspace& ws, const std::string& id) {
  if (!workspace::is_run_id(id)) throw Error("not a run id");
  const auto dir = workspace::run_dir(ws.home, id);
  if (!files::is_dir(dir) && !files::is_symlink(dir)) throw Error("no such run");
  // A finished run has no turn to stop after; a record that cannot be read
  // yet (a run just starting) is taken as running.
  std::optional<workspace::RunRecord> record;
  try {
    record = workspace::load_run_record(dir);
  } catch (const Error&) {
  }
  if (record && record->status != workspace::RunStatus::running) {
    out::print(fmt::format("{} has already finished ({}) — there is nothing to cancel\n", id,
                           text::printable(record->status.word())));
    return;
  }
  with_context("writing the cancel flag", [&] { files::create_flag(dir, "cancel"); });
  out::print(fmt::format("cancel requested — {} stops after its current turn\n", id));
}

void gc_command(const workspace::Workspace& ws, std::size_t keep) {
  const auto runs = workspace::runs_dir(ws.home);
  // The sweep comes first, so a run it finishes is stripped in this pass.
  const workspace::TidyResult tidy = workspace::tidy_runs(runs, keep, run::keep_unlanded_work(ws),
                                                          run::count_unlanded_commits(ws));
  const std::size_t reaped = tidy.reaped.size();
  const workspace::StripResult& strip = tidy.strip;
  for (const workspace::KeptRun& kept : strip.kept)
    out::print(fmt::format("kept runs/{}: {}\n", kept.id, kept.reason));
  out::print(fmt::format("{} stale run(s) reaped, {} finished run(s) stripped to their records "
                         "(run.json, log.txt and transcript.jsonl are kept permanently), {} kept "
                         "whole for their work\n",
                         reaped, strip.stripped, strip.kept.size()));
  bool any = false;
  for (const std::string& repo : workspace::repo_names(ws)) {
    const std::size_t deleted = sweep_merged_legacy_branches(ws, repo);
    if (deleted == 0) continue;
    any = true;
    out::print(
        fmt::format("{}: deleted {} merged run branch(es)\n", text::printable(repo), deleted));
  }
  if (!any) out::print("no merged run branches to sweep\n");
}

void usage_command(const workspace::Workspace& ws, const std::optional<std::string>& repo) {
  require_repo(ws, repo);
  workspace::print_usage(ws.home, as_view(repo));
}

void metrics_command(const workspace::Workspace& ws, const std::optional<std::string>& repo) {
  require_repo(ws, repo);
  workspace::print_metrics(ws.home, as_view(repo));
}

} // namespace ovrin::cli
