#include "git/repository.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::git {
namespace {

using testing::git;
using testing::TempDir;

TEST(OpenRepository, ASubdirectoryOpensTheEnclosingRepository) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  std::filesystem::create_directories(dir / "repo" / "src" / "deep");
  Repository repo = open_repository(dir / "repo" / "src" / "deep");
  EXPECT_EQ(work_dir(*repo), dir / "repo");
  EXPECT_EQ(common_dir(*repo), dir / "repo" / ".git");
}

TEST(IsGitRepository, AnswersForDirectoriesOnly) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  testing::commit_file(dir / "repo", "sub/file.txt", "x");
  git(dir / "repo", {"init", "-q", "--bare", (dir / "bare.git").string()});
  std::filesystem::create_directories(dir / "plain");
  const struct {
    std::filesystem::path path;
    bool expected;
  } cases[] = {
      {dir / "repo", true},
      {dir / "repo" / "sub", true},
      {dir / "repo" / ".git", true},
      {dir / "bare.git", true},
      {dir / "repo" / "sub" / "file.txt", false},
      {dir / "plain", false},
      {dir / "missing", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_git_repository(c.path), c.expected) << c.path;
}

TEST(IsRepositoryTop, OnlyTheRepositoryItselfNotADirectoryInsideIt) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  testing::commit_file(dir / "repo", "sub/file.txt", "x");
  git(dir / "repo", {"init", "-q", "--bare", (dir / "bare.git").string()});
  std::filesystem::create_directories(dir / "repo" / "plain");
  const struct {
    std::filesystem::path path;
    bool expected;
  } cases[] = {
      {dir / "repo", true},          {dir / "repo" / ".git", true},   {dir / "bare.git", true},
      {dir / "repo" / "sub", false}, {dir / "repo" / "plain", false}, {dir / "missing", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_repository_top(c.path), c.expected) << c.path;
}

TEST(InitRepository, HeadNamesTheGivenBranchUnderRefsHeads) {
  TempDir dir;
  for (const std::string branch : {"trunk", "it's", "feature/x", "refs/odd"}) {
    const auto path = dir / ("r" + std::to_string(branch.size()));
    init_repository(path, branch);
    EXPECT_TRUE(std::filesystem::is_directory(path / ".git")) << branch;
    EXPECT_EQ(git(path, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch);
    EXPECT_EQ(git(path, {"rev-parse", "--is-bare-repository"}), "false");
  }
}

TEST(InitRepository, AnInvalidBranchNameFailsWithoutCreatingARepository) {
  TempDir dir;
  std::filesystem::create_directories(dir / "r");
  EXPECT_THROW(init_repository(dir / "r", " trunk "), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "r" / ".git"));
}

TEST(RepoGitDir, IsTheCommonDirectoryAndFailsOutsideARepository) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  testing::commit_file(dir / "repo", "a", "a");
  git(dir / "repo", {"worktree", "add", "-q", (dir / "wt").string()});
  EXPECT_EQ(repo_git_dir(dir / "repo"), dir / "repo" / ".git");
  EXPECT_EQ(repo_git_dir(dir / "wt"), dir / "repo" / ".git");
  std::filesystem::create_directories(dir / "plain");
  EXPECT_THROW(repo_git_dir(dir / "plain"), Error);
}

TEST(CheckNoOperationInProgress, TheFirstMarkerInTheTableWins) {
  const struct {
    std::vector<std::string> markers;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{"MERGE_HEAD", "BISECT_LOG"}, "a merge"},
      {{"BISECT_LOG", "CHERRY_PICK_HEAD"}, "a cherry-pick"},
      {{"REVERT_HEAD"}, "a revert"},
      {{"rebase-merge/"}, "a rebase"},
      {{"rebase-apply/"}, "a rebase"},
      {{"BISECT_LOG"}, "a bisect"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::init_repo(dir / "repo");
    for (const auto& marker : c.markers) {
      if (marker.back() == '/') {
        std::filesystem::create_directories(dir / "repo" / ".git" / marker);
      } else {
        testing::write_text(dir / "repo" / ".git" / marker, "");
      }
    }
    EXPECT_EQ(check_no_operation_in_progress(dir / "repo"), c.expected)
        << ::testing::PrintToString(c.markers);
  }
}

TEST(CheckNoOperationInProgress, ALinkedWorktreeReportsItsOwnGitDirectory) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  testing::commit_file(dir / "repo", "a", "a");
  git(dir / "repo", {"worktree", "add", "-q", (dir / "wt").string()});
  testing::write_text(dir / "repo" / ".git" / "MERGE_HEAD", "");
  EXPECT_EQ(check_no_operation_in_progress(dir / "wt"), std::nullopt);
  testing::write_text(dir / "repo" / ".git" / "worktrees" / "wt" / "REVERT_HEAD", "");
  EXPECT_EQ(check_no_operation_in_progress(dir / "wt"), "a revert");
  EXPECT_EQ(check_no_operation_in_progress(dir / "nowhere"), std::nullopt);
}

TEST(OriginUrl, IsTheTrimmedRawValueOrNothing) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  EXPECT_EQ(origin_url(dir / "repo"), std::nullopt);
  git(dir / "repo", {"config", "remote.origin.url", "  git@github.com:a/b.git \t"});
  // Rewriting rules belong to the transport; the configured text is the answer.
  git(dir / "repo", {"config", "url.https://github.com/.insteadOf", "git@github.com:"});
  EXPECT_EQ(origin_url(dir / "repo"), "git@github.com:a/b.git");
  git(dir / "repo", {"config", "remote.origin.url", "   "});
  EXPECT_EQ(origin_url(dir / "repo"), std::nullopt);
  EXPECT_EQ(origin_url(dir / "nowhere"), std::nullopt);
}

// A handle kept open answers from the configuration as it is when asked: a
// remote set after the repository was opened, and then one a file included
// later in the configuration gives, win as they would for `git`.
TEST(OriginUrl, AnOpenRepositoryAnswersFromTheConfigurationAsItStands) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  Repository repo = open_repository(dir / "repo");
  EXPECT_EQ(origin_url(*repo), std::nullopt);
  git(dir / "repo", {"config", "remote.origin.url", "https://example.com/a.git"});
  EXPECT_EQ(origin_url(*repo), "https://example.com/a.git");
  testing::write_text(dir / "more.config",
                      "[remote \"origin\"]\n\turl = https://example.com/more.git\n");
  git(dir / "repo", {"config", "include.path", (dir / "more.config").string()});
  EXPECT_EQ(origin_url(*repo), "https://example.com/more.git");
}

// A checkout planted by another user may carry any remote it likes; its
// configuration is not read at all, as git would not read it.
TEST(OriginUrl, ARepositoryAnotherUserOwnsIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a repository to another user needs root";
  TempDir dir;
  testing::init_repo(dir / "repo");
  git(dir / "repo", {"config", "remote.origin.url", "https://example.com/planted.git"});
  ASSERT_EQ(origin_url(dir / "repo"), "https://example.com/planted.git");
  const uid_t nobody = 65534;
  for (const auto& path : {dir / "repo", dir / "repo" / ".git"})
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  EXPECT_EQ(origin_url(dir / "repo"), std::nullopt);
}

TEST(HooksDir, FollowsCoreHooksPath) {
  TempDir dir;
  testing::init_repo(dir / "repo");
  testing::commit_file(dir / "repo", "a", "a");
  git(dir / "repo", {"worktree", "add", "-q", (dir / "wt").string()});
  git(dir / "repo", {"init", "-q", "--bare", (dir / "bare.git").string()});
  testing::ScopedEnv env;
  env.set("HOME", "/home/u");

  EXPECT_EQ(hooks_dir(dir / "repo"), dir / "repo" / ".git" / "hooks");
  EXPECT_EQ(hooks_dir(dir / "wt"), dir / "repo" / ".git" / "hooks");

  const struct {
    std::filesystem::path repo;
    std::string value;
    std::filesystem::path expected;
  } cases[] = {
      {dir / "repo", "~/hooks", "/home/u/hooks"},
      {dir / "repo", ".githooks", dir / "repo" / ".githooks"},
      {dir / "repo", "/srv/hooks/", "/srv/hooks/"},
      {dir / "repo", "~user/hooks", dir / "repo" / "~user/hooks"},
      {dir / "bare.git", "custom", dir / "bare.git" / "custom"},
  };
  for (const auto& c : cases) {
    git(c.repo, {"config", "core.hooksPath", c.value});
    EXPECT_EQ(hooks_dir(c.repo), c.expected) << c.value;
  }

  env.unset("HOME").set("USERPROFILE", "/users/u");
  git(dir / "repo", {"config", "core.hooksPath", "~/hooks"});
  EXPECT_EQ(hooks_dir(dir / "repo"), "/users/u/hooks");
}

TEST(HooksDir, FailuresNameTheRepository) {
  TempDir dir;
  try {
    hooks_dir(dir / "plain");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "asking git where hooks live in " + (dir / "plain").string());
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

} // namespace
} // namespace ovrin::git
