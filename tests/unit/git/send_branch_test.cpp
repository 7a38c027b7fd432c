// Sending the run's branch to the repository's remote: a directory on this
// machine is published into, a network remote is pushed to, and a refusal of
// the remote is an error that says what the remote answered.

#include "git/revisions.hpp"
#include "git/send_branch.hpp"
#include "network/remote_servers.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::error_of;
using testing::git;
using testing::ScopedEnv;
using testing::TempDir;

// A work checkout whose `ovrin` is one commit ahead of `main`, and a bare
// remote holding `main`.
struct Sending {
  TempDir dir;
  fs::path work = dir / "work";
  fs::path remote = dir / "served" / "remote.git";
  std::string tip;
  ScopedEnv env;

  Sending() {
    env.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN").unset("GIT_SSH_COMMAND").unset("GIT_SSH");
    env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
    testing::init_repo(work);
    commit_file(work, "a.txt", "a\n", "first");
    git(work, {"checkout", "-q", "-b", "ovrin"});
    tip = commit_file(work, "b.txt", "b\n", "the run's work");
    fs::create_directories(remote.parent_path());
    git(dir.path(), {"init", "-q", "--bare", remote.string()});
    git(work, {"push", "-q", remote.string(), "main"});
  }
};

TEST(SendBranchToRemote, ABranchTheCheckoutLacksIsNamed) {
  Sending s;
  EXPECT_EQ(error_of([&] { send_branch_to_remote(s.work, s.remote.string(), "nope"); }),
            "no `nope` in " + s.work.string());
}

// A local remote is published into, whatever its branch held before: that
// value is the expected one, so an earlier run's branch there is replaced.
TEST(SendBranchToRemote, ALocalRemoteIsPublishedIntoOverItsOwnBranch) {
  for (const bool earlier_branch : {false, true}) {
    SCOPED_TRACE(earlier_branch);
    Sending s;
    if (earlier_branch) git(s.work, {"push", "-q", s.remote.string(), "main:refs/heads/ovrin"});
    for (const std::string& remote : {s.remote.string(), "file://" + s.remote.string()})
      EXPECT_EQ(send_branch_to_remote(s.work, remote, "ovrin"), s.remote.string());
    EXPECT_EQ(rev_parse(s.remote, "refs/heads/ovrin"), s.tip);
  }
}

TEST(SendBranchToRemote, ANetworkRemoteIsPushedToAndItsRefusalIsTheError) {
  Sending s;
  const testing::GitDaemon daemon(s.remote.parent_path(), /*receive_pack=*/true);
  const std::string url = daemon.url("remote.git");
  EXPECT_EQ(send_branch_to_remote(s.work, url, "ovrin"), url);
  EXPECT_EQ(rev_parse(s.remote, "refs/heads/ovrin"), s.tip);

  // The remote refuses to rewind its branch: the outcome line is the error.
  git(s.remote, {"config", "receive.denyNonFastForwards", "true"});
  git(s.work, {"reset", "-q", "--hard", "main"});
  commit_file(s.work, "c.txt", "c\n", "another run's work");
  EXPECT_EQ(error_of([&] { send_branch_to_remote(s.work, url, "ovrin"); }),
            "refs/heads/ovrin: rejected (non-fast-forward)");
}

// The repository's own rewriting rules decide where a push goes, and the
// answer names the place it really went, not the text it was asked for.
TEST(SendBranchToRemote, ThePushGoesWhereTheRepositorysRulesSendItAndSaysSo) {
  for (const char* rule : {"insteadOf", "pushInsteadOf"}) {
    SCOPED_TRACE(rule);
    Sending s;
    const testing::GitDaemon daemon(s.remote.parent_path(), /*receive_pack=*/true);
    const std::string real = daemon.url("remote.git");
    const std::string asked = "git://remote.invalid/remote.git";
    git(s.work, {"config", fmt::format("url.{}.{}", real, rule), asked});
    EXPECT_EQ(send_branch_to_remote(s.work, asked, "ovrin"), real);
    EXPECT_EQ(rev_parse(s.remote, "refs/heads/ovrin"), s.tip);
  }
}

} // namespace
} // namespace ovrin::git
