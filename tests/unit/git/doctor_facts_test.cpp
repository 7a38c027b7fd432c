#include "base/error.hpp"
#include "git/doctor_facts.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::git;
using testing::TempDir;

TEST(DoctorGitFacts, ReadsTheRepositorysOwnSettingsOnly) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  testing::commit_file(repo, "a.txt", "a");
  // Set for the person everywhere, which must not count for this checkout.
  testing::write_text(dir / "global" / ".gitconfig",
                      "[receive]\n\tautogc = false\n[ovrin]\n\tdefaultBranch = main\n");
  testing::GitConfigScope scope(dir / "global");
  EXPECT_EQ(doctor_git_facts(repo), DoctorGitFacts{});

  // The run branch itself is no obstacle; a branch below its name is.
  git(repo, {"branch", "ovrin"});
  git(repo, {"branch", "ovrinx"});
  EXPECT_FALSE(doctor_git_facts(repo).has_run_subbranches);

  git(repo, {"config", "receive.autogc", "False"});
  git(repo, {"config", "ovrin.defaultBranch", "trunk"});
  git(repo, {"branch", "-D", "ovrin"});
  git(repo, {"branch", "ovrin/x"});
  EXPECT_EQ(doctor_git_facts(repo), (DoctorGitFacts{"trunk", "False", true}));

  EXPECT_THROW(doctor_git_facts(dir / "nothing"), Error);
}

} // namespace
} // namespace ovrin::git
