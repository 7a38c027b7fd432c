/*
 * Copies a branch between throwaway repositories and then asks the git program what arrived. One
 * test takes a commit that the source holds and the destination has never seen, and checks its
 * tip, content, reflog entry and objects. The other checks that a refused copy throws and that the
 * destination's own branch stays where it was.
 */
#include "base/error.hpp"
#include "git/copy_branch.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::git;
using testing::TempDir;

TEST(CopyBranch, BringsTheBranchAndItsObjectsAcross) {
  TempDir dir;
  const auto old = dir / "old.git";
  const auto work = dir / "work";
  testing::init_repo(work);
  testing::commit_file(work, "a.txt", "a");
  // The bare clone is taken before `rescued` exists, and `work` never fetches from it, so the new
  // commit can reach `work` only through copy_branch.
  git(dir.path(), {"clone", "-q", "--bare", work.string(), old.string()});
  // Work that only the old origin still has.
  const auto elsewhere = dir / "elsewhere";
  git(dir.path(), {"clone", "-q", old.string(), elsewhere.string()});
  git(elsewhere, {"checkout", "-q", "-b", "rescued"});
  const std::string tip = testing::commit_file(elsewhere, "b.txt", "only there");
  git(elsewhere, {"push", "-q", "origin", "rescued"});

  copy_branch(old, work, "rescued");
  EXPECT_EQ(git(work, {"rev-parse", "refs/heads/rescued"}), tip);
  EXPECT_EQ(git(work, {"show", "rescued:b.txt"}), "only there");
  EXPECT_EQ(git(work, {"reflog", "show", "--format=%gs", "refs/heads/rescued"}),
            "ovrin: copied from " + old.string());
  git(work, {"fsck", "--no-progress", "--strict"});
}

TEST(CopyBranch, RefusesAMissingBranchAndOneTheDestinationHas) {
  TempDir dir;
  const auto from = dir / "from";
  const auto to = dir / "to";
  testing::init_repo(from);
  testing::commit_file(from, "a.txt", "from");
  testing::init_repo(to);
  // The two `main` branches hold different contents and so different commits; comparing the tip at
  // the end shows whether the refused copy moved it.
  const std::string theirs = testing::commit_file(to, "a.txt", "to");

  try {
    copy_branch(from, to, "nosuch");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "no `nosuch` in " + from.string());
  }
  try {
    copy_branch(from, to, "main");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stale_ref) << e.render();
  }
  EXPECT_EQ(git(to, {"rev-parse", "main"}), theirs);
  EXPECT_THROW(copy_branch(dir / "nothing", to, "main"), Error);
}

} // namespace
} // namespace ovrin::git
