/*
 * Holds TaskSet to handing jobs back through wait_next as they end, not as they were started, with
 * a thrown exception kept as an outcome, and to finishing its jobs before it is destroyed. A
 * promise keeps one job waiting, which fixes the order without sleeping.
 */
#include "base/error.hpp"
#include "base/task_set.hpp"

#include <future>
#include <gtest/gtest.h>
#include <stdexcept>

namespace ovrin {
namespace {

TEST(TaskSet, HandsBackEachJobInTheOrderTheyEnd) {
  TaskSet<int> set;
  EXPECT_FALSE(set.wait_next());
  std::promise<void> first_may_end;
  std::shared_future<void> gate = first_may_end.get_future().share();
  const std::size_t slow = set.start([gate] {
    gate.wait();
    return 1;
  });
  const std::size_t quick = set.start([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(set.size(), 2u);

  // The gate is still shut, so only the throwing job can have ended.
  auto ended = set.wait_next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->id, quick);
  const auto* failure = std::get_if<std::exception_ptr>(&ended->outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_THROW(std::rethrow_exception(*failure), std::runtime_error);

  first_may_end.set_value();
  ended = set.wait_next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->id, slow);
  EXPECT_EQ(std::get<int>(ended->outcome), 1);
  EXPECT_FALSE(set.wait_next());
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, JoinsJobsNobodyWaitedFor) {
  std::atomic<int> finished{0};
  {
    TaskSet<int> set;
    for (int i = 0; i < 4; ++i)
      set.start([&] { return ++finished; });
  }
  EXPECT_EQ(finished.load(), 4);
}

} // namespace
} // namespace ovrin
