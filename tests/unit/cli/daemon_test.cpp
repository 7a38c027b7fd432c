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
