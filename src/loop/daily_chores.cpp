/*
 * Runs the daemon's once-a-day chores from a tick that may come many times a day. Each chore has
 * its own day stamp in the saved daemon state and is skipped while that stamp equals today's date.
 * The chores walk the configured repositories or the recorded runs, measure ages in whole seconds,
 * and end in triage runs, closed tasks, log lines or a notice. Their order matters: stale
 * proposals are closed before the reminder and the review debt count the open ones. The review
 * debt also keeps the repositories it last found, so an unchanged list is not announced again.
 */
#include "loop/daily_chores.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "git/branches.hpp"
#include "git/commit_time.hpp"
#include "git/registered.hpp"
#include "git/repository.hpp"
#include "loop/worker.hpp"
#include "tasks/store.hpp"
#include "tasks/writing.hpp"
#include "workspace/daemon_state.hpp"
#include "workspace/daily_runs.hpp"
#include "workspace/metrics_report.hpp"
#include "workspace/run_hold.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <optional>

namespace ovrin::loop {

namespace {

constexpr std::int64_t day_secs = 86400;
// The reminder waits until the oldest proposal is this many days old.
constexpr std::int64_t reminder_days = 3;

spdlog::logger& daemon_log() {
  return log::get("ovrin::daemon");
}

std::vector<tasks::Task> open_proposals(const workspace::Workspace& ws, std::string_view repo) {
  std::vector<tasks::Task> found;
  // The range keeps the loaded result alive for the whole loop and nothing else uses it, so its
  // tasks can be moved out instead of copied.
  for (tasks::Task& task : tasks::load_repo_tasks(ws.home, repo).tasks)
    if (tasks::is_open_proposal(task)) found.push_back(std::move(task));
  return found;
}

// Whole seconds from `then` (RFC 3339) to `now`; nothing when it does not read.
std::optional<std::int64_t> age_secs(std::string_view then, time::TimePoint now) {
  const std::optional<time::TimePoint> at = time::parse_rfc3339(then);
  if (!at) return std::nullopt;
  return time::seconds_between(*at, now);
}

void scheduled_triage(const workspace::Workspace& ws, const workspace::Operator& config) {
  const auto shared = std::make_shared<const workspace::Workspace>(ws);
  for (const auto& [name, stanza] : config.repos) {
    // One repository's triage whose tripwire sprang holds the ones after it:
    // they would run on what its assistant may have planted.
    if (workspace::unattended_runs_hold(ws.home)) return;
    // A repository without triage or without a usable checkout is passed over before the budget is
    // looked at.
    if (!stanza.triage || !git::repo_is_usable(ws, name)) continue;
    // A triage is a run: it spends from the day's `max_runs_per_day` too.
    if (workspace::daily_runs_left(workspace::runs_dir(ws.home), config.daemon.max_runs_per_day,
                                   time::now()) == 0U) {
      daemon_log().info("triage {}: max_runs_per_day is reached — not triaged today", name);
      // The limit is for the whole day, not for one repository, so the rest of the list is given
      // up too.
      return;
    }
    try {
      run_triage(shared, config, name, "", "", nullptr);
    } catch (const std::exception&) {
      // Caught here so that one repository's failure does not keep the ones after it from their
      // triage.
      daemon_log().warn("triage {}: {}", name, describe_failure(std::current_exception()));
    }
  }
}

// Closes open proposals strictly older than the span. With `stale_days` 7 the span is 604800
// seconds: a proposal of exactly that age stays open, one of 604801 is closed as "wontfix".
void close_stale_proposals(const workspace::Workspace& ws, std::uint64_t stale_days,
                           time::TimePoint now) {
  // Compared in whole seconds, the span saturating: a span longer than any
  // proposal's age closes none.
  const std::int64_t span = time::span_seconds(stale_days, day_secs);
  for (const std::string& repo : workspace::repo_names(ws)) {
    std::vector<std::string> closed;
    for (tasks::Task& task : open_proposals(ws, repo)) {
      const std::optional<std::int64_t> age = age_secs(task.created, now);
      // A proposal whose creation time does not read has no age and is never closed here.
      if (!age || *age <= span) continue;
      try {
        tasks::set_task_status(
            ws.home, repo, task, "wontfix",
            fmt::format("stale: proposed {} and never promoted or dismissed in {} days",
                        task.created.substr(0, 10), stale_days));
        // Reached only once the status change went through, so the log line names no proposal that
        // was left open.
        closed.push_back(task.id);
      } catch (const Error&) {
        // Left open; the next day's sweep tries again.
      }
    }
    if (!closed.empty())
      daemon_log().info("{}: {} proposal(s) older than {} days closed as stale: {}", repo,
                        closed.size(), stale_days, text::join(closed, ", "));
  }
}

void remind_proposals(const workspace::Workspace& ws, time::TimePoint now) {
  for (const std::string& repo : workspace::repo_names(ws)) {
    const std::vector<tasks::Task> proposals = open_proposals(ws, repo);
    std::optional<std::int64_t> oldest;
    for (const tasks::Task& task : proposals)
      if (const auto age = age_secs(task.created, now))
        oldest = std::max(oldest.value_or(*age), *age);
    // Division drops the part day: 255600 seconds (2 days 23 hours) counts as 2 and stays quiet,
    // 259200 counts as 3 and is reported.
    if (!oldest || *oldest / day_secs < reminder_days) continue;
    daemon_log().info("{}: {} proposal{} awaiting your review, oldest {}d — `ovrin task list {}`",
                      repo, proposals.size(), proposals.size() == 1 ? "" : "s", *oldest / day_secs,
                      repo);
  }
}

void warn_pathological(const workspace::Workspace& ws) {
  std::vector<std::string> labels;
  for (const auto& [kind, effort] : workspace::pathological_task_types(ws.home))
    labels.push_back(fmt::format("{}/{}", kind, effort));
  if (labels.empty()) return;
  daemon_log().warn("pathological buckets: {} escalate in ≥50% of runs — candidates for ladder "
                    "tuning ([models] start, or the task's effort/model)",
                    text::join(labels, ", "));
}

// Finds the repositories whose oldest run branch or open proposal has reached the threshold, in
// the order `repo_names` gives; `daemon_tick` compares that order with the saved one.
std::vector<ReviewDebt> find_review_debt(const workspace::Workspace& ws,
                                         std::uint64_t threshold_hours, time::TimePoint now) {
  const std::int64_t threshold = time::span_seconds(threshold_hours, 3600);
  std::vector<ReviewDebt> debts;
  for (const std::string& repo : workspace::repo_names(ws)) {
    std::filesystem::path checkout;
    // Opened once for the branch list and every branch's date; none when it
    // cannot be opened, which lists no branches.
    git::Repository opened;
    std::vector<std::string> branches;
    try {
      checkout = workspace::repo_checkout(ws, repo);
      opened = git::run_git_operation_or(git::Repository(),
                                         [&] { return git::open_repository(checkout); });
      if (opened) branches = git::list_run_branches(*opened, checkout);
    } catch (const Error&) {
      // Skips the whole repository for this look, its proposals included.
      continue;
    }
    const std::vector<tasks::Task> proposals = open_proposals(ws, repo);
    if (branches.empty() && proposals.empty()) continue;
    std::optional<std::int64_t> oldest;
    const auto consider = [&](std::optional<std::int64_t> age) {
      if (age) oldest = std::max(oldest.value_or(*age), *age);
    };
    for (const std::string& branch : branches) {
      try {
        // `opened` can be dereferenced here because `branches` is filled only from a repository
        // that did open.
        if (const auto when = git::commit_time(*opened, branch)) consider(age_secs(*when, now));
      } catch (const Error&) {
        // Undatable: counted, but no age.
      }
    }
    for (const tasks::Task& task : proposals)
      consider(age_secs(task.created, now));
    // An age equal to the threshold counts: 48 hours is 172800 seconds, and a branch exactly that
    // old is listed. A repository where nothing could be dated is left out.
    if (!oldest || *oldest < threshold) continue;
    debts.push_back({repo, static_cast<std::uint32_t>(branches.size()),
                     static_cast<std::uint32_t>(proposals.size()), *oldest});
  }
  return debts;
}

} // namespace

// Joins one part per non-zero count, proposals before branches. Two proposals, no branches and an
// age of 432000 seconds in `app` give "app 2 proposals (oldest 5d)"; an age under 86400 seconds
// reads "< 1d".
std::string review_debt_body(const std::vector<ReviewDebt>& debts) {
  std::vector<std::string> parts;
  for (const ReviewDebt& debt : debts) {
    const std::string age =
        debt.age_secs >= day_secs ? fmt::format("{}d", debt.age_secs / day_secs) : "< 1d";
    if (debt.proposals != 0)
      parts.push_back(fmt::format("{} {} proposal{} (oldest {})", debt.repo, debt.proposals,
                                  debt.proposals == 1 ? "" : "s", age));
    if (debt.branches != 0)
      parts.push_back(fmt::format("{} {} branch{} (oldest {})", debt.repo, debt.branches,
                                  debt.branches == 1 ? "" : "es", age));
  }
  return text::join(parts, ", ");
}

void daemon_tick(const workspace::Workspace& ws, const workspace::Operator& config,
                 const run::Notifier& notify) {
  workspace::DaemonState state = workspace::load_daemon_state(ws.home);
  const time::TimePoint now = time::now();
  const std::string today = time::format_date(now);
  // (a)-(d) stamp and save before their work: one that fails or is killed
  // half-way waits for the next day instead of repeating every tick.
  const auto stamp = [&](std::string& day) {
    // `day` refers to a field of `state`, so setting it first is what puts the new day into the
    // save below.
    day = today;
    workspace::save_daemon_state(ws.home, state);
  };

  const std::optional<std::uint32_t> hour = config.daemon.triage_hour_utc;
  // Compared with "at or after", so a daemon started late still triages: with hour 6, a first tick
  // at 14:00 runs it and later ticks find the stamp. No hour set means no scheduled triage.
  if (hour && time::utc_hour(now) >= *hour && state.last_triage_day != today) {
    stamp(state.last_triage_day);
    scheduled_triage(ws, config);
  }
  // Zero `stale_days` turns the closing off.
  if (config.proposals.stale_days != 0 && state.last_stale_day != today) {
    stamp(state.last_stale_day);
    close_stale_proposals(ws, config.proposals.stale_days, now);
  }
  if (state.last_review_day != today) {
    stamp(state.last_review_day);
    remind_proposals(ws, now);
  }
  if (state.last_pathological_day != today) {
    stamp(state.last_pathological_day);
    warn_pathological(ws);
  }
  if (state.last_review_debt_day != today) {
    // Set in memory only; the day and the repository list are saved together at the end, so a
    // failure before that leaves this chore to the next tick.
    state.last_review_debt_day = today;
    // The clock is read again because the triage above may have taken long since `now`.
    const std::vector<ReviewDebt> debts =
        find_review_debt(ws, config.notify.review_debt_hours, time::now());
    std::vector<std::string> names;
    for (const ReviewDebt& debt : debts)
      names.push_back(debt.repo);
    // Only the names and their order count: yesterday `a` and today `a` stays quiet however much
    // older the debt is, while `a, b` is announced.
    const bool changed = names != state.last_review_debt_repos;
    // Stored even when empty, so a repository that was cleared and falls behind again is announced
    // anew.
    state.last_review_debt_repos = names;
    if (!debts.empty() && changed) {
      const std::string body = review_debt_body(debts);
      notify("ovrin: review waiting", body, false);
      // The notifier shows nothing on this platform: the log line is where
      // the person reads it, and it must not claim a notice went out.
      daemon_log().info("review waiting: {}", body);
    }
    workspace::save_daemon_state(ws.home, state);
  }
}

} // namespace ovrin::loop
