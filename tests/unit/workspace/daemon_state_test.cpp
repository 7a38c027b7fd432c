/*
 * Exercises what a daemon keeps in its home directory: the lock that names the running process,
 * and the JSON state with its last-run days. Lock tests put text in the lock file, by hand or
 * through take_daemon_lock, and check which owner is read back. State tests first render and parse
 * in memory, then save and load on disk. Tests that touch the disk make their own TempDir, so no
 * lock or state passes from one to another.
 */
#include "base/error.hpp"
#include "base/lock_file.hpp"
#include "support/reaped_pid.hpp"
#include "support/temp_dir.hpp"
#include "workspace/daemon_state.hpp"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(ReadDaemonPid, NamesOnlyALiveDaemonAndChangesNothing) {
  TempDir home;
  EXPECT_EQ(read_daemon_pid(home.path()), std::nullopt);

  const LockOwner self = this_lock_owner();
  // To kill(), 0 and -1 mean a process group and every process, and 2147483648 is one past the
  // largest 32-bit pid, so none of them may come back as a daemon's pid.
  const struct {
    std::string text;
    std::optional<long long> pid;
  } cases[] = {
      {render_lock_owner(self), ::getpid()},
      // A lock holding the pid alone, as the former daemon wrote it.
      {fmt::format("{}\n", ::getpid()), ::getpid()},
      // This pid, but another process's start: the pid was reused.
      {fmt::format("{}\nMon Jan  1 00:00:00 2001\n", ::getpid()), std::nullopt},
      {fmt::format("{}\n", testing::reaped_pid()), std::nullopt},
      {"0\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"2147483648\n", std::nullopt},
      {"", std::nullopt},
      {"daemon\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(daemon_lock_path(home.path()), c.text);
    EXPECT_EQ(read_daemon_pid(home.path()), c.pid) << c.text;
    // Reading must leave even a stale lock as it was; replacing one is left to take_daemon_lock.
    EXPECT_EQ(testing::read_text(daemon_lock_path(home.path())), c.text);
  }
}

TEST(ReadDaemonPid, AnExitedDaemonNotYetReapedIsNotRunning) {
  TempDir home;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors, so the child does not remove the TempDir it shares with the parent,
  // nor run on into the rest of the test.
  if (child == 0) ::_exit(0);
  // Left unreaped: the child stays a zombie until the waitpid below.
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping. The pid still exists at this point, so a bare
  // existence check would take the dead child for a running daemon.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  write_text(daemon_lock_path(home.path()), fmt::format("{}\n", child));
  EXPECT_EQ(read_daemon_pid(home.path()), std::nullopt);
  ::waitpid(child, nullptr, 0);
}

TEST(TakeDaemonLock, RefusesALiveDaemonAndTakesOverAStaleLock) {
  TempDir home;
  const auto lock_path = daemon_lock_path(home.path());
  for (const std::string& stale : {std::string("0\n"), std::string("abc"), std::string(""),
                                   fmt::format("{}\n", testing::reaped_pid())}) {
    write_text(lock_path, stale);
    {
      // The lock lives until the inner scope closes. It has to outlast the second attempt below,
      // and be gone before the next round writes its stale text and takes the lock again.
      LockFile lock = take_daemon_lock(home.path());
      EXPECT_EQ(parse_lock_owner(testing::read_text(lock_path)), this_lock_owner()) << stale;
      // A second daemon of the same home is refused while the first holds it.
      try {
        // Both attempts come from this one process, so the refusal has to work within a process
        // too, and the pid it names is our own.
        take_daemon_lock(home.path());
        ADD_FAILURE() << "a second lock was granted";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), fmt::format("a daemon is already running (pid {})", ::getpid()));
      }
    }
  }
}

TEST(DaemonState, ReadsKnownKeysAndTurnsAnythingAmissIntoTheEmptyState) {
  DaemonState full;
  full.last_triage_day = "2026-03-01";
  full.last_review_day = "2026-03-02";
  full.last_review_debt_day = "2026-03-03";
  full.last_review_debt_repos = {"a", "b"};
  full.last_pathological_day = "2026-03-04";
  full.last_stale_day = "2026-03-05";
  DaemonState scout;
  scout.last_triage_day = "2026-01-09";
  // `last_scout_day` is read as another name for `last_triage_day`; giving both counts as a
  // duplicate and empties the state, though each value alone is good. Unknown keys such as `extra`
  // are ignored.
  const struct {
    std::string text;
    DaemonState state;
  } cases[] = {
      {render_daemon_state(full), full},
      {R"({"last_stale_day": "2026-03-05", "last_pathological_day": "2026-03-04",
           "last_review_debt_repos": ["a", "b"], "last_review_debt_day": "2026-03-03",
           "last_review_day": "2026-03-02", "last_triage_day": "2026-03-01", "extra": 7})",
       full},
      {R"({"last_scout_day": "2026-01-09"})", scout},
      {"{}", {}},
      {R"({"last_triage_day": "2026-01-09", "last_scout_day": "2026-01-09"})", {}},
      {R"({"last_review_day": "x", "last_review_day": "y"})", {}},
      {R"({"last_review_day": 5})", {}},
      {R"({"last_review_debt_repos": "a"})", {}},
      {R"({"last_review_debt_repos": [1]})", {}},
      {R"({"last_review_day": "2026-)", {}},
      {"[]", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_daemon_state(c.text), c.state) << c.text;
}

TEST(DaemonState, WritesTheSixKeysInOrderWithoutAFinalNewline) {
  DaemonState state;
  state.last_review_day = "2026-03-02";
  EXPECT_EQ(render_daemon_state(state), R"({
  "last_triage_day": "",
  "last_review_day": "2026-03-02",
  "last_review_debt_day": "",
  "last_review_debt_repos": [],
  "last_pathological_day": "",
  "last_stale_day": ""
})");
  // An empty list stays on one line, as above; a filled one puts each entry on its own line.
  state.last_review_debt_repos = {"a"};
  EXPECT_NE(render_daemon_state(state).find("\"last_review_debt_repos\": [\n    \"a\"\n  ],"),
            std::string::npos);
}

TEST(DaemonState, SavesByRenameAndSurvivesADirectoryInItsPlace) {
  TempDir home;
  EXPECT_EQ(load_daemon_state(home.path()), DaemonState{});
  DaemonState state;
  state.last_stale_day = "2026-03-05";
  EXPECT_TRUE(save_daemon_state(home.path(), state));
  EXPECT_EQ(load_daemon_state(home.path()), state);

  TempDir other;
  // A directory at the state path can be neither read as a file nor replaced by renaming a file
  // over it. Loading then falls back to the empty state, and saving returns false instead of
  // throwing.
  std::filesystem::create_directory(daemon_state_path(other.path()));
  EXPECT_EQ(load_daemon_state(other.path()), DaemonState{});
  EXPECT_FALSE(save_daemon_state(other.path(), state));
}

} // namespace
} // namespace ovrin::workspace
