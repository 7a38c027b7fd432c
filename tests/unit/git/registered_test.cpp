#include "git/registered.hpp"
#include "support/git_fixture.hpp"
#include "support/registered_branches.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using Fixture = testing::RegisteredBranches;

TEST(RegisteredRepo, BranchAwaitsMerge) {
  Fixture f;
  EXPECT_FALSE(branch_awaits_merge(f.ws, "r", ""));
  EXPECT_FALSE(branch_awaits_merge(f.ws, "unregistered", "unmerged"));
  EXPECT_FALSE(branch_awaits_merge(f.ws, "r", "no-such-branch"));
  EXPECT_FALSE(branch_awaits_merge(f.ws, "r", "merged"));
  EXPECT_TRUE(branch_awaits_merge(f.ws, "r", "unmerged"));
  // A default branch that does not resolve holds every branch (a fresh
  // repository: the default branch is remembered per checkout).
  Fixture g;
  testing::git(g.dir / "r", {"config", "ovrin.defaultBranch", "gone"});
  EXPECT_TRUE(branch_awaits_merge(g.ws, "r", "merged"));
}

} // namespace
} // namespace ovrin::git
