#include "base/error.hpp"
#include "base/semaphore.hpp"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <vector>

namespace ovrin {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, CountsSlotsTakenAndGivenBack) {
  Semaphore slots(2);
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_EQ(slots.available(), 0u);
  slots.release(3);
  EXPECT_EQ(slots.available(), 3u);
  {
    std::stop_source never;
    ASSERT_TRUE(slots.acquire(never.get_token()));
    SemaphoreSlot held(slots);
    EXPECT_EQ(slots.available(), 2u);
  }
  EXPECT_EQ(slots.available(), 3u);
}

TEST(Semaphore, CountsTo64Bits) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Semaphore slots(max - 1);
  slots.release();
  EXPECT_EQ(slots.available(), max);
  EXPECT_THROW(slots.release(), Error);
  EXPECT_EQ(slots.available(), max);
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_EQ(slots.available(), max - 1);
}

TEST(Semaphore, TryAcquireNeverFailsWhileASlotIsFree) {
  // Many threads at once: exactly as many succeed as there were slots.
  constexpr int slots_given = 37;
  Semaphore slots(slots_given);
  std::atomic<int> taken{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i)
          if (slots.try_acquire()) ++taken;
      });
  }
  EXPECT_EQ(taken.load(), slots_given);
  EXPECT_EQ(slots.available(), 0u);
}

TEST(Semaphore, AWaiterGetsTheSlotGivenBack) {
  Semaphore slots(0);
  std::stop_source never;
  std::atomic<bool> got{false};
  std::jthread waiter([&] { got = slots.acquire(never.get_token()); });
  slots.release();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(slots.available(), 0u);
}

TEST(Semaphore, AStoppedAcquireTakesNothing) {
  Semaphore slots(0);
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = slots.acquire(stop.get_token()) ? 1 : 0; });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // Requested before the call: still no wait, still nothing taken.
  EXPECT_FALSE(slots.acquire(stop.get_token()));
  slots.release();
  EXPECT_EQ(slots.available(), 1u);
}

} // namespace
} // namespace ovrin
