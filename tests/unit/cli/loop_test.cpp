// The `loop` command's arithmetic and its wait between passes.

#include "base/signals.hpp"
#include "cli/loop.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::cli {
namespace {

// Checks three pieces of the loop: the cap a pass gets, the wait between passes and the reload of
// operator.toml. The wait test sends a real SIGINT to its own process, so the signal thread has to
// be running before that.
TEST(LoopCommand, EachPassGetsWhatIsLeftOfTheRunLimit) {
  struct Case {
    // A max of 0 means no limit, so cap is empty. Otherwise cap is max less total, held at 0: 3
    // and 7 give 0, not a wrapped unsigned number.
    std::uint32_t max, total;
    std::optional<std::uint32_t> cap;
  };
  const Case cases[] = {
      {3, 0, 3}, {3, 2, 1}, {3, 3, 0}, {3, 7, 0}, {0, 0, std::nullopt}, {0, 9, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pass_cap(c.max, c.total), c.cap) << c.max << " " << c.total;
  EXPECT_EQ(least_pass_interval_secs, 60u);
}

TEST(LoopCommand, TheWaitEndsAtItsTimeOrAtTheSignal) {
  signals::start_signal_thread();
  const signals::Listener listener;
  // Has to come before the kill, since afterwards this listener reports interrupt.
  EXPECT_EQ(wait_next_pass(listener, 0), WaitEnd::timer);

  // A signal to this process, taken by the signal thread: the longest wait
  // ends at once, and so does every later one while the listener lives.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(wait_next_pass(listener, UINT64_MAX), WaitEnd::interrupt);
  EXPECT_EQ(wait_next_pass(listener, 3600), WaitEnd::interrupt);
}

TEST(LoopCommand, AReloadThatFailsKeepsTheRunningConfig) {
  testing::TempDir home;
  testing::write_text(home / "operator.toml", "[loop]\ninterval_secs = 120\n");
  auto running = std::make_shared<const workspace::Operator>(workspace::load_operator(home.path()));

  testing::write_text(home / "operator.toml", "[loop]\ninterval_secs = \"soon\"\n");
  const testing::LogCapture log("ovrin::loop");
  // Shared pointers compare by address, so an equal copy would fail.
  EXPECT_EQ(reload_operator(home.path(), running), running);
  ASSERT_EQ(log.lines().size(), 1u);
  // With position 0, rfind matches at the start alone, leaving the parser's own wording open.
  EXPECT_EQ(log.lines()[0].rfind("WARN operator.toml reload failed, keeping the running config: "
                                 "parsing " +
                                     (home / "operator.toml").string() + ": ",
                                 0),
            0u)
      << log.lines()[0];

  testing::write_text(home / "operator.toml", "[loop]\ninterval_secs = 30\n");
  const auto reloaded = reload_operator(home.path(), running);
  EXPECT_EQ(reloaded->loop.interval_secs, 30u);
  EXPECT_EQ(running->loop.interval_secs, 120u);
}

} // namespace
} // namespace ovrin::cli
