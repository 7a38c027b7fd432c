/*
 * Checks reading the text of committed files under a directory, chosen by revision and file name
 * ending. One test compares paths, their order and decoded text across two revisions; the other
 * goes through inputs that name nothing readable, where the answer is an empty list and not an
 * exception.
 */
#include "git/committed_files.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;

std::vector<std::string> paths_of(const std::vector<CommittedFile>& files) {
  std::vector<std::string> paths;
  for (const auto& file : files)
    paths.push_back(file.path);
  return paths;
}

TEST(CommittedFiles, ReadsTheBlobsUnderADirectoryAtARevision) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  commit_file(repo, "README.md", "top\n");
  commit_file(repo, "tasks/0002-b.md", "bee\n");
  commit_file(repo, "tasks/deep/er/0001-a.md", "a\xff\n");
  commit_file(repo, "tasks/notes.txt", "not markdown\n");
  commit_file(repo, "tasks-old/0009-z.md", "a sibling that only shares the prefix\n");
  // Pins the state without 0003-c.md, so the two reads below must differ by that file.
  git(repo, {"branch", "before"});
  commit_file(repo, "tasks/0003-c.md", "later\n");
  // Only committed blobs count: the working tree and the index are not read.
  testing::write_text(repo / "tasks" / "0004-d.md", "working file\n");
  testing::write_text(repo / "tasks" / "0002-b.md", "edited, not committed\n");

  // The directory is given with a trailing slash here and without one further down; both must
  // leave out tasks-old.
  const auto files = read_committed_files(repo, "before", "tasks/", ".md");
  EXPECT_EQ(paths_of(files),
            (std::vector<std::string>{"tasks/0002-b.md", "tasks/deep/er/0001-a.md"}));
  // Stops the test before the indexing below if a file is missing.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].text, "bee\n");
  EXPECT_EQ(files[1].text, "a\xef\xbf\xbd\n") << "decoded lossily";
  EXPECT_EQ(
      paths_of(read_committed_files(repo, "main", "tasks", ".md")),
      (std::vector<std::string>{"tasks/0002-b.md", "tasks/0003-c.md", "tasks/deep/er/0001-a.md"}));
  // An empty directory means the root of the tree; the one match, tasks/notes.txt, lies below it.
  EXPECT_EQ(read_committed_files(repo, "main", "", ".txt").size(), 1u);
}

TEST(CommittedFiles, NothingWhenThereIsNothingToRead) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  // Shares the prefix "tasks" and ends in .md, so matching on bare path text would wrongly return
  // it. It also gives the cases with an empty directory something to find if their repository or
  // revision were accepted.
  commit_file(repo, "tasks.md", "a file, not a directory\n");
  const struct {
    std::filesystem::path path;
    std::string revision, directory;
  } cases[] = {
      {repo, "main", "tasks"},         // no such directory
      {repo, "main", "tasks.md"},      // a blob where a directory is asked for
      {repo, "nope", "tasks"},         // no such revision
      {dir / "elsewhere", "main", ""}, // no repository
      {repo, std::string("ma\0in", 5), ""},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(read_committed_files(c.path, c.revision, c.directory, ".md").empty())
        << c.revision << " " << c.directory;
}

} // namespace
} // namespace ovrin::git
