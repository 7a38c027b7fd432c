#include "workspace/run_id.hpp"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace ovrin::workspace {
namespace {

TEST(RunId, SixteenLowerCaseHexDigitsAndNothingElse) {
  const struct {
    const char* text;
    bool id;
  } cases[] = {
      {"0123456789abcdef", true},
      {"0000000000000000", true},
      {"0123456789ABCDEF", false},
      {"0123456789abcde", false},
      {"0123456789abcdef0", false},
      {"0123456789abcdeg", false},
      {"", false},
      {" 123456789abcdef", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_run_id(c.text), c.id) << c.text;
  }
}

// Ids made at once on many threads never repeat; mixing a counter into the
// clock by XOR instead does repeat within this many.
TEST(RunId, FreshIdsAreWellFormedAndNeverRepeat) {
  constexpr int threads = 8, each = 10000;
  std::vector<std::vector<std::string>> made(threads);
  {
    std::vector<std::jthread> makers;
    for (auto& ids : made)
      makers.emplace_back([&ids] {
        for (int i = 0; i < each; ++i)
          ids.push_back(new_run_id());
      });
  }
  std::set<std::string> unique;
  for (const auto& ids : made)
    for (const std::string& id : ids) {
      EXPECT_TRUE(is_run_id(id)) << id;
      unique.insert(id);
    }
  EXPECT_EQ(unique.size(), std::size_t{threads * each});
}

} // namespace
} // namespace ovrin::workspace
