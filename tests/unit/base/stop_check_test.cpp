#include "base/signals.hpp"
#include "base/stop_check.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace ovrin::stop_check {
namespace {

// What `requested()` says on a thread of its own.
bool requested_elsewhere() {
  signals::start_signal_thread();
  bool seen = false;
  std::thread([&] { seen = requested(); }).join();
  return seen;
}

TEST(StopCheck, AThreadsCheckStaysWithItAndAProcessWideOneReachesEveryThread) {
  EXPECT_FALSE(requested());
  std::atomic<bool> cancel_flag{false};
  std::atomic<bool> signal_heard{false};
  {
    const Scope run([&] { return cancel_flag.load(); });
    const Scope loop([&] { return signal_heard.load(); }, Reach::every_thread);
    EXPECT_FALSE(requested());

    cancel_flag = true;
    EXPECT_TRUE(requested());
    // Another run's thread is not asked to stop by this run's flag.
    EXPECT_FALSE(requested_elsewhere());

    cancel_flag = false;
    signal_heard = true;
    EXPECT_TRUE(requested());
    EXPECT_TRUE(requested_elsewhere());
  }
  // Both scopes ended: nothing is asked any more.
  EXPECT_FALSE(requested());
  EXPECT_FALSE(requested_elsewhere());
}

TEST(StopCheck, ScopesNestAndEndInAnyOrder) {
  std::optional<Scope> outer(std::in_place, [] { return false; });
  std::optional<Scope> inner(std::in_place, [] { return true; });
  EXPECT_TRUE(requested());
  outer.reset();
  EXPECT_TRUE(requested());
  inner.reset();
  EXPECT_FALSE(requested());
}

} // namespace
} // namespace ovrin::stop_check
