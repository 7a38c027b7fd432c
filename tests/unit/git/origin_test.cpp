/*
 * Runs set_origin and set_origin_head on repositories in temporary directories and reads the
 * outcome back with git commands. Each test has its own directory and shares nothing with the
 * others. Within the origin head test the calls build on one another, so their order matters.
 */
#include "base/error.hpp"
#include "git/origin.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::git;
using testing::TempDir;

TEST(SetOrigin, WritesTheFetchRefspecOnlyForANewOrigin) {
  TempDir dir;
  const auto fresh = dir / "fresh";
  testing::init_repo(fresh);
  set_origin(fresh, "/srv/up.git");
  EXPECT_EQ(git(fresh, {"config", "--local", "remote.origin.url"}), "/srv/up.git");
  EXPECT_EQ(git(fresh, {"config", "--local", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*");

  const auto kept = dir / "kept";
  testing::init_repo(kept);
  git(kept, {"remote", "add", "origin", "/srv/old.git"});
  // Replaces the wildcard refspec that `remote add` wrote, so an overwrite by set_origin would
  // show.
  git(kept, {"config", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
  set_origin(kept, "/srv/new.git");
  EXPECT_EQ(git(kept, {"config", "--local", "remote.origin.url"}), "/srv/new.git");
  // --get-all prints every value, so a second refspec added beside the first would fail this too.
  EXPECT_EQ(git(kept, {"config", "--local", "--get-all", "remote.origin.fetch"}),
            "+refs/heads/main:refs/remotes/origin/main");
}

TEST(SetOrigin, AFailureSaysWhatWasBeingPointedWhere) {
  TempDir dir;
  try {
    set_origin(dir / "nothing", "/srv/up.git");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The outermost context comes first, with at least one cause beneath it.
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "pointing " + (dir / "nothing").string() + " at /srv/up.git");
  }
}

TEST(SetOriginHead, PointsOnlyAMissingHeadAtAnExistingTrackingBranch) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const std::string tip = testing::commit_file(repo, "a.txt", "a");
  // With -q a missing ref gives empty output and no message.
  const auto head = [&] {
    return testing::git_result(repo, {"symbolic-ref", "-q", "refs/remotes/origin/HEAD"}).out;
  };

  set_origin_head(repo, "trunk"); // no tracking branch: nothing
  EXPECT_EQ(head(), "");

  git(repo, {"update-ref", "refs/remotes/origin/trunk", tip});
  // dev must exist too, or the later call would do nothing merely for want of a branch.
  git(repo, {"update-ref", "refs/remotes/origin/dev", tip});
  set_origin_head(repo, "trunk");
  EXPECT_EQ(head(), "refs/remotes/origin/trunk\n");

  set_origin_head(repo, "dev"); // a head that exists stays as it is
  EXPECT_EQ(head(), "refs/remotes/origin/trunk\n");

  EXPECT_THROW(set_origin_head(dir / "nothing", "trunk"), Error);
}

} // namespace
} // namespace ovrin::git
