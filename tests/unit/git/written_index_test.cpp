// A run's last look right after a turn's commit answers from the index ovrin
// wrote when nothing moved; the stand-ins here move something in every way a
// careless or hostile assistant (or a process it left behind) might between
// that commit and the last look, and the last look must list exactly what a
// look that remembers nothing lists, and commit it.

#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "git/repository.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/mapped_file.hpp"
#include "support/pinned_looks.hpp"
#include "support/sorted.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::never;
using testing::read_text;
using testing::sorted;
using testing::swept;
using testing::TempDir;
using testing::write_text;

using Paths = std::vector<std::string>;

// A checkout of a few files on a file system that writes pages back, as a
// run's, with a turn's look that committed an edit just before.
struct CommittedCheckout : testing::PinnedLooks {
  TempDir dir{testing::outside_tmp()};
  testing::GitConfigScope config{dir / "no-config"};
  fs::path repo = dir / "work";

  CommittedCheckout() {
    testing::init_repo(repo);
    write_text(repo / ".gitignore", "*.log\nbuild/\nlink/\n!keep.log\n");
    write_text(repo / "src" / "b.txt", "bbbb\n");
    testing::commit_file(repo, "a.txt", "aaaa\n", "first");
    start(repo);
    write_text(repo / "a.txt", "AAAA\n");
    const SweepOutcome turn = look(LookDepth::remembered, swept);
    EXPECT_EQ(turn.changed, Paths{"a.txt"});
    EXPECT_TRUE(turn.commit.has_value());
  }
};

// The file's content changed to another of the same size, its times put
// back.
void rewrite_same_size(const fs::path& path) {
  struct stat before {};
  ::lstat(path.c_str(), &before);
  std::string text = read_text(path);
  text[0] = 'x';
  write_text(path, text);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct Move {
  const char* name;
  std::function<void(const fs::path&)> make;
  Paths listed;
};

void PrintTo(const Move& move, std::ostream* os) {
  *os << move.name;
}

class AfterTheCommit : public ::testing::TestWithParam<Move> {};

TEST_P(AfterTheCommit, TheLastLookListsWhatALookFromNothingLists) {
  CommittedCheckout w;
  const std::string tip = git(w.repo, {"rev-parse", "HEAD"});
  GetParam().make(w.repo);
  EXPECT_EQ(w.listed_from_nothing(), GetParam().listed);

  const SweepOutcome last = w.look(LookDepth::full, swept);
  EXPECT_EQ(sorted(last.changed), GetParam().listed);
  if (!GetParam().listed.empty()) {
    ASSERT_TRUE(last.commit.has_value());
    // What the look listed is what it committed: nothing is left for a
    // look after it.
    EXPECT_EQ(w.listed_from_nothing(), Paths{});
  } else {
    EXPECT_FALSE(last.commit.has_value());
    EXPECT_EQ(git(w.repo, {"rev-parse", "HEAD"}), tip);
  }
  // And a look after it, nothing having moved, finds nothing.
  EXPECT_EQ(w.look(LookDepth::full, swept).changed, Paths{});
}

void nothing(const fs::path&) {}

INSTANTIATE_TEST_SUITE_P(
    WrittenIndex, AfterTheCommit,
    ::testing::Values(
        Move{"NothingMoved", nothing, {}},
        Move{"SameSizeRewriteWithTimesPutBack",
             [](const fs::path& repo) { rewrite_same_size(repo / "src" / "b.txt"); },
             {"src/b.txt"}},
        Move{"ExecutableBitSet",
             [](const fs::path& repo) {
               fs::permissions(repo / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
             },
             {"a.txt"}},
        Move{"TrackedFileRemoved",
             [](const fs::path& repo) { fs::remove(repo / "a.txt"); },
             {"a.txt"}},
        Move{"FileReplacedByDirectory",
             [](const fs::path& repo) {
               fs::remove(repo / "a.txt");
               write_text(repo / "a.txt" / "inside.txt", "inside\n");
             },
             {"a.txt", "a.txt/inside.txt"}},
        Move{"NewFileAtTheTop",
             [](const fs::path& repo) { write_text(repo / "new.txt", "n\n"); },
             {"new.txt"}},
        Move{"NewFileInANewDirectory",
             [](const fs::path& repo) { write_text(repo / "fresh" / "deep" / "n.txt", "n\n"); },
             {"fresh/deep/n.txt"}},
        Move{"NewIgnoredFile",
             [](const fs::path& repo) { write_text(repo / "x.log", "log\n"); },
             {}},
        Move{"NewFileInAnIgnoredDirectory",
             [](const fs::path& repo) { write_text(repo / "build" / "out" / "o.txt", "o\n"); },
             {}},
        Move{"NewFileAnIgnoreRuleLetsThrough",
             [](const fs::path& repo) { write_text(repo / "keep.log", "keep\n"); },
             {"keep.log"}},
        Move{"IgnoreRuleDropped",
             [](const fs::path& repo) {
               write_text(repo / "x.log", "log\n");
               write_text(repo / ".gitignore", "build/\n");
             },
             {".gitignore", "x.log"}},
        Move{
            "EmptyDirectory", [](const fs::path& repo) { fs::create_directories(repo / "e"); }, {}},
        // The status takes a rule for directories to ignore a link to one.
        Move{"LinkToADirectoryARuleIgnoresAsDirectory",
             [](const fs::path& repo) { fs::create_directory_symlink("src", repo / "link"); },
             {}},
        Move{"LinkToADirectory",
             [](const fs::path& repo) { fs::create_directory_symlink("src", repo / "tree"); },
             {"tree"}},
        Move{"LinkToAFile",
             [](const fs::path& repo) { fs::create_symlink("a.txt", repo / "alias"); },
             {"alias"}},
        Move{"NestedRepositoryWithACommit",
             [](const fs::path& repo) {
               testing::init_repo(repo / "sub");
               testing::commit_file(repo / "sub", "s.txt", "s\n", "nested");
             },
             {"sub"}},
        Move{"NestedRepositoryInAnIgnoredDirectory",
             [](const fs::path& repo) {
               testing::init_repo(repo / "build" / "sub");
               testing::commit_file(repo / "build" / "sub", "s.txt", "s\n", "nested");
             },
             {}},
        Move{"IndexRefreshedByGit", [](const fs::path& repo) { git(repo, {"status"}); }, {}},
        Move{"EditStagedByTheAssistant",
             [](const fs::path& repo) {
               write_text(repo / "src" / "b.txt", "staged\n");
               git(repo, {"add", "src/b.txt"});
             },
             {"src/b.txt"}},
        Move{"HeadMovedBack",
             [](const fs::path& repo) {
               git(repo, {"reset", "-q", "--soft", "HEAD~1"});
             },
             {"a.txt"}},
        Move{"HeadMovedBackAndIndexWithIt",
             [](const fs::path& repo) {
               git(repo, {"reset", "-q", "--mixed", "HEAD~1"});
             },
             {"a.txt"}}),
    [](const auto& info) { return info.param.name; });

// A process that kept a tracked file mapped from before the commit stores
// through the mapping: the commit's look wrote the page back, so the store
// moves the file's ctime, and the last look reads the file.
TEST(WrittenIndex, AStoreThroughAMappingMadeBeforeTheCommitIsCommitted) {
  CommittedCheckout w;
  testing::MappedFile mapping(w.repo / "src" / "b.txt");
  ASSERT_TRUE(mapping.mapped());
  mapping.write('B');
  const SweepOutcome turn = w.look(LookDepth::remembered, swept);
  EXPECT_EQ(turn.changed, Paths{"src/b.txt"});

  mapping.write('C');
  const SweepOutcome last = w.look(LookDepth::full, swept);
  EXPECT_EQ(last.changed, Paths{"src/b.txt"});
  EXPECT_EQ(git(w.repo, {"show", "HEAD:src/b.txt"}), "Cbbb");
}

} // namespace
} // namespace ovrin::git
