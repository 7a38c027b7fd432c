#include "git/registered.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;

// A registered repository `r` whose `main` has one commit, a branch `merged`
// already on it, a branch `unmerged` with one more commit, and nothing else.
struct Fixture {
  TempDir dir;
  workspace::Workspace ws;
  Fixture() {
    const auto repo = dir / "r";
    testing::init_repo(repo);
    commit_file(repo, "a.txt", "a");
    git(repo, {"branch", "merged"});
    git(repo, {"checkout", "-q", "-b", "unmerged"});
    commit_file(repo, "b.txt", "b");
    git(repo, {"checkout", "-q", "main"});
    ws.home = dir / "h";
    ws.registry = {dir.path().string(), {{"r", {}}}};
  }
};

TEST(RegisteredRepo, BranchAwaitsMerge) {
  Fixture f;
  EXPECT_FALSE(branch_awaits_merge(f.ws, "r", ""));
  EXPECT_FALSE(branch_awaits_merge(f.ws, "unregistered", "unmerged"));
  EXPECT_FALSE(branch_awaits_merge(f.ws, "r", "no-such-branch"));
  EXPECT_FALSE(branch_awaits_merge(f.ws, "r", "merged"));
  EXPECT_TRUE(branch_awaits_merge(f.ws, "r", "unmerged"));
  // A default branch that does not resolve holds every branch.
  testing::git(f.dir / "r", {"config", "ovrin.defaultBranch", "gone"});
  Fixture g;
  testing::git(g.dir / "r", {"config", "ovrin.defaultBranch", "gone"});
  EXPECT_TRUE(branch_awaits_merge(g.ws, "r", "merged"));
}

} // namespace
} // namespace ovrin::git
