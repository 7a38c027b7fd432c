/*
 * Checks the order in which a repository's default branch is searched for, and the cache kept over
 * that search. The cases put the recorded `ovrin.defaultBranch` first, then `skav.defaultBranch`,
 * a symbolic origin HEAD, well-known local names, HEAD's own branch and at last plain `main`. A
 * step whose answer is blank or cannot be a branch name is passed over. default_branch keeps its
 * first answer under the key that default_branch_cache_key makes, so the steps of the cache test
 * depend on their order.
 */
#include "git/default_branch.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;

TEST(ReadDefaultBranch, TheFirstStepThatNamesABranchWins) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> setup; // git commands after one commit on `start`
    std::string expected;
  } cases[] = {
      {"recorded, trimmed", {{"config", "ovrin.defaultBranch", "  dev \t"}}, "dev"},
      {"recorded wins over legacy",
       {{"config", "skav.defaultBranch", "old"}, {"config", "ovrin.defaultBranch", "dev"}},
       "dev"},
      {"blank recorded falls to legacy",
       {{"config", "ovrin.defaultBranch", "   "}, {"config", "skav.defaultBranch", "old"}},
       "old"},
      {"origin HEAD over a local main",
       {{"branch", "main"},
        {"update-ref", "refs/remotes/origin/trunk", "HEAD"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"}},
       "trunk"},
      {"a direct origin HEAD is skipped",
       {{"branch", "develop"}, {"update-ref", "refs/remotes/origin/HEAD", "HEAD"}},
       "develop"},
      {"origin HEAD outside origin/ is skipped",
       {{"branch", "trunk"},
        {"update-ref", "refs/remotes/upstream/x", "HEAD"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/upstream/x"}},
       "trunk"},
      {"a recorded name that is no branch falls to legacy",
       {{"config", "ovrin.defaultBranch", "x\ntouch PWNED"},
        {"config", "skav.defaultBranch", "old"}},
       "old"},
      {"recorded names that are no branch are all passed over",
       {{"branch", "main"},
        {"config", "ovrin.defaultBranch", "a..b"},
        {"config", "skav.defaultBranch", "HEAD"}},
       "main"},
      {"an origin HEAD naming no possible branch is skipped",
       {{"branch", "trunk"},
        {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/-x"}},
       "trunk"},
      {"master over trunk", {{"branch", "trunk"}, {"branch", "master"}}, "master"},
      {"main over HEAD's branch", {{"branch", "main"}}, "main"},
      {"HEAD's branch when no candidate exists", {}, "feature/x"},
      {"main when HEAD is detached", {{"checkout", "-q", "--detach"}}, "main"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto repo = dir / "repo";
    // `feature/x` is none of the well-known names, so it comes out only when the search gets as
    // far as HEAD's branch.
    testing::init_repo(repo, "feature/x");
    // The commit comes before the setup commands because `branch` and `update-ref ... HEAD` need
    // one to point at.
    commit_file(repo, "a", "a");
    for (const auto& args : c.setup)
      git(repo, args);
    EXPECT_EQ(read_default_branch(repo), c.expected) << c.name;
  }
}

TEST(ReadDefaultBranch, OnlyTheRepositorysOwnConfigurationFileCounts) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo, "work");
  commit_file(repo, "a", "a");
  testing::write_text(dir / "included", "[ovrin]\n\tdefaultBranch = from-include\n");
  // git itself would follow this include and see `from-include`; the expected answer is still
  // HEAD's branch, `work`.
  git(repo, {"config", "include.path", (dir / "included").string()});
  EXPECT_EQ(read_default_branch(repo), "work");
  // A path without a repository gives the last fallback instead of an error.
  EXPECT_EQ(read_default_branch(dir / "nowhere"), "main");
}

TEST(DefaultBranch, TheFirstAnswerForAPathIsKeptForTheProcess) {
  TempDir dir;
  const auto repo = dir / "repo";
  // Asked before the repository exists, so the fallback `main` is stored for this path. A fresh
  // search after the init below would give `work`.
  EXPECT_EQ(default_branch(repo), "main");
  testing::init_repo(repo, "work");
  commit_file(repo, "a", "a");
  EXPECT_EQ(default_branch(repo), "main") << "the fallback is cached like any answer";

  git(repo, {"config", "ovrin.defaultBranch", "dev"});
  // Spelled differently but component-wise the same: the cached answer.
  for (const std::string& spelling :
       {repo.string() + "/", dir.path().string() + "//repo", dir.path().string() + "/./repo/."})
    EXPECT_EQ(default_branch(spelling), "main") << spelling;
  // Through "..": a different key, so the repository is searched again.
  const std::filesystem::path via_parent = repo / ".." / "repo";
  // The key keeps `..`, so this spelling starts an entry of its own: it reads `dev` now, and goes
  // on answering `dev` after the setting becomes `next`.
  EXPECT_EQ(default_branch(via_parent), "dev");
  git(repo, {"config", "ovrin.defaultBranch", "next"});
  EXPECT_EQ(default_branch(via_parent), "dev");
}

TEST(DefaultBranchCacheKey, ComparesComponentByComponent) {
  // Doubled and trailing slashes and inner `.` components drop out, while a leading `.` and each
  // `..` stay: `.//a/./b/` becomes `./a/b`, but `/a/../b` is unchanged. Folding `..` by text alone
  // could name another directory where `a` is a symbolic link.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/a/../b"},
      {"a/b", "a/b"},
      {"./a/b", "./a/b"},
      {".//a/./b/", "./a/b"},
      {"a/./b", "a/b"},
      {"/", "/"},
      {"//a", "/a"},
      {".", "."},
      {"", ""},
      {"../a", "../a"},
      {"a/.hidden", "a/.hidden"},
  };
  for (const auto& [path, key] : cases)
    EXPECT_EQ(default_branch_cache_key(path), key) << path;
}

} // namespace
} // namespace ovrin::git
