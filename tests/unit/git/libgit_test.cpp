/*
 * Checks the wrappers that git work runs through, and what becomes of an exception on its way out
 * of them. run_git_operation lets an Error through as it is and turns other exceptions into a
 * panic error, while run_git_operation_or answers with its fallback in both cases. Further tests
 * cover the text taken from libgit2, a repository with the per-worktree configuration extension,
 * and queries from several threads at once.
 */
#include "git/branches.hpp"
#include "git/default_branch.hpp"
#include "git/libgit.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::git {
namespace {

using testing::TempDir;

TEST(GitTask, AnEscapingExceptionBecomesAPanicWithItsTextAsCause) {
  try {
    run_git_operation([]() -> int { throw std::runtime_error("index out of range"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"a git task panicked", "index out of range"}));
    EXPECT_TRUE(is_git_task_panic(e));
  }
  try {
    // An int has no text to offer, yet the chain still gets a second entry as its cause.
    run_git_operation([] { throw 7; });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "a git task panicked");
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

TEST(GitTask, TheTasksOwnErrorsPassUnchangedAndKeepTheirType) {
  try {
    // Wrapping this as a panic would put a third entry in front, so the exact chain shows that
    // nothing was added.
    run_git_operation([] { throw Error("outer", Error("inner")); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner"}));
    EXPECT_FALSE(is_git_task_panic(e));
  }
  try {
    // The kind and the StaleRef payload must both survive the wrapper; callers that tell a stale
    // ref from other failures depend on them.
    run_git_operation([] { throw stale_ref_error("refs/heads/x", std::nullopt); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::stale_ref);
    ASSERT_NE(e.payload<StaleRef>(), nullptr);
    EXPECT_EQ(e.payload<StaleRef>()->name, "refs/heads/x");
  }
  EXPECT_EQ(run_git_operation([] { return 42; }), 42);
}

TEST(GitTask, NeverFailingTasksAnswerNeutrallyEvenOnAPanic) {
  // The fallback covers a foreign exception here and an ordinary Error in the next line.
  EXPECT_EQ(run_git_operation_or(std::string("main"), []() -> std::string { throw 1; }), "main");
  EXPECT_EQ(run_git_operation_or(0, []() -> int { throw Error("no"); }), 0);
}

TEST(GitError, CarriesLibgit2sOwnWords) {
  TempDir dir;
  try {
    open_repository(dir.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("could not find repository"), std::string::npos) << e.render();
  }
  // With libgit2's last error cleared there are no words to carry, so the message is built from
  // the return code: -1 gives `libgit2 error -1`.
  git_error_clear();
  EXPECT_EQ(last_git_error(-1).message(), "libgit2 error -1");
}

TEST(GitStartup, RepositoriesWithPerWorktreeConfigurationOpen) {
  // `git sparse-checkout` turns this extension on; such a checkout must stay
  // usable.
  TempDir dir;
  testing::init_repo(dir / "repo");
  testing::commit_file(dir / "repo", "a", "a");
  // Extensions count from format version 1 on, and there libgit2 refuses a repository whose
  // extension it does not know.
  testing::git(dir / "repo", {"config", "core.repositoryformatversion", "1"});
  testing::git(dir / "repo", {"config", "extensions.worktreeConfig", "true"});
  EXPECT_TRUE(is_git_repository(dir / "repo"));
  EXPECT_EQ(repo_git_dir(dir / "repo"), dir / "repo" / ".git");
}

TEST(GitTask, QueriesRunConcurrentlyWithoutSharingHandles) {
  TempDir dir;
  const std::vector<std::filesystem::path> repos = {dir / "one", dir / "two"};
  for (const auto& repo : repos) {
    testing::init_repo(repo, "trunk");
    testing::commit_file(repo, "docs/a.md", "a");
    // The content is the directory's name, `one` or `two`, so an answer from the wrong repository
    // shows up as a mismatch. This second commit also gives `HEAD~1` something to name.
    testing::commit_file(repo, "docs/b.md", repo.filename().string());
    // The branch `ovrin` by itself does not count as a run branch: list_run_branches is expected
    // to be empty below.
    testing::git(repo, {"branch", "ovrin"});
    testing::git(repo, {"remote", "add", "origin", "https://example.invalid/x.git"});
  }
  struct Expected {
    std::string head;
    std::vector<std::string> branches;
    std::vector<std::string> files;
    std::optional<std::string> content;
  };
  // The reference answers are collected on one thread, before the others start.
  std::vector<Expected> expected;
  for (const auto& repo : repos)
    expected.push_back({rev_parse(repo, "HEAD"), list_branches(repo),
                        read_tree_files(repo, "HEAD", "docs"),
                        read_file_at(repo, "HEAD", "docs/b.md")});

  // The threads only count mismatches; the assertion waits until all are joined and the number can
  // no longer change.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread changes repository on every pass, and neighbouring threads start on
        // different ones: thread 3 begins with index 1, then takes 0, then 1 again.
        const std::size_t r = static_cast<std::size_t>(t + i) % repos.size();
        const auto& repo = repos[r];
        const bool same = rev_parse(repo, "HEAD") == expected[r].head &&
                          list_branches(repo) == expected[r].branches &&
                          read_tree_files(repo, "HEAD", "docs") == expected[r].files &&
                          read_file_at(repo, "HEAD", "docs/b.md") == expected[r].content &&
                          is_ancestor(repo, "HEAD~1", "HEAD") && default_branch(repo) == "trunk" &&
                          origin_url(repo) == "https://example.invalid/x.git" &&
                          list_run_branches(repo).empty();
        if (!same) ++mismatches;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace ovrin::git
