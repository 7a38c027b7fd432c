#include "base/error.hpp"
#include "base/lock_file.hpp"
#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "cli/daemon.hpp"
#include "support/temp_dir.hpp"
#include "workspace/daemon_state.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace ovrin::cli {
namespace {

using testing::TempDir;

// A daemon stuck in a tick: a process of this test's own that ignores
// SIGTERM, named by the lock with its start time.
struct StuckDaemon {
  TempDir home;
  process::Child child;
  StuckDaemon()
      : child(process::Child::spawn([&] {
          process::SpawnOptions options;
          options.argv = {"/bin/sh", "-c",
                          "trap '' TERM; : > \"$0/ready\"; while :; do sleep 0.05; done",
                          home.path().string()};
          options.cwd = "/";
          return options;
        }())) {
    while (!std::filesystem::exists(home.path() / "ready"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    testing::write_text(workspace::daemon_lock_path(home.path()),
                        render_lock_owner({child.pid(), process::start_time(child.pid())}));
  }
};

TEST(StopDaemon, ReportsADaemonThatOutlivesThePatienceAndKillsItWhenForced) {
  StuckDaemon d;
  const long long pid = d.child.pid();
  const auto lock = workspace::daemon_lock_path(d.home.path());

  ::testing::internal::CaptureStdout();
  stop_daemon(d.home.path(), false, std::chrono::seconds(1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            fmt::format("asked the daemon (pid {0}) to stop\n"
                        "waiting for the tick in flight to finish…\n"
                        "pid {0} is still up after 1s: a tick (an inline run, most likely) has "
                        "to finish first.\nIt exits on its own when that lands — or `ovrin "
                        "daemon --stop --force` to kill it now.\n",
                        pid));
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_FALSE(d.child.try_wait());

  ::testing::internal::CaptureStdout();
  stop_daemon(d.home.path(), true, std::chrono::seconds(1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            fmt::format("asked the daemon (pid {0}) to stop\n"
                        "waiting for the tick in flight to finish…\n"
                        "killed the daemon (pid {0}) — anything the run in flight had not "
                        "committed is lost\n",
                        pid));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(d.child.wait().signal, SIGKILL);
}

// A lock holding a pid alone (written by hand, or by a version that kept no
// start time) names whoever has that pid now: a process that is not ovrin
// is never signalled, and the lock stays for the person to judge.
TEST(StopDaemon, LeavesALiveOwnerItCannotIdentifyAlone) {
  TempDir home;
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  process::Child stranger = process::Child::spawn(options);
  const long long pid = stranger.pid();
  const auto lock = workspace::daemon_lock_path(home.path());
  for (const std::string& text :
       {fmt::format("{}\n", pid), fmt::format("+{}\n", pid), fmt::format(" {} \n\n", pid)}) {
    testing::write_text(lock, text);
    ::testing::internal::CaptureStdout();
    try {
      stop_daemon(home.path(), true, std::chrono::seconds(1));
      ADD_FAILURE() << "no error for " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                fmt::format("cannot identify the owner of {}: pid {} is not an ovrin process "
                            "that can be told apart — nothing was signalled; remove that file "
                            "yourself if no daemon runs",
                            lock.string(), pid));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << text;
    EXPECT_EQ(testing::read_text(lock), text);
    EXPECT_FALSE(stranger.try_wait()) << text;
  }
}

TEST(KillPid, NamesTheSignalAndPidWhenKillFails) {
  // A signal `kill` does not know: it refuses before signalling anything.
  const long long self = ::getpid();
  try {
    kill_pid(self, "NOSUCHSIGNAL");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), fmt::format("kill -NOSUCHSIGNAL {} failed", self));
  }
}

} // namespace
} // namespace ovrin::cli
