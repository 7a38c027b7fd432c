#include "base/load.hpp"
#include "base/time.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace ovrin {
namespace {

TEST(Load, PerCpu) {
  struct Case {
    int read;
    double load;
    std::size_t cpus;
    double expected;
  };
  const Case cases[] = {
      {3, 3.0, 4, 0.75}, {1, 2.0, 1, 2.0}, {3, 2.0, 0, 2.0}, {0, 9.0, 4, 0.0}, {-1, 9.0, 4, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(load::per_cpu(c.read, c.load, c.cpus), c.expected) << c.read << c.cpus;
  EXPECT_GE(load::available_cpus(), 1u);
  EXPECT_GE(load::load_per_cpu(), 0.0);
}

TEST(Load, WorkerThreadsFollowTheProcessorsThisProcessMayRunOn) {
  struct Case {
    std::size_t cpus;
    std::size_t hardware;
    std::size_t most;
    std::size_t expected;
  };
  const Case cases[] = {
      {2, 8, 4, 2}, // pinned to two of eight processors: two, not eight
      {8, 8, 4, 4}, // no more than asked for
      {1, 8, 4, 1}, // one: the caller's thread alone
      {0, 3, 4, 3}, // the affinity unknown: the machine's count
      {0, 0, 4, 1}, // nothing known: one all the same
      {6, 8, 0, 1}, // asked for none: one all the same
  };
  for (const Case& c : cases)
    EXPECT_EQ(load::worker_threads(c.cpus, c.hardware, c.most), c.expected)
        << c.cpus << " " << c.hardware << " " << c.most;
  EXPECT_GE(load::worker_threads(4), 1u);
  EXPECT_LE(load::worker_threads(4), 4u);
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point from = Steady::now();
  EXPECT_EQ(time::deadline_after(from, 60), from + std::chrono::seconds(60));
  EXPECT_EQ(time::deadline_after(from, 0), from);
  for (const std::uint64_t huge : {std::uint64_t{10'000'000'000}, UINT64_MAX})
    EXPECT_EQ(time::deadline_after(from, huge), Steady::time_point::max()) << huge;
}

} // namespace
} // namespace ovrin
