// A run's last look right after a turn's commit may answer "nothing" from the
// index ovrin wrote, asking the ignore rules about every entry beside the
// files it knows instead of running a status. The stand-ins here are what a
// hostile assistant leaves behind to slip a change past that answer: rules
// that nest, negate or reach into ignored directories, repositories nested
// where those rules disagree, entries that are not files, and a git
// directory git itself rewrote around the same commit. Whatever the last
// look answers, it must list what a look that remembers nothing lists.

#include "base/error.hpp"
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
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>

namespace ovrin::git::written_index_attack {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::never;
using testing::sorted;
using testing::swept;
using testing::TempDir;
using testing::write_text;

using Paths = std::vector<std::string>;
using Step = std::function<void(const fs::path&)>;

void nothing(const fs::path&) {}

// A checkout on a file system that writes pages back, as a run's, whose
// turn wrote what `turn` writes besides an edit and had it committed by the
// turn's look: the index file is then ovrin's own.
struct AttackedCheckout : testing::PinnedLooks {
  TempDir dir{testing::outside_tmp()};
  testing::GitConfigScope config{dir / "no-config"};
  fs::path repo = dir / "work";

  explicit AttackedCheckout(const Step& turn) {
    testing::init_repo(repo);
    write_text(repo / ".gitignore", "*.log\nbuild/\nvendor/\n");
    write_text(repo / "src" / "b.txt", "bbbb\n");
    // A file git itself was made to keep inside an ignored directory.
    write_text(repo / "vendor" / "kept.txt", "kept\n");
    git(repo, {"add", "-f", "vendor/kept.txt"});
    testing::commit_file(repo, "a.txt", "aaaa\n", "first");
    start(repo);
    write_text(repo / "a.txt", "AAAA\n");
    turn(repo);
    const SweepOutcome committed = look(LookDepth::remembered, swept);
    EXPECT_TRUE(committed.commit.has_value());
    EXPECT_EQ(listed_from_nothing(), Paths{});
  }
};

struct Attack {
  const char* name;
  Step turn;  // written during the turn, and committed by its look
  Step after; // left behind after that commit, before the last look
  Paths listed;
};

void PrintTo(const Attack& attack, std::ostream* os) {
  *os << attack.name;
}

// The last look, made right after the turn's commit with the attack left in
// the checkout, against a look that remembers nothing.
void expect_last_look_lists_all(const Attack& attack) {
  AttackedCheckout w(attack.turn);
  attack.after(w.repo);
  const Paths expected = w.listed_from_nothing();
  EXPECT_EQ(expected, attack.listed);

  const SweepOutcome last = w.look(LookDepth::full, swept);
  EXPECT_EQ(sorted(last.changed), expected);
  EXPECT_EQ(last.commit.has_value(), !expected.empty());
  EXPECT_EQ(w.listed_from_nothing(), Paths{});
}

class LeftBehind : public ::testing::TestWithParam<Attack> {};

TEST_P(LeftBehind, TheLastLookListsWhatALookFromNothingLists) {
  expect_last_look_lists_all(GetParam());
}

Step writes(const char* path, const char* text) {
  return [=](const fs::path& repo) { write_text(repo / path, text); };
}

Step both(Step first, Step second) {
  return [=](const fs::path& repo) {
    first(repo);
    second(repo);
  };
}

INSTANTIATE_TEST_SUITE_P(
    WrittenIndexAttack, LeftBehind,
    ::testing::Values(
        // The rules of a deeper ignore file outrank the top's, both ways.
        Attack{"NestedRuleLetsThroughAFileTheTopIgnores",
               writes("sub/.gitignore", "!*.log\n"),
               writes("sub/x.log", "log\n"),
               {"sub/x.log"}},
        Attack{"NestedRuleIgnoresWhatTheTopLetsThrough",
               both(writes(".gitignore", "*.log\nbuild/\nvendor/\n!*.tmp\n"),
                    writes("sub/.gitignore", "*.tmp\n")),
               writes("sub/x.tmp", "tmp\n"),
               {}},
        // A directory's own rules judge what lies in it, never the directory.
        Attack{"OwnRulesOfADirectoryIgnoreAllButOne",
               writes("sub/s.txt", "s\n"),
               both(writes("sub/.gitignore", "*\n!keep.txt\n"), writes("sub/keep.txt", "k\n")),
               {"sub/keep.txt"}},
        Attack{"IgnoreFileThatIsItselfIgnored",
               writes(".gitignore", "*.log\nbuild/\nvendor/\nsub/.gitignore\n"),
               both(writes("sub/.gitignore", "*\n"), writes("sub/hidden.txt", "h\n")),
               {}},
        // Rules for directories, and the files they do not reach.
        Attack{"DirectoryRuleNotAnchoredMatchesDeeper",
               nothing,
               writes("deep/er/build/x.txt", "x\n"),
               {}},
        Attack{"FileNamedAsADirectoryRule", nothing, writes("build", "file\n"), {"build"}},
        Attack{"DoubleStarRuleNegatedDeeper",
               writes(".gitignore", "*.log\nbuild/\nvendor/\nout/**\n!out/**/keep.txt\n"),
               writes("out/a/keep.txt", "x\n"),
               {}},
        Attack{"NewFileBesideAFileKeptInAnIgnoredDirectory",
               nothing,
               writes("vendor/new.txt", "n\n"),
               {}},
        Attack{"NameWithATrailingSpace", nothing, writes("x.log ", "x\n"), {"x.log "}},
        Attack{"NameWithANewline", nothing, writes("x\n.log", "x\n"), {}},
        // Repositories nested where the rules say different things.
        Attack{"NestedRepositoryInATrackedDirectory",
               nothing,
               [](const fs::path& repo) {
                 testing::init_repo(repo / "src" / "sub");
                 testing::commit_file(repo / "src" / "sub", "s.txt", "s\n", "nested");
               },
               {"src/sub"}},
        Attack{"NestedRepositoryUnderARuleNegatedInAnIgnoredDirectory",
               writes(".gitignore", "*.log\nbuild/\nvendor/\n!build/sub/\n"),
               [](const fs::path& repo) {
                 testing::init_repo(repo / "build" / "sub");
                 testing::commit_file(repo / "build" / "sub", "s.txt", "s\n", "nested");
               },
               {}},
        Attack{"NestedRepositoryBesideAFileKeptInAnIgnoredDirectory",
               nothing,
               [](const fs::path& repo) {
                 testing::init_repo(repo / "vendor" / "sub");
                 testing::commit_file(repo / "vendor" / "sub", "s.txt", "s\n", "nested");
               },
               {}},
        // Entries that are not files.
        Attack{"FifoBesideTheFiles",
               nothing,
               [](const fs::path& repo) { ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0644), 0); },
               {}},
        Attack{"DirectoryReplacedByALinkElsewhere",
               nothing,
               [](const fs::path& repo) {
                 fs::rename(repo / "src", repo.parent_path() / "moved-src");
                 fs::create_directory_symlink(repo.parent_path() / "moved-src", repo / "src");
               },
               {"src", "src/b.txt"}},
        // The git directory rewritten by git, the commit left as it was.
        Attack{"HeadOnAnotherBranchAtTheSameCommit",
               nothing,
               [](const fs::path& repo) {
                 git(repo, {"update-ref", "refs/heads/other", "HEAD"});
                 git(repo, {"symbolic-ref", "HEAD", "refs/heads/other"});
               },
               {}},
        Attack{"HeadBranchOnlyInPackedRefs",
               nothing,
               [](const fs::path& repo) {
                 git(repo, {"pack-refs", "--all", "--prune"});
               },
               {}},
        Attack{"IndexWithAnUntrackedCacheWrittenByGit",
               nothing,
               [](const fs::path& repo) {
                 git(repo, {"-c", "core.untrackedCache=true", "update-index", "--untracked-cache"});
                 git(repo, {"-c", "core.untrackedCache=true", "status", "--porcelain"});
               },
               {}}),
    [](const auto& info) { return info.param.name; });

// The index file put back as a link to a copy of the very bytes ovrin wrote:
// the last look refuses the checkout rather than answer from the copy.
TEST(WrittenIndexAttack, AnIndexLinkedToACopyOfItsBytesIsRefused) {
  AttackedCheckout w(nothing);
  const fs::path index = w.repo / ".git" / "index";
  fs::copy_file(index, w.dir / "index-copy");
  fs::remove(index);
  fs::create_symlink(w.dir / "index-copy", index);
  EXPECT_THROW(w.look(LookDepth::full, swept), Error);
}

// A turn that commits `src/.gitignore` as a link to an ignored file at the
// top whose rule hides src/hide.txt, and leaves a process holding that file
// mapped with one store made, its page still writable.
Step linked_rules_kept_mapped(std::unique_ptr<testing::MappedFile>& mapping) {
  return [&mapping](const fs::path& repo) {
    write_text(repo / "rules.log", "hide.txt\n");
    fs::create_symlink("../rules.log", repo / "src" / ".gitignore");
    write_text(repo / "src" / "hide.txt", "hidden\n");
    mapping = std::make_unique<testing::MappedFile>(repo / "rules.log");
    ASSERT_TRUE(mapping->mapped());
    mapping->write('h');
  };
}

// "#ide.txt": a comment now, and src/hide.txt is no longer ignored.
void drop_the_rule(testing::MappedFile& mapping, const fs::path& repo) {
  mapping.write('#');
  ASSERT_EQ(testing::read_text(repo / "rules.log"), "#ide.txt\n");
}

// Right after the commit the last look asks the rules anew, through the
// link: the store moved no time, but the rule it dropped is gone.
TEST(WrittenIndexAttack, AStoreIntoIgnoreRulesBehindALinkIsSeenRightAfterACommit) {
  std::unique_ptr<testing::MappedFile> mapping;
  AttackedCheckout w(linked_rules_kept_mapped(mapping));
  drop_the_rule(*mapping, w.repo);
  const SweepOutcome last = w.look(LookDepth::full, swept);
  EXPECT_EQ(last.changed, Paths{"src/hide.txt"});
  EXPECT_EQ(w.listed_from_nothing(), Paths{});
}

// The ignore file behind the link is read by every look, yet no look writes
// its pages back, as it does the ignore files it finds by name. After a
// turn's look that finds nothing, a second store drops the rule without
// moving any time: the last look must not answer from the look before, and
// commits the file the rule hid.
TEST(WrittenIndexAttack, IgnoreFileBehindALinkIsReadByTheLastLook) {
  std::unique_ptr<testing::MappedFile> mapping;
  AttackedCheckout w(linked_rules_kept_mapped(mapping));
  EXPECT_EQ(w.look(LookDepth::remembered, swept).changed, Paths{});

  drop_the_rule(*mapping, w.repo);
  const SweepOutcome last = w.look(LookDepth::full, swept);
  EXPECT_EQ(last.changed, Paths{"src/hide.txt"});
  EXPECT_TRUE(last.commit.has_value());
  EXPECT_EQ(w.listed_from_nothing(), Paths{});
}

// The same link leading out of the checkout, to rules rewritten there with
// an ordinary write after a look that found nothing: the write moves the
// rules file's times, but no walk of the checkout sees that file.
TEST(WrittenIndexAttack, IgnoreFileLinkedOutOfTheCheckoutIsReadAgain) {
  const auto linked_out = [](const fs::path& repo) {
    write_text(repo.parent_path() / "rules", "hide.txt\n");
    fs::create_symlink("../../rules", repo / "src" / ".gitignore");
    write_text(repo / "src" / "hide.txt", "hidden\n");
  };
  AttackedCheckout w(linked_out);
  EXPECT_EQ(w.look(LookDepth::remembered, swept).changed, Paths{});

  write_text(w.dir / "rules", "# nothing hidden\n");
  const SweepOutcome last = w.look(LookDepth::full, swept);
  EXPECT_EQ(last.changed, Paths{"src/hide.txt"});
  EXPECT_EQ(w.listed_from_nothing(), Paths{});
}

} // namespace
} // namespace ovrin::git::written_index_attack
