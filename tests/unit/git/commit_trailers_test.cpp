// Reading the trailers of a commit message, and of a commit git wrote; and
// finding which run's publish holds a commit that has none.

#include "git/commit_trailers.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;
using Values = std::vector<std::string>;

TEST(TrailerValues, ReadsOnlyTheLastParagraphWhenItIsATrailerBlock) {
  struct Case {
    const char* message;
    Values values;
  };
  const Case cases[] = {
      {"subject\n\nOvrin-Run: 0123456789abcdef\n", {"0123456789abcdef"}},
      // Key in any ASCII case, values trimmed, every matching line in order.
      {"s\n\nbody\n\novrin-run:  a \nSigned-off-by: x\nOVRIN-RUN:\tb\t\n", {"a", "b"}},
      {"s\n\nOvrin-Run:\n", {""}},
      // Trailing white space of the message is no paragraph of its own.
      {"s\n\nOvrin-Run: a\n\n \n\t\n", {"a"}},
      // Continuation lines are passed over; a carriage return ends a line
      // like its line feed, but only "\n\n" starts a paragraph.
      {"s\n\nOvrin-Run: a\r\n  Ovrin-Run: b\r\nOvrin-Run: c\r\n", {"a", "c"}},
      {"s\r\n\r\nOvrin-Run: a\r\n", {}},
      // The first ':' ends the key.
      {"s\n\nOvrin-Run: a:b\n", {"a:b"}},
      // No trailer block at all.
      {"Ovrin-Run: a\n", {}},
      {"", {}},
      {"s\n\nOvrin-Run: a\n\nwrapped up later\n", {}},
      // A prose line or a key with white space makes the paragraph prose.
      {"s\n\nOvrin-Run: a\nno colon here\n", {}},
      {"s\n\nOvrin-Run: a\nSee also: b\n", {}},
      {"s\n\nOvrin Run: a\n", {}},
      // Another key only.
      {"s\n\nOvrin-Runs: a\nX-Ovrin-Run: b\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trailer_values(c.message, "Ovrin-Run"), c.values) << c.message;
  }
}

struct Repo {
  TempDir dir;
  std::filesystem::path path = dir / "repo";
  Repo() { testing::init_repo(path); }
};

TEST(CommitTrailerValues, ReadsTheCommitTheRevisionNames) {
  Repo r;
  commit_file(r.path, "a.txt", "a\n", "Add a\n\nOvrin-Run: 0123456789abcdef");
  commit_file(r.path, "b.txt", "b\n", "Add b");
  git(r.path, {"tag", "-a", "-m", "tagged", "v1", "HEAD~1"});
  std::filesystem::create_directories(r.path / "sub");
  const std::string key = "Ovrin-Run";
  EXPECT_EQ(commit_trailer_values(r.path / "sub", "HEAD~1", key), Values{"0123456789abcdef"});
  EXPECT_EQ(commit_trailer_values(r.path, "v1", key), Values{"0123456789abcdef"});
  EXPECT_EQ(commit_trailer_values(r.path, "main", key), Values{});
  // Names that resolve to no commit.
  for (const std::string& revision : std::vector<std::string>{
           "nope", "HEAD~5", "HEAD^{tree}", "HEAD:a.txt", std::string("HEAD\0x", 6), ""})
    EXPECT_EQ(commit_trailer_values(r.path, revision, key), std::nullopt) << revision;
}

TEST(CommitTrailerValues, FailsOnlyWithoutARepository) {
  TempDir outside;
  const std::string error =
      testing::error_of([&] { commit_trailer_values(outside.path(), "HEAD", "Ovrin-Run"); });
  EXPECT_NE(error.find("could not find repository"), std::string::npos) << error;
}

// The person's commit, then two runs on one branch: the first made two
// commits, the second one more on top. Ranges as the records say them,
// newest first, with a forged one whose tip is in no repository, and one of
// a run that published nothing of its own on the same tip.
TEST(PublishingRange, FindsTheRunWhoseOwnCommitsHoldIt) {
  Repo r;
  const std::string person = commit_file(r.path, "p.txt", "p\n", "The person's");
  const std::string first_a = commit_file(r.path, "a.txt", "a\n", "Run one, first");
  const std::string first_b = commit_file(r.path, "b.txt", "b\n", "Run one, second");
  const std::string second = commit_file(r.path, "c.txt", "c\n", "Run two");
  git(r.path, {"tag", "-a", "-m", "tagged", "v1", first_a});
  const std::vector<PublishedRange> ranges = {
      {std::string(40, 'f'), 9}, // forged: no such commit here
      {second, 0},               // published nothing of its own
      {second, 1},
      {first_b, 2},
  };
  const struct {
    std::string revision;
    std::optional<std::size_t> range;
  } cases[] = {
      {"HEAD", 1}, // the tip itself, whatever the count
      {second, 1},
      {"HEAD~1", 3},
      {"v1", 3}, // a tag counts as its commit
      {first_a.substr(0, 12), 3},
      {person, std::nullopt}, // below every run's own commits
      {"HEAD^{tree}", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(publishing_range(r.path, c.revision, ranges), c.range) << c.revision;
  EXPECT_EQ(publishing_range(r.path, "HEAD~1", {}), std::nullopt);
}

} // namespace
} // namespace ovrin::git
