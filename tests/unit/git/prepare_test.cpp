/*
 * Runs prepare_for_runs on real repositories in temporary directories and reads the result back
 * from disk: the settings through git config, the hook by comparing its text with
 * pre_receive_hook_text. The second test pins how far a refused call gets. A bad branch name
 * leaves no trace, while an existing branch under ovrin/ stops the call after the receive settings
 * but before the branch record and the hook.
 */
#include "base/error.hpp"
#include "git/prepare.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <variant>

namespace ovrin::git {
namespace {

using testing::git;
using testing::git_result;
using testing::TempDir;

// The local value of `key`, or "(unset)".
std::string local_value(const std::filesystem::path& repo, const std::string& key) {
  // With --local a value from the user's or the system's git config cannot pass for the
  // repository's own. git exits non-zero for an unset key.
  const auto r = git_result(repo, {"config", "--local", key});
  if (r.status != 0) return "(unset)";
  std::string value = r.out;
  // git ends the value with a newline; dropping just that one lets "refuse\n" compare equal to
  // "refuse".
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

TEST(PrepareForRuns, SetsTheReceiveSettingsRecordsTheBranchAndInstallsTheHook) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  testing::commit_file(repo, "a", "a");
  EXPECT_TRUE(std::holds_alternative<HookInstalled>(prepare_for_runs(repo, "trunk")));
  EXPECT_EQ(local_value(repo, "receive.autogc"), "false");
  EXPECT_EQ(local_value(repo, "receive.denyCurrentBranch"), "refuse");
  EXPECT_EQ(local_value(repo, "ovrin.defaultBranch"), "trunk");
  EXPECT_EQ(testing::read_text(repo / ".git" / "hooks" / "pre-receive"),
            pre_receive_hook_text("trunk"));
}

TEST(PrepareForRuns, RefusesBeforeWritingWhatItMustNotWrite) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  testing::commit_file(repo, "a", "a");
  // A name that is no branch: nothing at all is written.
  EXPECT_THROW(prepare_for_runs(repo, "x\ntouch PWNED"), Error);
  EXPECT_EQ(local_value(repo, "receive.autogc"), "(unset)");
  EXPECT_FALSE(std::filesystem::exists(repo / ".git" / "hooks" / "pre-receive"));

  // Branches under ovrin/: the receive settings are in, the rest is not.
  git(repo, {"branch", "ovrin/x"});
  try {
    prepare_for_runs(repo, "main");
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("has branches under `ovrin/`"), std::string::npos) << e.render();
  }
  EXPECT_EQ(local_value(repo, "receive.autogc"), "false");
  EXPECT_EQ(local_value(repo, "ovrin.defaultBranch"), "(unset)");
  EXPECT_FALSE(std::filesystem::exists(repo / ".git" / "hooks" / "pre-receive"));
}

} // namespace
} // namespace ovrin::git
