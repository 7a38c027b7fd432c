/*
 * Runs `daemon_tick` against a throwaway home at a pinned time and checks what it leaves behind:
 * the notices handed to the callback, the lines logged under `ovrin::daemon`, the task statuses
 * and the day stamps saved in the home. Those stamps carry over from one tick to the next, so a
 * test that ticks again in the same home also checks that a chore is not repeated. Each tick needs
 * the clock pinned first, since ages and days are counted from it. One table checks the wording of
 * `review_debt_body` by itself.
 */
#include "loop/daily_chores.hpp"
#include "support/git_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/pinned_clock.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "tasks/store.hpp"
#include "tasks/writing.hpp"
#include "workspace/daemon_state.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

namespace ovrin::loop {
namespace {

using testing::PinnedClock;
using testing::TempDir;

// Ages are cut down to whole days, not rounded: 30 hours gives 1d, and one second short of five
// days (431999 s) gives 4d. Under a day reads `< 1d`. A kind with a count of zero is left out, and
// a count of one takes the singular.
TEST(ReviewDebtBody, NamesEachKindOfWaitingWorkWithItsOldestAge) {
  const struct {
    std::vector<ReviewDebt> debts;
    std::string body;
  } cases[] = {
      {{{"r", 1, 1, 30 * 3600}}, "r 1 proposal (oldest 1d), r 1 branch (oldest 1d)"},
      {{{"r", 2, 0, 3600}}, "r 2 branches (oldest < 1d)"},
      {{{"r", 0, 3, 86400 * 5 - 1}}, "r 3 proposals (oldest 4d)"},
      {{{"a", 0, 1, 86400}, {"b", 1, 0, 2 * 86400}},
       "a 1 proposal (oldest 1d), b 1 branch (oldest 2d)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(review_debt_body(c.debts), c.body);
}

// A registered repository `r` with no commits beyond the first.
struct Home {
  TempDir dir;
  workspace::Workspace ws;
  Home() {
    testing::init_repo(dir / "r");
    testing::commit_file(dir / "r", "a.txt", "a");
    ws.home = dir / "h";
    std::filesystem::create_directories(ws.home);
    ws.registry = {dir.path().string(), {{"r", {}}}};
  }
  // A proposal filed at `when`.
  void propose(const std::string& title, const std::string& when) {
    // Filing happens under the proposal's own time, and the pin ends with this function, so each
    // test must pin the time of its tick afterwards.
    const PinnedClock at(when);
    tasks::Task task;
    task.title = title;
    task.author = "ovrin";
    task.assignee = "human";
    task.created = when;
    tasks::file_task(ws, "r", task);
  }
};

TEST(DaemonTick, DoesEachChoreOnceADay) {
  // At the first tick `Old` is 15 days and 2 hours old, past the 14-day limit, and `New` is 2 days
  // and 2 hours old.
  Home h;
  h.propose("Old", "2026-03-01T10:00:00Z");
  h.propose("New", "2026-03-14T10:00:00Z");
  workspace::Operator config;
  config.proposals.stale_days = 14;
  std::vector<std::string> notices;
  const run::Notifier notify = [&](std::string_view title, std::string_view body, bool) {
    notices.push_back(std::string(title) + ": " + std::string(body));
  };
  const testing::LogCapture log("ovrin::daemon");
  {
    const PinnedClock at("2026-03-16T12:00:00Z");
    daemon_tick(h.ws, config, notify);
    // The second tick at the same instant must add nothing: the exact lists below hold one line
    // and one notice for each event.
    daemon_tick(h.ws, config, notify);
  }
  const tasks::TaskList list = tasks::load_repo_tasks(h.ws.home, "r");
  ASSERT_EQ(list.tasks.size(), 2u);
  for (const tasks::Task& task : list.tasks) {
    if (task.title == "Old") {
      EXPECT_EQ(task.status, workspace::TaskStatus::wontfix);
    } else {
      EXPECT_EQ(task.status, workspace::TaskStatus::open);
    }
  }
  // The stale chore has to come before the review debt is counted. Otherwise `Old` would still be
  // open and the debt would read 2 proposals, oldest 15d.
  const std::vector<std::string> expected_log = {
      "INFO r: 1 proposal(s) older than 14 days closed as stale: 0001",
      "INFO review waiting: r 1 proposal (oldest 2d)",
  };
  EXPECT_EQ(log.lines(), expected_log);
  EXPECT_EQ(notices, std::vector<std::string>{"ovrin: review waiting: r 1 proposal (oldest 2d)"});

  // No triage day is set here, so the expected state keeps the default for it.
  workspace::DaemonState stamped;
  stamped.last_review_day = stamped.last_review_debt_day = stamped.last_pathological_day =
      stamped.last_stale_day = "2026-03-16";
  stamped.last_review_debt_repos = {"r"};
  EXPECT_EQ(workspace::load_daemon_state(h.ws.home), stamped);

  // The next day the same debt is not announced again.
  {
    const PinnedClock at("2026-03-17T12:00:00Z");
    daemon_tick(h.ws, config, notify);
  }
  // The notice count stays at 1 because `r` is already remembered as announced, while the stamp
  // below moves to the 17th and so shows that the chore did run.
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(workspace::load_daemon_state(h.ws.home).last_review_debt_day, "2026-03-17");
}

// Spans from `operator.toml` are compared in whole seconds and saturate: a
// span of any size, however far past what nanoseconds can hold, is long, and
// an age of centuries is old.
TEST(DaemonTick, SpansOfAnySizeNeverActAsShortOnes) {
  // `Ancient` is 119143 days old at the tick. The limit of 106752 days is the first whole day past
  // what signed 64-bit nanoseconds hold, yet it must still close that proposal. The largest spans
  // would turn short if their seconds wrapped at 64 bits: `most / 3600 + 1` hours would become
  // 3584 s, `most / 86400 + 1` days 61184 s, and `1ULL << 62` hours 0 s.
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t stale_days;
    std::uint64_t review_debt_hours;
    std::vector<std::string> closed;
    std::vector<std::string> notices;
  } cases[] = {
      {14, 24, {"Ancient"}, {"r 1 proposal (oldest 1d)"}},
      {999999, 24, {}, {"r 2 proposals (oldest 119143d)"}},
      {106752, most, {"Ancient"}, {}},
      {most, most / 3600 + 1, {}, {}},
      {most / 86400 + 1, 1ULL << 62, {}, {}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh home, since the day stamps of an earlier case would keep the chores
    // from running again.
    Home h;
    h.propose("Ancient", "1700-01-01T00:00:00Z");
    // Exactly 24 hours old at the tick, so the first case also shows that an age equal to the debt
    // threshold counts as waiting.
    h.propose("Day old", "2026-03-15T12:00:00Z");
    workspace::Operator config;
    config.proposals.stale_days = c.stale_days;
    config.notify.review_debt_hours = c.review_debt_hours;
    std::vector<std::string> notices;
    {
      const PinnedClock at("2026-03-16T12:00:00Z");
      daemon_tick(h.ws, config, [&](std::string_view, std::string_view body, bool) {
        notices.emplace_back(body);
      });
    }
    std::vector<std::string> closed;
    for (const tasks::Task& task : tasks::load_repo_tasks(h.ws.home, "r").tasks)
      if (task.status == workspace::TaskStatus::wontfix) closed.push_back(task.title);
    EXPECT_EQ(closed, c.closed) << c.stale_days;
    EXPECT_EQ(notices, c.notices) << c.review_debt_hours;
  }
}

TEST(DaemonTick, RemindsOfProposalsThreeDaysOld) {
  Home h;
  // `A` is 5 days and 2 hours old at the tick and sets the age in the reminder. `B` is barely a
  // day old but is still counted in the 2 proposals.
  h.propose("A", "2026-03-10T10:00:00Z");
  h.propose("B", "2026-03-14T10:00:00Z");
  const testing::LogCapture log("ovrin::daemon");
  const PinnedClock at("2026-03-15T12:00:00Z");
  daemon_tick(h.ws, workspace::Operator{}, [](auto, auto, bool) {});
  // Stops the test on an empty log, where `front()` would be undefined. Only the first line is
  // compared, so other chores may log after it.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front(),
            "INFO r: 2 proposals awaiting your review, oldest 5d — `ovrin task list r`");
}

TEST(DaemonTick, ARunBranchWaitingPastTheThresholdIsReviewDebtByItsAuthorTime) {
  Home h;
  testing::init_repo(h.dir / "s");
  testing::commit_file(h.dir / "s", "a.txt", "a");
  h.ws.registry.repos.emplace("s", workspace::RepoEntry{});
  // A run branch's age is its tip's author time: six days for `r`, an hour
  // for `s`, which the 24-hour threshold leaves out.
  const auto run_branch = [&](const char* repo, const char* authored) {
    testing::git(h.dir / repo, {"checkout", "-q", "-b", "ovrin"});
    testing::commit_file(h.dir / repo, "b.txt", "b");
    // `--date` sets the author time and leaves the committer time alone, so the expected ages come
    // out only if the author time is the one read.
    testing::git(h.dir / repo, {"commit", "-q", "--amend", "--no-edit", "--date", authored});
    testing::git(h.dir / repo, {"checkout", "-q", "main"});
  };
  run_branch("r", "2026-03-10T10:00:00Z");
  run_branch("s", "2026-03-16T11:00:00Z");
  std::vector<std::string> notices;
  const PinnedClock at("2026-03-16T12:00:00Z");
  daemon_tick(h.ws, workspace::Operator{},
              [&](std::string_view, std::string_view body, bool) { notices.emplace_back(body); });
  EXPECT_EQ(notices, std::vector<std::string>{"r 1 branch (oldest 6d)"});
  // `s` is below the threshold, so it is not remembered as announced either.
  EXPECT_EQ(workspace::load_daemon_state(h.ws.home).last_review_debt_repos,
            std::vector<std::string>{"r"});
}

TEST(DaemonTick, TriagesFromTheConfiguredHourOnly) {
  Home h;
  workspace::Operator config;
  // `r` allows no triage, so the chore stamps the day and starts nothing.
  config.daemon.triage_hour_utc = 13;
  // Ticks at the given time and returns the triage day then saved, which is empty until the chore
  // has first run.
  const auto triage_day = [&](const char* at) {
    const PinnedClock clock(at);
    daemon_tick(h.ws, config, [](auto, auto, bool) {});
    return workspace::load_daemon_state(h.ws.home).last_triage_day;
  };
  EXPECT_EQ(triage_day("2026-03-16T12:59:59Z"), "");
  EXPECT_EQ(triage_day("2026-03-16T13:00:00Z"), "2026-03-16");
  // An hour of the day never reaches 24, so this setting turns the chore off: even the last second
  // of the 17th leaves the stamp at the 16th.
  config.daemon.triage_hour_utc = 24;
  EXPECT_EQ(triage_day("2026-03-17T23:59:59Z"), "2026-03-16");
}

TEST(DaemonTick, WarnsOnceADayOfTaskTypesThatKeepEscalating) {
  Home h;
  // Three runs of one kind and effort, of which the first two escalated: 2 of 3 is about 67%, over
  // the 50% mark.
  for (int i = 0; i < 3; ++i) {
    const auto dir = workspace::runs_dir(h.ws.home) / fmt::format("{:016x}", i);
    std::filesystem::create_directories(dir);
    workspace::write_run_record(testing::RunRecordBuilder()
                                    .id(fmt::format("{:016x}", i))
                                    .task("0001")
                                    .task_kind("bug")
                                    .task_effort("small")
                                    .escalations(i < 2 ? 1 : 0)
                                    .build(),
                                dir);
  }
  const testing::LogCapture log("ovrin::daemon");
  const PinnedClock at("2026-03-16T12:00:00Z");
  daemon_tick(h.ws, workspace::Operator{}, [](auto, auto, bool) {});
  // The repeat on the same day must not warn again; the list below allows a single line.
  daemon_tick(h.ws, workspace::Operator{}, [](auto, auto, bool) {});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "WARN pathological buckets: bug/small escalate in ≥50% of runs — candidates for "
                "ladder tuning ([models] start, or the task's effort/model)"});
}

} // namespace
} // namespace ovrin::loop
