#include "base/error.hpp"
#include "git/network/remote_default_branch.hpp"
#include "remote_servers.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;

// Bare origins under `served/`: `trunk.git`, whose HEAD names trunk while
// main sits at the same commit (so only the symbolic answer can tell), and
// `detached.git`, whose HEAD is a bare id.
struct Origins {
  TempDir dir;
  fs::path served = dir / "served";
  fs::path checkout = dir / "checkout";

  Origins() {
    const fs::path work = dir / "work";
    testing::init_repo(work);
    testing::commit_file(work, "a.txt", "a");
    git(work, {"branch", "trunk"});
    fs::create_directories(served);
    for (const char* name : {"trunk.git", "detached.git"})
      git(dir.path(), {"clone", "-q", "--bare", work.string(), (served / name).string()});
    git(served / "trunk.git", {"symbolic-ref", "HEAD", "refs/heads/trunk"});
    git(served / "detached.git", {"update-ref", "--no-deref", "HEAD", "main"});
    testing::init_repo(checkout);
  }
};

TEST(RemoteDefaultBranch, ALocalOriginIsReadWithoutAConnection) {
  Origins origins;
  const fs::path trunk = origins.served / "trunk.git";
  EXPECT_EQ(remote_default_branch(origins.checkout, trunk.string()), "trunk");
  EXPECT_EQ(remote_default_branch(origins.checkout, "file://" + trunk.string()), "trunk");
  EXPECT_EQ(remote_default_branch(origins.checkout, (origins.served / "detached.git").string()),
            std::nullopt);
  EXPECT_THROW(remote_default_branch(origins.checkout, (origins.dir / "none").string()), Error);
}

TEST(RemoteDefaultBranch, ANetworkOriginAnswersWithTheHeadItAdvertises) {
  testing::ScopedEnv env;
  env.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN").unset("GIT_SSH_COMMAND").unset("GIT_SSH");
  Origins origins;
  testing::GitDaemon daemon(origins.served);
  EXPECT_EQ(remote_default_branch(origins.checkout, daemon.url("trunk.git")), "trunk");
  EXPECT_EQ(remote_default_branch(origins.checkout, daemon.url("detached.git")), std::nullopt);
  EXPECT_THROW(remote_default_branch(origins.checkout, daemon.url("missing.git")), Error);
  EXPECT_THROW(remote_default_branch(origins.dir / "none", daemon.url("trunk.git")), Error);
  // Listing wrote nothing into the asking repository.
  EXPECT_EQ(git(origins.checkout, {"for-each-ref"}), "");
}

} // namespace
} // namespace ovrin::git
