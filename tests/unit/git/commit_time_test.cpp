/*
 * Checks how a commit's author time becomes RFC 3339 text, and when it becomes none. The first
 * test feeds author lines straight to author_time_text; the second writes whole commits to a
 * scratch repository and reads them back through commit_time, so finding the right header is
 * covered too. A time that can't be written gives nullopt, whereas a missing repository throws.
 */
#include "base/error.hpp"
#include "base/time.hpp"
#include "git/commit_time.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::git;
using testing::TempDir;

TEST(AuthorTimeText, WritesTheInstantInTheAuthorsOwnOffset) {
  // The clock part is the instant plus the offset, so the date can move: 1714972089 is 05:08:09
  // UTC on 6 May, and 9:30 less is 19:38:09 on 5 May.
  const struct {
    const char* line;
    std::optional<std::string> text;
  } cases[] = {
      {"A U Thor <a@example.com> 1714972089 +0200", "2024-05-06T07:08:09+02:00"},
      {"A U Thor <a@example.com> 1714972089 +0000", "2024-05-06T05:08:09+00:00"},
      {"A U Thor <a@example.com> 1714972089 -0930", "2024-05-05T19:38:09-09:30"},
      {"A U Thor <a@example.com> 0 -0100", "1969-12-31T23:00:00-01:00"},
      {"A <a@b> 1714972089 +2359", "2024-05-07T05:07:09+23:59"},
      // An offset of a whole day or more moves no instant to +00:00: none.
      {"A <a@b> 1714972089 +2400", std::nullopt},
      {"A <a@b> 1714972089 +9999", std::nullopt},
      {"A <a@b> 1714972089 +02:00", std::nullopt},
      {"A <a@b> 1714972089", std::nullopt},
      {"A <a@b> 17x4 +0200", std::nullopt},
      {"A <a@b>  +0200", std::nullopt},
      // Past the year 9999 in the author's own time, and far beyond.
      {"A <a@b> 253402300799 +0000", "9999-12-31T23:59:59+00:00"},
      {"A <a@b> 253402300799 +0100", std::nullopt},
      {"A <a@b> 99999999999999999999999 +0000", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(author_time_text(c.line), c.text) << c.line;
}

TEST(CommitTime, ReadsTheAuthorNotTheCommitter) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const std::string base = testing::commit_file(repo, "a.txt", "a");
  const std::string tree = git(repo, {"rev-parse", "HEAD^{tree}"});
  // Written as a raw object so that author and committer differ in both instant and offset; taking
  // the wrong header would change the text.
  const std::string commit =
      testing::git_with_input(repo, {"hash-object", "-t", "commit", "-w", "--stdin", "--literally"},
                              fmt::format("tree {}\nparent {}\nauthor A <a@b> 1714972089 +0200\n"
                                          "committer C <c@d> 1800000000 -0500\n\nm\n",
                                          tree, base));
  // hash-object only stores the commit; the ref gives it a name to resolve.
  git(repo, {"update-ref", "refs/heads/side", commit});

  const std::optional<std::string> text = commit_time(repo, "side");
  EXPECT_EQ(text, "2024-05-06T07:08:09+02:00");
  // The text names the same instant the header does.
  EXPECT_EQ(time::parse_rfc3339(*text), time::parse_rfc3339("2024-05-06T05:08:09Z"));

  // A day-long offset that libgit2 would silently read as +00:00.
  const std::string odd = testing::git_with_input(
      repo, {"hash-object", "-t", "commit", "-w", "--stdin", "--literally"},
      fmt::format("tree {}\nauthor A <a@b> 1714972089 +2500\ncommitter C <c@d> 1 +0000\n\nm\n",
                  tree));
  EXPECT_EQ(commit_time(repo, odd), std::nullopt);

  EXPECT_EQ(commit_time(repo, "nosuch"), std::nullopt);
  // The tree's id names an object that exists but is no commit: no time, yet no error.
  EXPECT_EQ(commit_time(repo, tree), std::nullopt);
  EXPECT_THROW(commit_time(dir / "not-a-repo", "HEAD"), Error);
}

} // namespace
} // namespace ovrin::git
