#include "base/lock_file.hpp"
#include "support/reaped_pid.hpp"
#include "support/temp_dir.hpp"
#include "workspace/daemon_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(ReadDaemonPid, NamesOnlyALiveDaemonAndChangesNothing) {
  TempDir home;
  EXPECT_EQ(read_daemon_pid(home.path()), std::nullopt);

  const LockOwner self = this_lock_owner();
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
    EXPECT_EQ(testing::read_text(daemon_lock_path(home.path())), c.text);
  }
}

} // namespace
} // namespace ovrin::workspace
