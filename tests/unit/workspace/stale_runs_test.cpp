/*
 * Checks how a sweep over a directory of run records picks out running records whose driving
 * process is gone, what it writes into them, and which leftover child processes it signals. The
 * sweep tests write records into a temporary directory, using real processes for live pids and an
 * already reaped pid for dead ones, then compare the returned ids with the records on disk, the
 * signals or the log. Two tests swap the signal sender for a recorder and so expect their children
 * to outlive the sweep, while another lets SIGKILL through and watches a pipe to see the whole
 * group die. The last test asks the liveness question directly, without a directory.
 */
#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "support/log_capture.hpp"
#include "support/pinned_clock.hpp"
#include "support/reaped_pid.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_record.hpp"
#include "workspace/stale_runs.hpp"

#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ovrin::workspace {
namespace {

using testing::reaped_pid;

namespace fs = std::filesystem;
using testing::PinnedClock;
using testing::RunRecordBuilder;
using testing::TempDir;
using testing::write_text;

constexpr const char* kNow = "2026-12-12T08:00:00+00:00";

// The directory name is separate from the record's id so that a test can file a record under a
// directory its id does not name. Looping tests call this again with the same name to turn a
// record the last sweep finished back into a running one.
void put(const fs::path& runs, const std::string& dir_name, const RunRecord& record) {
  fs::create_directories(runs / dir_name);
  write_run_record(record, runs / dir_name);
}

// Comes back as an unfinished builder with no pid, so a record built straight from it has no
// driver; cases add the driver and child they need.
RunRecordBuilder running(const std::string& id, const std::string& created_at) {
  RunRecordBuilder b;
  b.id(id).created_at(created_at).status(RunStatus::running);
  return b;
}

// With its own group the child leads it, so the negated pid addresses that group. Without one it
// stays in the test's group, where a group signal would hit the test process too.
process::Child sleeper(bool own_group = true) {
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  options.own_process_group = own_group;
  return process::Child::spawn(options);
}

// The value() call fails when there is no start time to read, so pass only the pid of a process
// that still exists.
std::string started(long long pid) {
  return process::start_time(pid).value();
}

// Stands in for kill(2) while it lives: what the sweep would have signalled
// is recorded, and nothing is sent.
class RecordedSignals {
public:
  // The list outlives each recorder, so it is emptied first; otherwise signals from one loop pass
  // would be counted in the next.
  RecordedSignals() {
    sent().clear();
    process::set_signal_sender_for_testing(&record);
  }
  // Uninstalls the recorder, which matters to the group-killing test: it needs a real SIGKILL to
  // be sent.
  ~RecordedSignals() { process::set_signal_sender_for_testing(nullptr); }
  // A copy would uninstall the sender when destroyed, while the original was still meant to be
  // recording.
  RecordedSignals(const RecordedSignals&) = delete;
  RecordedSignals& operator=(const RecordedSignals&) = delete;

  // Static because the sender is a plain function with no object to carry state; both it and the
  // assertions reach the same list here.
  static std::vector<std::pair<pid_t, int>>& sent() {
    static std::vector<std::pair<pid_t, int>> signals;
    return signals;
  }

private:
  static int record(pid_t pid, int sig) {
    sent().emplace_back(pid, sig);
    // Zero is what kill(2) returns on success, so the sweep carries on as if the signal had been
    // delivered.
    return 0;
  }
};

TEST(StaleRunSweep, FinishesRunningRecordsWhoseDriverIsGoneAndNothingElse) {
  TempDir home;
  const fs::path runs = home / "runs";
  // Holds time still so that the end time the sweep writes can be compared exactly with kNow.
  const PinnedClock clock(kNow);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t dead = static_cast<std::uint32_t>(reaped_pid());
  // Also given to the dead driver below: a well-formed start time must not save a record whose pid
  // no process holds.
  const std::string self_started = started(self);

  struct Case {
    const char* why;
    std::string dir;
    RunRecord record;
    bool reaped;
  };
  // The test's own pid plays the live driver, and with a 1970 start it plays a reused pid. Pids 0
  // and 4294967295 are special to kill(2): 0 means the caller's group, and the other becomes -1 as
  // a signed 32-bit pid, meaning every process one may signal, so a bare existence probe would
  // take both for alive. The last row has a dead driver but the id "..", which does not match its
  // directory, so it must stay untouched.
  const std::vector<Case> cases = {
      {"live driver with its start", "1000000000000001",
       running("1000000000000001", "2026-12-01T00:00:01+00:00")
           .pid(self)
           .pid_started(self_started)
           .build(),
       false},
      {"live driver, no start recorded", "1000000000000002",
       running("1000000000000002", "2026-12-01T00:00:02+00:00").pid(self).build(), false},
      {"dead driver", "1000000000000003",
       running("1000000000000003", "2026-12-01T00:00:03+00:00")
           .pid(dead)
           .pid_started(self_started)
           .build(),
       true},
      {"pid reused by another process", "1000000000000004",
       running("1000000000000004", "2026-12-01T00:00:04+00:00")
           .pid(self)
           .pid_started("Thu Jan  1 00:00:00 1970")
           .build(),
       true},
      {"no driver at all", "1000000000000005",
       running("1000000000000005", "2026-12-01T00:00:05+00:00").build(), true},
      {"pid 0", "1000000000000006",
       running("1000000000000006", "2026-12-01T00:00:06+00:00").pid(0).build(), true},
      {"pid 2^32-1", "1000000000000007",
       running("1000000000000007", "2026-12-01T00:00:07+00:00").pid(4294967295u).build(), true},
      {"finished run with a dead driver", "1000000000000008",
       RunRecordBuilder().id("1000000000000008").pid(dead).build(), false},
      {"record naming another directory", "1000000000000009",
       running("..", "2026-12-01T00:00:09+00:00").pid(dead).build(), false},
  };
  for (const Case& c : cases)
    put(runs, c.dir, c.record);
  // A record with nothing but a status must be passed over, neither reported nor rewritten, even
  // though it says running.
  write_text(runs / "100000000000000a" / "run.json", "{\"status\": \"running\"}");
  write_text(runs / "not-a-run" / "run.json", "{}");

  const std::vector<std::string> reaped = stale_run_sweep(runs);

  std::vector<std::string> expected_ids;
  // Rows are listed oldest first and the sweep answers newest first, so the walk goes backwards:
  // reaped rows 3 to 7 give the ids ending 7, 6, 5, 4, 3.
  for (auto c = cases.rbegin(); c != cases.rend(); ++c)
    if (c->reaped) expected_ids.push_back(c->dir);
  EXPECT_EQ(reaped, expected_ids);
  for (const Case& c : cases) {
    // Starting from the record as written means the comparison also catches a change to a field
    // the sweep should not touch.
    RunRecord expected = c.record;
    if (c.reaped) {
      expected.status = RunStatus::failed;
      expected.detail = "stale: the driving process is gone (crash or reboot mid-run)";
      expected.ended_at = kNow;
    }
    EXPECT_EQ(load_run_record(runs / c.dir), expected) << c.why;
  }
  EXPECT_EQ(testing::read_text(runs / "100000000000000a" / "run.json"),
            "{\"status\": \"running\"}");
  // Nothing is left to reap the second time.
  EXPECT_EQ(stale_run_sweep(runs), std::vector<std::string>());
}

TEST(StaleRunSweep, SignalsTheOrphanedChildOnlyWhenItsRecordedStartMatches) {
  TempDir home;
  const fs::path runs = home / "runs";
  const std::uint32_t dead = static_cast<std::uint32_t>(reaped_pid());
  process::Child leader = sleeper(true);
  process::Child member = sleeper(false); // shares this test's group
  const auto leader_pid = static_cast<std::uint32_t>(leader.pid());
  const auto member_pid = static_cast<std::uint32_t>(member.pid());

  struct Case {
    const char* why;
    std::optional<std::uint32_t> claude_pid;
    std::optional<std::string> claude_started;
    std::vector<std::pair<pid_t, int>> signals;
  };
  // Rows with a bad pid still carry the leader's real start time, so only the pid can be what
  // holds the signal back. 2147483648 is one past the largest signed 32-bit value and would turn
  // negative as a pid_t, addressing a group instead of a process.
  const std::vector<Case> cases = {
      {"a group leader with its start: the whole group",
       leader_pid,
       started(leader_pid),
       {{-static_cast<pid_t>(leader_pid), SIGKILL}}},
      {"a process in another's group: itself alone",
       member_pid,
       started(member_pid),
       {{static_cast<pid_t>(member_pid), SIGKILL}}},
      {"pid 0", 0u, started(leader_pid), {}},
      {"pid 2^32-1", 4294967295u, started(leader_pid), {}},
      {"a pid past the largest", 2147483648u, started(leader_pid), {}},
      {"another start time", leader_pid, "Thu Jan  1 00:00:00 1970", {}},
      {"no start time recorded", leader_pid, std::nullopt, {}},
      {"an empty start time", leader_pid, "", {}},
      {"no child at all", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    RunRecordBuilder b = running("2000000000000001", "2026-12-01T00:00:00+00:00");
    // The driver is dead in every row, so the run is reaped each time whether or not its child may
    // be signalled.
    b.pid(dead);
    if (c.claude_pid) b.claude_pid(*c.claude_pid);
    if (c.claude_started) b.claude_pid_started(*c.claude_started);
    put(runs, "2000000000000001", b.build());
    const RecordedSignals signals;
    EXPECT_EQ(stale_run_sweep(runs), std::vector<std::string>{"2000000000000001"}) << c.why;
    EXPECT_EQ(RecordedSignals::sent(), c.signals) << c.why;
  }
  // No exit status yet means still running, which shows that the SIGKILLs above were only
  // recorded.
  EXPECT_EQ(leader.try_wait(), std::nullopt);
  EXPECT_EQ(member.try_wait(), std::nullopt);
}

TEST(StaleRunSweep, AnOrphanedChildWithoutItsStartIsNamedAndLeftAlone) {
  TempDir home;
  const fs::path runs = home / "runs";
  process::Child child = sleeper(true);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto dead = static_cast<std::uint32_t>(reaped_pid());
  // An empty start time must be treated like a missing one. The warning depends on the child being
  // alive: the dead pid in the last row yields no log line.
  const struct {
    std::optional<std::string> started;
    std::uint32_t claude_pid;
    std::vector<std::string> log;
  } cases[] = {
      {std::nullopt,
       pid,
       {fmt::format("WARN run 4000000000000001: its assistant (pid {}) has no recorded start "
                    "time, so it cannot be identified — left alone",
                    pid)}},
      {"",
       pid,
       {fmt::format("WARN run 4000000000000001: its assistant (pid {}) has no recorded start "
                    "time, so it cannot be identified — left alone",
                    pid)}},
      // Gone: nothing to leave alone, nothing to say.
      {std::nullopt, dead, {}},
  };
  for (const auto& c : cases) {
    RunRecordBuilder b = running("4000000000000001", "2026-12-01T00:00:00+00:00");
    b.pid(dead).claude_pid(c.claude_pid);
    if (c.started) b.claude_pid_started(*c.started);
    put(runs, "4000000000000001", b.build());
    const RecordedSignals signals;
    const testing::LogCapture log("ovrin::run");
    EXPECT_EQ(stale_run_sweep(runs), std::vector<std::string>{"4000000000000001"});
    EXPECT_EQ(RecordedSignals::sent(), (std::vector<std::pair<pid_t, int>>{}));
    EXPECT_EQ(log.lines(), c.log);
  }
  EXPECT_EQ(child.try_wait(), std::nullopt);
}

TEST(StaleRunSweep, KillsTheOrphanedChildAndEverythingInItsGroup) {
  TempDir home;
  const fs::path runs = home / "runs";
  // The child leaves a grandchild behind that holds its standard output, so
  // the pipe reaches its end only once the whole group is gone.
  process::SpawnOptions options;
  // The shell puts one sleep in the background and then replaces itself with another, so the
  // spawned pid stays valid while a second process shares its group and its pipe.
  options.argv = {"/bin/sh", "-c", "sleep 300 & exec sleep 300"};
  options.cwd = "/";
  options.out = process::Stdio::Pipe;
  process::Child child = process::Child::spawn(options);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  put(runs, "3000000000000001",
      running("3000000000000001", "2026-12-01T00:00:00+00:00")
          .pid(static_cast<std::uint32_t>(reaped_pid()))
          .claude_pid(pid)
          .claude_pid_started(started(pid))
          .build());

  EXPECT_EQ(stale_run_sweep(runs), std::vector<std::string>{"3000000000000001"});
  // This proves only that the direct child died by SIGKILL; the end of file read below is what
  // proves the grandchild went too.
  EXPECT_EQ(child.wait().signal, SIGKILL);
  process::LineReader reader(child.stdout_fd());
  std::string line;
  // Generous, only so a failure cannot hang the suite.
  EXPECT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + std::chrono::minutes(2)),
            process::LineReader::Result::Eof);
}

TEST(StaleRunSweep, LiveRunsAreThoseWhoseDriverStillRunsWithItsStart) {
  process::Child other = sleeper();
  const auto pid = static_cast<std::uint32_t>(other.pid());
  const std::uint32_t dead = static_cast<std::uint32_t>(reaped_pid());
  struct Case {
    const char* why;
    RunRecord record;
    bool live;
  };
  // The id "a" and creation time "x" are mere fillers, since only status and driver should decide.
  // A missing start time is accepted on the pid alone, but a differing one is not, and the last
  // row shows that a living driver does not make a finished run live.
  const Case cases[] = {
      {"running, driver alive", running("a", "x").pid(pid).pid_started(started(pid)).build(), true},
      {"running, no start recorded", running("a", "x").pid(pid).build(), true},
      {"running, another start", running("a", "x").pid(pid).pid_started("nope").build(), false},
      {"running, driver dead", running("a", "x").pid(dead).build(), false},
      {"running, no driver", running("a", "x").build(), false},
      {"passed, driver alive", RunRecordBuilder().pid(pid).pid_started(started(pid)).build(),
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_live_run(c.record), c.live) << c.why;
}

} // namespace
} // namespace ovrin::workspace
