#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;

TEST(ParseObjectId, AcceptsExactlyFortyHexDigits) {
  const std::string good = "0123456789abcdefABCDEF0123456789abcdef01";
  EXPECT_EQ(oid_hex(parse_object_id(good)), "0123456789abcdefabcdef0123456789abcdef01");
  for (const std::string& bad : {good.substr(0, 39), good + "0", good.substr(0, 39) + "g",
                                 std::string(), " " + good.substr(1)}) {
    try {
      parse_object_id(bad);
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{"`" + bad + "` is not a sha"});
    }
  }
}

// A repository with two commits on main and a side branch off the first.
struct History {
  TempDir dir;
  std::filesystem::path repo = dir / "repo";
  std::string first, second, side;

  History() {
    testing::init_repo(repo);
    first = commit_file(repo, "README.md", "one\n", "first");
    second = commit_file(repo, "tasks/0001-a.md", "task\n", "second");
    git(repo, {"checkout", "-q", "-b", "side", first});
    side = commit_file(repo, "side.txt", "side\n", "side");
    git(repo, {"checkout", "-q", "main"});
  }
};

TEST(RevParse, ResolvesOrAnswersEmpty) {
  History h;
  EXPECT_EQ(rev_parse(h.repo, "main"), h.second);
  EXPECT_EQ(rev_parse(h.repo, "HEAD~1"), h.first);
  EXPECT_EQ(rev_parse(h.repo, h.first.substr(0, 12)), h.first);
  EXPECT_EQ(branch_tip(h.repo, "side"), h.side);
  for (const std::string& missing : {std::string("nope"), std::string("main..side"),
                                     std::string("main:absent.txt"), std::string("HEAD\0x", 6)})
    EXPECT_EQ(rev_parse(h.repo, missing), "") << missing;
  EXPECT_EQ(branch_tip(h.repo, "nope"), "");
  EXPECT_EQ(rev_parse(h.dir / "nowhere", "HEAD"), "");
}

TEST(IsAncestor, FollowsTheHistory) {
  History h;
  TempDir other;
  const struct {
    std::string ancestor, descendant;
    bool expected;
  } cases[] = {
      {"main", "main", true},  {"HEAD~1", "main", true}, {"main", "HEAD~1", false},
      {"side", "main", false}, {h.first, "side", true},  {"nope", "main", false},
      {"main", "nope", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_ancestor(h.repo, c.ancestor, c.descendant), c.expected)
        << c.ancestor << " in " << c.descendant;

  // Unrelated histories share no merge base.
  git(h.repo, {"checkout", "-q", "--orphan", "lonely"});
  const std::string lonely = commit_file(h.repo, "x", "x", "lonely");
  EXPECT_FALSE(is_ancestor(h.repo, lonely, h.second));
  EXPECT_FALSE(is_ancestor(other.path(), "HEAD", "HEAD"));
}

TEST(CountCommits, CountsTheCommitsInFromDotDotTo) {
  History h;
  EXPECT_EQ(count_commits(h.repo, "HEAD", "HEAD"), 0u);
  EXPECT_EQ(count_commits(h.repo, h.first, "main"), 1u);
  EXPECT_EQ(count_commits(h.repo, "side", "main"), 1u);
  EXPECT_EQ(count_commits(h.repo, "nope", "main"), std::nullopt);
  EXPECT_THROW(count_commits(h.dir / "nowhere", "a", "b"), Error);
}

TEST(CountCommits, AWalkThatCannotRunIsAnError) {
  History h;
  Repository repo = open_repository(h.repo);
  // A tree cannot be walked as a commit.
  const git_oid tree = *resolve_revision(*repo, "main^{tree}");
  EXPECT_THROW(count_commits(*repo, tree, *resolve_revision(*repo, "main")), Error);
}

TEST(FilesAtRevision, ReadCommittedContentOnly) {
  History h;
  testing::write_text(h.repo / "pyproject.toml", "[project]\n");
  EXPECT_FALSE(has_file_at(h.repo, "main", "pyproject.toml"));
  EXPECT_TRUE(has_file_at(h.repo, "main", "tasks/0001-a.md"));
  EXPECT_TRUE(has_file_at(h.repo, "main", "tasks"));
  EXPECT_FALSE(has_file_at(h.repo, "nope", "README.md"));

  EXPECT_EQ(read_file_at(h.repo, "main", "README.md"), "one\n");
  EXPECT_EQ(read_file_at(h.repo, "main", "tasks"), std::nullopt) << "a tree is not a blob";
  EXPECT_EQ(read_file_at(h.repo, "main", "absent"), std::nullopt);
  EXPECT_EQ(read_file_at(h.dir / "nowhere", "main", "README.md"), std::nullopt);

  commit_file(h.repo, "latin1.txt", "caf\xe9\n");
  EXPECT_EQ(read_file_at(h.repo, "HEAD", "latin1.txt"), "caf\xef\xbf\xbd\n");
}

TEST(ReadTreeFiles, ListsFilesUnderADirectorySorted) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  for (const char* file : {"tasks/0002-b.md", "tasks/0001-a.md", "tasksx/b.md", "tasks/sub/c.md",
                           "tasks.md", "Z.md", "a.md"})
    testing::write_text(repo / file, file);
  std::filesystem::create_symlink("tasks/0001-a.md", repo / "link");
  commit_file(repo, "tasks/0003-c.md", "c");

  const std::vector<std::string> under_tasks = {"tasks/0001-a.md", "tasks/0002-b.md",
                                                "tasks/0003-c.md", "tasks/sub/c.md"};
  EXPECT_EQ(read_tree_files(repo, "main", "tasks/"), under_tasks);
  EXPECT_EQ(read_tree_files(repo, "main", "tasks//"), under_tasks);
  EXPECT_EQ(read_tree_files(repo, "main", "tasks"), under_tasks);
  EXPECT_EQ(read_tree_files(repo, "main", "tasks.md"), std::vector<std::string>{"tasks.md"});
  EXPECT_EQ(read_tree_files(repo, "main", ""),
            (std::vector<std::string>{"Z.md", "a.md", "link", "tasks.md", "tasks/0001-a.md",
                                      "tasks/0002-b.md", "tasks/0003-c.md", "tasks/sub/c.md",
                                      "tasksx/b.md"}));
  // A tree id works as well as a commit; a blob leads to no tree.
  EXPECT_EQ(read_tree_files(repo, "main^{tree}", "tasks/sub"),
            std::vector<std::string>{"tasks/sub/c.md"});
  EXPECT_TRUE(read_tree_files(repo, "main:a.md", "").empty());
  EXPECT_TRUE(read_tree_files(repo, "nope", "").empty());
  EXPECT_TRUE(read_tree_files(dir / "nowhere", "main", "").empty());
}

TEST(ReadTreeFiles, KeepsSubmoduleEntries) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const std::string commit = commit_file(repo, "a", "a");
  git(repo, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",vendor/lib"});
  git(repo, {"commit", "-q", "-m", "submodule"});
  EXPECT_EQ(read_tree_files(repo, "HEAD", "vendor"), std::vector<std::string>{"vendor/lib"});
}

} // namespace
} // namespace ovrin::git
