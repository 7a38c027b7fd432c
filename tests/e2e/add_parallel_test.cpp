// `ovrin add` run many times at once: every add that reports success is in
// the registry afterwards.

#include "support/ovrin_runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

TEST(AddInParallel, EveryReportedAddIsRegistered) {
  Scratch s;
  const auto r = s.shell(R"(
    for i in 0 1 2 3 4 5 6 7 8 9; do
      "$OVRIN" add "r$i" --path "$SCRATCH/r$i" >"$SCRATCH/out$i" 2>&1 &
    done
    wait
    for i in 0 1 2 3 4 5 6 7 8 9; do head -c 9 "$SCRATCH/out$i"; echo; done
  )");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected_reports;
  std::string expected_listing;
  for (int i = 0; i < 10; ++i) {
    expected_reports += fmt::format("added r{} \n", i);
    expected_listing += fmt::format("r{}  (no remote)\n", i);
  }
  EXPECT_EQ(r.out, expected_reports);
  const auto list = s.ovrin({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, expected_listing);
  // The lock that kept them apart is gone with the last of them.
  EXPECT_FALSE(std::filesystem::exists(s.home() / "repos.toml.lock"));
}

} // namespace
} // namespace ovrin::testing
