// `ovrin daemon`, `daemon --once` and `daemon --stop`: the lock that keeps one
// daemon per home, the ticks, and stopping it from another shell.

#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"
#include "workspace/daemon_state.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// A home with the starter configuration and one repository stanza.
void set_up_daemon_home(const Scratch& s) {
  // `--init` has to come first, because the stanza is appended to the file it writes. With `loop =
  // false` the repository is counted but its loop stays off.
  EXPECT_EQ(s.ovrin({"daemon", "--init"}).status, 0);
  const fs::path config = s.home() / "operator.toml";
  write_text(config, read_text(config) + "\n[repos.d]\nloop = false\n");
}

TEST(Daemon, OnceTicksAndStampsTheDay) {
  Scratch s;
  set_up_daemon_home(s);
  // NO_COLOR keeps escape sequences out of the log, so its lines can be matched as plain text.
  const CommandResult r = s.ovrin({"daemon", "--once"}, "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The interval is the starter file's own value, and the one repository is the stanza added by
  // the setup.
  EXPECT_NE(r.out.find("INFO ovrin::daemon: daemon up: tick every 600s, 1 repo(s), loop off\n"),
            std::string::npos)
      << r.out;
  const std::string state = read_text(s.home() / "daemon-state.json");
  // Only the review day is stamped by this tick; the triage day stays empty. The match ends at
  // `20`, the century, so the test does not depend on today's date.
  EXPECT_EQ(state.rfind("{\n  \"last_triage_day\": \"\",\n  \"last_review_day\": \"20", 0), 0u)
      << state;
  EXPECT_NE(state.back(), '\n');
  // The lock goes with the daemon that held it.
  EXPECT_FALSE(fs::exists(s.home() / "daemon.lock"));
}

TEST(Daemon, ABrokenConfigurationAtStartIsAnError) {
  Scratch s;
  // At start there is no earlier configuration to fall back on, so the daemon exits with an error;
  // at reload it would keep the running one.
  s.write_operator("[loop\n");
  const CommandResult r = s.ovrin({"daemon", "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parsing "), std::string::npos) << r.err;
}

TEST(DaemonStop, WithNoDaemonRemovesOnlyAStaleLock) {
  Scratch s;
  fs::create_directories(s.home());
  const fs::path lock = s.home() / "daemon.lock";
  // With no lock file there is nothing to remove, and that still counts as success.
  CommandResult r = s.ovrin({"daemon", "--stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no daemon running\n");
  // None of these names a daemon. To kill(), 0 means the caller's own process group and -1 every
  // process it may signal, and 4294967295 turns into -1 when narrowed to 32 bits. The last two
  // hold no number at all.
  for (const std::string_view stale : {"0\n", "-1\n", "4294967295\n", "abc\n", ""}) {
    write_text(lock, std::string(stale));
    // Even with `--force`, such a lock is only deleted and reported as stale.
    r = s.ovrin({"daemon", "--stop", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("no daemon running (removed the stale {})\n", lock.string()))
        << stale;
    EXPECT_FALSE(fs::exists(lock));
  }
}

TEST(DaemonStop, ARunningDaemonStopsBetweenTicksAndASecondIsRefused) {
  Scratch s;
  set_up_daemon_home(s);
  // The loop waits for both the log line and the state file, so the first tick has got as far as
  // saving its state before the script goes on. The second daemon is tried while the first still
  // holds the lock, and `wait` then collects the first one's exit status.
  const CommandResult r = s.shell(R"SH(
    "$OVRIN" daemon >d.out 2>&1 &
    daemon=$!
    until grep -q "daemon up" d.out 2>/dev/null && [ -e "$OVRIN_HOME/daemon-state.json" ]; do
      sleep 0.05
    done
    "$OVRIN" daemon --once >second.out 2>&1
    echo "second: $?"
    cat second.out
    "$OVRIN" daemon --stop
    wait "$daemon"
    echo "daemon: $?"
    cat d.out
  )SH",
                                  {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The text searched for is 22 characters long, so the pid starts at `at + 22` and runs to the
  // closing parenthesis. If the message is absent the result is empty, and the next assertion
  // stops the test.
  const std::string pid_text = [&] {
    const std::size_t at = r.out.find("asked the daemon (pid ");
    return at == std::string::npos ? std::string()
                                   : r.out.substr(at + 22, r.out.find(')', at) - at - 22);
  }();
  ASSERT_FALSE(pid_text.empty()) << r.out;
  // The refusal must name the same pid that `--stop` later signals.
  EXPECT_NE(
      r.out.find(fmt::format("second: 1\nerror: a daemon is already running (pid {})\n", pid_text)),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("asked the daemon (pid {}) to stop\n", pid_text)),
            std::string::npos);
  // `--stop` reports success before the script reaches `wait`, and the daemon itself ends with
  // status 0 although a signal stopped it.
  EXPECT_NE(r.out.find("daemon stopped\ndaemon: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("INFO ovrin::daemon: daemon stopping (SIGTERM)\n"), std::string::npos)
      << r.out;
  // One tick only: the stop came during the wait.
  EXPECT_EQ(r.out.find("daemon up"), r.out.rfind("daemon up"));
}

// A lock holding the pid alone, as one written by hand or by an older
// version: the daemon is still stopped once it is known to run ovrin, by its
// executable even after that file was replaced under it (an upgrade in
// place), or by the name it was started as.
TEST(DaemonStop, StopsADaemonItIdentifiesWithoutARecordedStart) {
  Scratch s;
  set_up_daemon_home(s);
  // `stop_with` waits until the daemon is up, then rewrites the lock with only the pid from its
  // first line. The second call puts a plus sign before that pid. Renaming a new copy over
  // bin/ovrin leaves the running process on the old, now unlinked file. `exec -a` changes the name
  // the daemon was started as, and because `exec` replaces bash, `$!` is still the daemon's pid.
  const CommandResult r = s.shell(R"SH(
    mkdir bin
    cp "$OVRIN" bin/ovrin
    stop_with() {  # <how the lock names the pid> <stopper> <daemon command...>
      form=$1 stopper=$2; shift 2
      "$@" >d.out 2>&1 &
      daemon=$!
      until [ -s "$OVRIN_HOME/daemon.lock" ] && grep -q "daemon up" d.out; do sleep 0.05; done
      pid=$(head -n 1 "$OVRIN_HOME/daemon.lock")
      printf "$form" "$pid" >"$OVRIN_HOME/daemon.lock"
      [ "$upgrade" = yes ] && cp "$OVRIN" bin/ovrin.new && mv bin/ovrin.new bin/ovrin
      # Never left behind: a daemon the stop misses is this script's own
      # child, ended by this watchdog (its pid stays ours until it is waited).
      (sleep 60 && kill "$daemon") >/dev/null 2>&1 & watchdog=$!
      "$stopper" daemon --stop
      wait "$daemon"
      echo "exit: $?"
      kill "$watchdog" 2>/dev/null
      [ "$pid" = "$daemon" ] || echo "the lock named $pid, not $daemon"
    }
    upgrade=no stop_with '%s\n' "$OVRIN" "$OVRIN" daemon
    # Started under another name, from a file replaced while it runs: only
    # its executable tells it apart.
    upgrade=yes stop_with '+%s\n' bin/ovrin bash -c 'exec -a odaemon bin/ovrin daemon'
  )SH");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::size_t stopped = 0;
  // Counts the matches, stepping one past each so the search moves on. Both calls of `stop_with`
  // must give one.
  for (std::size_t at = 0; (at = r.out.find("daemon stopped\nexit: 0\n", at)) != std::string::npos;
       ++at)
    ++stopped;
  EXPECT_EQ(stopped, 2u) << r.out;
  EXPECT_FALSE(fs::exists(s.home() / "daemon.lock"));
}

// The text between "(pid " and ")" after `prefix` in `out`; empty when absent.
std::string pid_after(const std::string& out, const std::string& prefix) {
  const std::size_t at = out.find(prefix + "(pid ");
  if (at == std::string::npos) return {};
  // The 5 is the length of `(pid ` with its space, so `from` points at the first digit.
  const std::size_t from = at + prefix.size() + 5;
  return out.substr(from, out.find(')', from) - from);
}

TEST(Daemon, TwoStartedAtOnceLeaveExactlyOne) {
  Scratch s;
  set_up_daemon_home(s);
  // `wait -n -p` returns when the first of the two exits and stores its pid in `loser`. The winner
  // keeps running until `--stop`, so the first to exit should be the one that was refused.
  const CommandResult r = s.shell(R"SH(
    "$OVRIN" daemon >a.out 2>&1 & a=$!
    "$OVRIN" daemon >b.out 2>&1 & b=$!
    wait -n -p loser "$a" "$b"
    echo "loser exit: $?"
    if [ "$loser" = "$a" ]; then winner=$b; cat a.out; else winner=$a; cat b.out; fi
    echo "winner: $winner"
    "$OVRIN" daemon --stop
    wait "$winner"
    echo "winner exit: $?"
  )SH",
                                  {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::size_t at = r.out.find("winner: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The shell's own idea of the winner's pid; 8 is the length of `winner: `.
  const std::string winner = r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
  // The refusal has to carry the winner's pid even though both started together, so the loser must
  // not report a lock whose pid is not yet written.
  EXPECT_NE(r.out.find(fmt::format("loser exit: 1\nerror: a daemon is already running (pid {})\n",
                                   winner)),
            std::string::npos)
      << r.out;
  // The stop must reach that same process.
  EXPECT_EQ(pid_after(r.out, "asked the daemon "), winner) << r.out;
  EXPECT_NE(r.out.find("winner exit: 0"), std::string::npos) << r.out;
}

// Waits out the daemon's shortest interval (a minute) once, so it is slow.
TEST(Daemon, ABrokenConfigurationAtReloadKeepsTheRunningOne) {
  Scratch s;
  set_up_daemon_home(s);
  const fs::path config = s.home() / "operator.toml";
  std::string text = read_text(config);
  // The starter's `interval_secs = 600` is 19 characters long. If the starter file no longer held
  // that text, `replace` would throw and the test would fail here.
  text.replace(text.find("interval_secs = 600"), 19, "interval_secs = 1");
  write_text(config, text);
  // The file is broken only after `daemon up`, since a broken file at start would end the daemon.
  // The wait is capped at 1800 steps of 0.1 s, 180 s or three intervals, so a missing message
  // leads to a failed check below instead of a hang.
  const CommandResult r = s.shell(R"SH(
    "$OVRIN" daemon >d.out 2>&1 & daemon=$!
    until grep -q "daemon up" d.out 2>/dev/null; do sleep 0.05; done
    echo "[loop" >"$OVRIN_HOME/operator.toml"
    for _ in $(seq 1800); do
      grep -q "reload failed" d.out && break
      sleep 0.1
    done
    "$OVRIN" daemon --stop >/dev/null
    wait "$daemon"
    echo "daemon: $?"
    cat d.out
  )SH",
                                  {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("daemon: 0\n"), std::string::npos) << r.out;
  // One second is configured; the daemon waits a minute, and says so.
  EXPECT_NE(r.out.find("INFO ovrin::daemon: daemon up: tick every 60s, 1 repo(s), loop off\n"),
            std::string::npos)
      << r.out;
  // The match stops after `parsing `, leaving out the parser's details.
  EXPECT_NE(r.out.find("WARN ovrin::loop: operator.toml reload failed, keeping the running "
                       "config: parsing "),
            std::string::npos)
      << r.out;
  // Shows the daemon outlived the failed reload and was ended only by the stop.
  EXPECT_NE(r.out.find("daemon stopping (SIGTERM)"), std::string::npos) << r.out;
}

TEST(Daemon, ATickKeepsARunWhoseCheckoutHoldsUnlandedCommitsAndLogsIt) {
  Scratch s;
  set_up_daemon_home(s);
  const fs::path person = s.dir() / "src" / "app";
  init_repo(person);
  // The run checkouts made below start from this commit, so at first they hold nothing that `app`
  // lacks.
  commit_file(person, "src/app.txt", "app\n", "first");
  ASSERT_EQ(s.ovrin({"add", "app", "--path", person.string()}).status, 0);
  // Five newer finished runs the tick leaves whole, then two older ones with
  // a work checkout each: one holds the assistant's commit, one nothing new.
  for (int n = 1; n <= 7; ++n) {
    // Ids are padded to 16 hex digits, so n = 6 gives 0000000000000006, the name expected in the
    // log.
    const std::string id = fmt::format("{:016x}", n);
    // The day is 10 - n, so a higher number is an older run: n = 1 is the 9th, n = 7 the 3rd. Runs
    // 6 and 7 are therefore the two beyond the newest five. The doubled braces are literal braces
    // to fmt.
    write_text(s.home() / "runs" / id / "run.json",
               fmt::format(R"({{"id": "{}", "repo": "app", "mode": "prompt", "prompt": "p",
 "gate": "true", "branch": "ovrin", "model": "sonnet", "status": "failed",
 "created_at": "2026-12-{:02}T00:00:00+00:00"}})",
                           id, 10 - n));
    if (n >= 6) make_run_checkout(person, s.home() / "runs" / id / "app");
  }
  // This commit exists only in the checkout of run 6, on no branch of `app`, so deleting that
  // checkout would lose it.
  commit_file(s.home() / "runs" / fmt::format("{:016x}", 6) / "app", "work.txt", "work\n");

  const CommandResult r = s.ovrin({"daemon", "--once"}, "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("WARN ovrin::daemon: kept runs/0000000000000006: 1 commit that reached no "
                       "branch of app\n"),
            std::string::npos)
      << r.out;
  // Run 7 is the one removed and run 6 the one kept; the five newer runs are in neither count.
  EXPECT_NE(r.out.find("INFO ovrin::daemon: gc: removed 1 old run dir(s), kept 1 whole for their "
                       "work\n"),
            std::string::npos)
      << r.out;
  // The committed file must still be there, not just the run's directory.
  EXPECT_TRUE(fs::exists(s.home() / "runs" / "0000000000000006" / "app" / "work.txt"));
  EXPECT_FALSE(fs::exists(s.home() / "runs" / "0000000000000007" / "app"));
}

} // namespace
} // namespace ovrin::testing
