/*
 * Checks the walk over the files of a committed tree: one callback picks paths, a second receives
 * the bytes of those picked. The tests build small repositories and record what the callbacks are
 * given. A false return means there was no tree to walk, and an exception thrown by a callback
 * must come out unchanged.
 */
#include "git/committed_blobs.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

namespace ovrin::git {
namespace {

using testing::git;
using testing::TempDir;

TEST(ForEachCommittedBlob, VisitsEachWantedFileOnceWithItsCommittedBytes) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  testing::write_text(repo / "Cargo.toml", "[package]\n");
  testing::write_text(repo / "src" / "lib.rs", "pub mod a;\n");
  // The explicit length keeps the zero byte; content cut at it would arrive as "bin" and fail the
  // comparison below.
  testing::write_text(repo / "src" / "deep" / "x" / "a.rs", std::string("bin\0ary", 7));
  testing::write_text(repo / "notes.txt", "not wanted\n");
  std::filesystem::create_symlink("lib.rs", repo / "src" / "link.rs");
  // This commit must also take in the files written above, so it comes after them and before the
  // edits below.
  testing::commit_file(repo, "README.md", "r");
  // Only what is committed counts, not the working tree.
  testing::write_text(repo / "src" / "lib.rs", "changed, not committed\n");
  testing::write_text(repo / "src" / "new.rs", "untracked\n");

  std::map<std::string, std::string> seen;
  std::size_t asked = 0;
  const bool read = for_each_committed_blob(
      repo, "refs/heads/main",
      [&](std::string_view path) {
        ++asked;
        return path.ends_with(".rs") || path == "Cargo.toml";
      },
      [&](std::string_view path, std::string_view content) {
        // emplace reports false for a path already in the map, so a second visit to one file fails
        // here.
        EXPECT_TRUE(seen.emplace(path, content).second) << path;
      });
  EXPECT_TRUE(read);
  const std::map<std::string, std::string> expected = {
      {"Cargo.toml", "[package]\n"},
      {"src/deep/x/a.rs", std::string("bin\0ary", 7)},
      {"src/lib.rs", "pub mod a;\n"},
  };
  EXPECT_EQ(seen, expected);
  // Every regular file was offered once; the link was never a candidate.
  EXPECT_EQ(asked, 5u);
}

TEST(ForEachCommittedBlob, NothingIsVisitedWithoutATree) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  // Wanting all paths makes a wrongly started walk reach the failing visitor.
  const auto any = [](std::string_view) { return true; };
  const auto never = [](std::string_view, std::string_view) { FAIL(); };
  EXPECT_FALSE(for_each_committed_blob(repo, "refs/heads/main", any, never)); // unborn
  // With main now born, the next false can come only from the ref's name.
  testing::commit_file(repo, "a.txt", "a");
  EXPECT_FALSE(for_each_committed_blob(repo, "refs/heads/nosuch", any, never));
  EXPECT_FALSE(for_each_committed_blob(dir / "nothing", "HEAD", any, never));
}

TEST(ForEachCommittedBlob, AVisitorsExceptionReachesTheCaller) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  // One directory down, so the throw has to pass out of a nested tree.
  testing::commit_file(repo, "a/b.txt", "b");
  EXPECT_THROW(for_each_committed_blob(
                   repo, "HEAD", [](std::string_view) { return true; },
                   [](std::string_view, std::string_view) { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

} // namespace
} // namespace ovrin::git
