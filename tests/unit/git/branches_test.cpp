/*
 * Builds small repositories with the git command line and checks which branch names the listing
 * calls return. Plain listing, run branches and prefix listing each answer with an empty list, not
 * an error, when the repository or the base branch does not exist.
 */
#include "git/branches.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;

using Names = std::vector<std::string>;

TEST(ListBranches, ShortNamesInFullNameOrder) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  EXPECT_TRUE(list_branches(repo).empty()) << "an unborn branch is no branch yet";
  commit_file(repo, "a", "a");
  for (const char* branch : {"zeta", "b/c", "ba", "B"})
    git(repo, {"branch", branch});
  git(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  git(repo, {"tag", "v1"});
  // The order is by bytes: `B` precedes the lower-case names, and `b/c` precedes `ba` because `/`
  // sorts before `a`. The symbolic ref `alias` and the tag `v1` are left out.
  EXPECT_EQ(list_branches(repo), (Names{"B", "b/c", "ba", "main", "zeta"}));
  EXPECT_TRUE(list_branches(dir / "nowhere").empty());
}

TEST(ListRunBranches, ListsRunBranchesTheDefaultBranchLacks) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const std::string base = commit_file(repo, "a", "a");
  git(repo, {"checkout", "-q", "-b", "ovrin"});
  commit_file(repo, "run", "run");
  git(repo, {"checkout", "-q", "-b", "skav/run-1", "main"});
  commit_file(repo, "legacy", "legacy");
  git(repo, {"checkout", "-q", "-b", "ovrinx", "main"});
  commit_file(repo, "x", "x");
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"branch", "skav/run-2", base}); // fully merged
  git(repo, {"branch", "feature"});

  // `skav/run-2` points at main's own commit, so main lacks nothing of it. `ovrinx` has unmerged
  // work but only shares its first letters with `ovrin`.
  EXPECT_EQ(list_run_branches(repo), (Names{"ovrin", "skav/run-1"}));

  const Names prefixes = {"refs/heads/ovrin", "refs/heads/skav/"};
  EXPECT_EQ(list_branches_under(repo, "main", prefixes, true), (Names{"skav/run-2"}));
  // A branch counts as merged into itself, hence `ovrin` here.
  EXPECT_EQ(list_branches_under(repo, "ovrin", prefixes, true), (Names{"ovrin", "skav/run-2"}));
  EXPECT_TRUE(list_branches_under(repo, "nope", prefixes, false).empty());
  EXPECT_TRUE(list_run_branches(dir / "nowhere").empty());
}

} // namespace
} // namespace ovrin::git
