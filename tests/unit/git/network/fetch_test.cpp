/*
 * Checks fetch_branch, which brings one branch of a remote into a chosen ref of the user's
 * repository and returns the commit it wrote. The Remotes fixture builds a work repository, a bare
 * upstream cloned from it and an initially empty repository to fetch into. The same rules on
 * reflog text, tags, FETCH_HEAD, rejection and force are tested over local paths and then through
 * a git daemon. The retry tests pass a recording function in place of the real sleep, so they see
 * the planned waits without waiting.
 */
#include "git/network/fetch.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "remote_servers.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace ovrin::git {
namespace {

using testing::closed_loopback_port;
using testing::commit_file;
using testing::git;
using testing::TempDir;

// Bare upstreams under `root` (served by the network tests), and the
// person's repository `mine`, a clone of `up.git` with `origin`.
struct Remotes {
  // Declaration order matters: members are initialised from top to bottom, and the paths below are
  // built from dir and root.
  TempDir dir;
  std::filesystem::path root = dir / "served";
  std::filesystem::path work = dir / "work";
  std::filesystem::path up = root / "up.git";
  std::filesystem::path mine = dir / "mine";
  std::string first, second;

  Remotes() {
    testing::init_repo(work);
    first = commit_file(work, "a.txt", "a\n", "first");
    second = commit_file(work, "b.txt", "b\n", "second");
    // The tag is made before the bare clone, so the upstream has one to offer and the tests can
    // show that a fetch leaves it behind.
    git(work, {"tag", "v1"});
    std::filesystem::create_directories(root);
    git(dir.path(), {"clone", "-q", "--bare", work.string(), up.string()});
    testing::init_repo(mine);
    // Only the remote is configured and nothing is fetched, so the first fetch has to bring in the
    // objects.
    git(mine, {"remote", "add", "origin", up.string()});
  }

  std::string fetch(const std::string& remote, const std::string& destination, bool force,
                    const std::string& source = "refs/heads/main") const {
    return fetch_branch(mine, remote, source, destination, force);
  }
  std::string reflog(const std::string& ref) const {
    return git(mine, {"reflog", "show", "--format=%gs", ref});
  }
  // Rewrites upstream main to a commit that does not descend from `second`.
  std::string rewrite_upstream() const {
    // Starting at first makes the new commit a sibling of second: neither is an ancestor of the
    // other, so moving main is not a fast-forward.
    git(work, {"checkout", "-q", "-b", "other", first});
    const std::string other = commit_file(work, "c.txt", "c\n", "other");
    // Runs inside the bare upstream and pulls from work; the plus sign is needed because git would
    // refuse to move main sideways.
    git(up, {"fetch", "-q", work.string(), "+other:main"});
    return other;
  }
};

using testing::error_of;

TEST(FetchLocal, CreatesTheDestinationWithTheRemotesUrlInItsReflog) {
  Remotes r;
  EXPECT_EQ(r.fetch("origin", "refs/remotes/origin/main", true), r.second);
  EXPECT_EQ(r.reflog("refs/remotes/origin/main"), "fetch: " + r.up.string());
  // Neither tags nor FETCH_HEAD reach the person's repository.
  EXPECT_EQ(git(r.mine, {"tag"}), "");
  EXPECT_FALSE(std::filesystem::exists(r.mine / ".git" / "FETCH_HEAD"));

  // Already there: success, and no second reflog entry.
  EXPECT_EQ(r.fetch("origin", "refs/remotes/origin/main", true), r.second);
  // The reflog command prints a line per entry, so a second entry would make this text longer and
  // fail the comparison.
  EXPECT_EQ(r.reflog("refs/remotes/origin/main"), "fetch: " + r.up.string());
}

TEST(FetchLocal, AFileUrlAndAPlainPathNameThemselves) {
  Remotes r;
  const std::string url = "file://" + r.up.string();
  // (Only branches and remote-tracking branches keep a reflog.)
  EXPECT_EQ(r.fetch(url, "refs/remotes/up/main", false), r.second);
  // A URL given directly is logged as typed, prefix included, whereas the name origin was logged
  // as its configured URL.
  EXPECT_EQ(r.reflog("refs/remotes/up/main"), "fetch: " + url);
  EXPECT_EQ(r.fetch(r.up.string(), "refs/ovrin/x", false), r.second);
}

TEST(FetchLocal, ARewrittenUpstreamIsRejectedUnlessForced) {
  Remotes r;
  // Without force, creating a ref that does not exist yet is allowed; force matters only once
  // there is an old value to protect.
  r.fetch("origin", "refs/ovrin/upstream/main", false);
  const std::string other = r.rewrite_upstream();
  EXPECT_EQ(error_of([&] { r.fetch("origin", "refs/ovrin/upstream/main", false); }),
            "! [rejected] refs/heads/main -> refs/ovrin/upstream/main (non-fast-forward)");
  // The rejected fetch must leave the ref at its old commit, not merely report an error.
  EXPECT_EQ(git(r.mine, {"rev-parse", "refs/ovrin/upstream/main"}), r.second);
  EXPECT_EQ(r.fetch("origin", "refs/ovrin/upstream/main", true), other);
}

TEST(FetchLocal, AMissingSourceOrAnEmptyRemoteIsAnError) {
  Remotes r;
  EXPECT_EQ(error_of([&] { r.fetch("origin", "refs/ovrin/x", false, "refs/heads/nope"); }),
            "couldn't find remote ref refs/heads/nope in " + r.up.string());
  const auto empty = r.root / "empty.git";
  git(r.dir.path(), {"init", "-q", "--bare", empty.string()});
  // An empty remote has no refs at all, and gets a different message from a remote that merely
  // lacks the branch.
  EXPECT_EQ(error_of([&] { r.fetch(empty.string(), "refs/ovrin/x", false); }),
            "refs/ovrin/x not written by the fetch from " + empty.string());
  // Both failed fetches aimed at this ref, so neither may have created it.
  EXPECT_FALSE(reference_exists(*open_repository(r.mine), "refs/ovrin/x"));
}

TEST(FetchNetwork, GitDaemonFollowsTheSameRules) {
  Remotes r;
  // The daemon serves the root directory, which is why the URL names up.git relative to it.
  testing::GitDaemon daemon(r.root);
  const std::string url = daemon.url("up.git");
  EXPECT_EQ(r.fetch(url, "refs/remotes/up/main", false), r.second);
  EXPECT_EQ(r.reflog("refs/remotes/up/main"), "fetch: " + url);
  // Sets the ref to second, the old value that the rewritten upstream is later checked against.
  EXPECT_EQ(r.fetch(url, "refs/ovrin/upstream/main", false), r.second);
  EXPECT_EQ(git(r.mine, {"tag"}), "");
  EXPECT_FALSE(std::filesystem::exists(r.mine / ".git" / "FETCH_HEAD"));
  EXPECT_EQ(error_of([&] { r.fetch(url, "refs/ovrin/y", false, "refs/heads/nope"); }),
            "couldn't find remote ref refs/heads/nope in " + url);
  const std::string other = r.rewrite_upstream();
  EXPECT_EQ(error_of([&] { r.fetch(url, "refs/ovrin/upstream/main", false); }),
            "! [rejected] refs/heads/main -> refs/ovrin/upstream/main (non-fast-forward)");
  EXPECT_EQ(r.fetch(url, "refs/ovrin/upstream/main", true), other);
}

TEST(FetchRetries, ANetworkFailureIsTriedFourTimesWithGrowingWaits) {
  Remotes r;
  std::vector<int> waits;
  // Stands in for the sleep between tries and notes the seconds asked for, so the test takes no
  // real time over the waits.
  const RetrySleep record = [&](std::chrono::seconds s) { waits.push_back(int(s.count())); };
  const std::string url = "git://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/up.git";
  const std::string message = error_of([&] {
    fetch_branch(r.mine, url, "refs/heads/main", "refs/ovrin/upstream/main", false, record);
  });
  EXPECT_NE(message.find("failed to connect"), std::string::npos) << message;
  // Four tries have three gaps: wait 1, 2, then 4 seconds, doubling each time. After the fourth
  // failure the error is thrown with no further wait.
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4}));
}

TEST(FetchRetries, ARefusedLoginIsNotRetried) {
  Remotes r;
  testing::ScopedEnv no_token;
  // Clears both variables so that a token from the developer's environment cannot change how the
  // login goes.
  no_token.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN");
  testing::HttpGitServer server({r.root, "s3cret", std::nullopt}, r.dir / "http.log");
  std::vector<int> waits;
  const RetrySleep record = [&](std::chrono::seconds s) { waits.push_back(int(s.count())); };
  const std::string message = error_of([&] {
    fetch_branch(r.mine, server.url("up.git"), "refs/heads/main", "refs/ovrin/x", false, record);
  });
  EXPECT_NE(message, "");
  // No recorded wait together with an error means that the first refusal was final. Repeating it
  // could not help, because the credentials would be the same.
  EXPECT_TRUE(waits.empty()) << message;
}

} // namespace
} // namespace ovrin::git
