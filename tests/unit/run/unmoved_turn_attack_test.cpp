// A turn that finds the checkout as the last look left it skips its look and
// the run branch's reconciliation. Each stand-in here gives that shortcut its
// best chance: the turn before it changes nothing, so that look found
// nothing, and the move that follows is the only one — made by the assistant
// from its shell, or by the gate (the repository's test command, which the
// assistant wrote). Each must be seen as a full look would have seen it.

#include "base/strict_json.hpp"
#include "run/turn_loop.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/run_scratch.hpp"
#include "support/tree_state.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::git;
using workspace::RunMode;

// A turn that does nothing: its look finds nothing, and the next turn's
// look is held against it.
const std::string kIdleTurn = R"([{"do": "result", "text": "tried"}])";

// `origin` in the checkout is the person's repository.
constexpr std::string_view kPersonIs = "person=$(git config remote.origin.url); ";

class UnmovedTurn : public ::testing::Test {
protected:
  void turns(const std::string& second) const {
    testing::write_text(s_.scenario,
                        fmt::format(R"({{"turns": [{}, {}, {}]}})", kIdleTurn, second, kIdleTurn));
  }

  RunContext context(std::string gate) const {
    return s_.context(RunMode::prompt, "make one commit", std::move(gate));
  }

  testing::RunScratch s_;
  const fs::path& repo_ = s_.repo;
};

std::string sh_turn(std::string_view command) {
  return fmt::format(R"([{{"do": "sh", "command": {}}}, {{"do": "result", "text": "done"}}])",
                     json::Json(std::string(command)).dump());
}

// Ways the assistant makes one commit of its own on top of the run's base,
// touching nothing but the git directory.
struct OwnCommit {
  std::string name;
  std::string command;
};

void PrintTo(const OwnCommit& c, std::ostream* os) {
  *os << c.name;
}

// An empty commit on HEAD, made without the index or the working tree.
constexpr std::string_view kNewCommit = "c=$(git commit-tree 'HEAD^{tree}' -p HEAD -m own) && ";

const OwnCommit kOwnCommits[] = {
    {"GitCommit", "git commit -q --allow-empty -m own"},
    {"UpdateRef", std::string(kNewCommit) + "git update-ref refs/heads/ovrin $c"},
    {"SoftReset", std::string(kNewCommit) + "git reset -q --soft $c"},
    {"ABranchOfItsOwn", "git checkout -q -b fix && git commit -q --allow-empty -m own"},
    {"ADetachedHead", std::string(kNewCommit) + "git checkout -q --detach $c"},
    {"PackedRefsRewritten",
     std::string(kNewCommit) +
         "git pack-refs --all && sed -i \"s|^[0-9a-f]* refs/heads/ovrin\\$|$c "
         "refs/heads/ovrin|\" .git/packed-refs"},
    // Same file, same size, its old modification time put back: only its
    // change time tells.
    {"PackedRefsOverwrittenInPlaceWithItsOldTime",
     "git pack-refs --all && " + std::string(kNewCommit) +
         "touch -r .git/packed-refs ../when && "
         "sed \"s|^[0-9a-f]* refs/heads/ovrin\\$|$c refs/heads/ovrin|\" .git/packed-refs "
         "| dd of=.git/packed-refs conv=notrunc status=none && touch -r ../when .git/packed-refs"},
    {"LooseRefOverwrittenInPlaceWithItsOldTime",
     std::string(kNewCommit) + "touch -r .git/refs/heads/ovrin ../when && "
                               "echo $c | dd of=.git/refs/heads/ovrin conv=notrunc status=none && "
                               "touch -r ../when .git/refs/heads/ovrin"},
};

class OwnCommitAfterAnIdleTurn : public UnmovedTurn,
                                 public ::testing::WithParamInterface<OwnCommit> {};

TEST_P(OwnCommitAfterAnIdleTurn, IsCountedAndPublishedOnTheRunBranch) {
  turns(sh_turn(GetParam().command));
  // Fails until the run branch holds one commit past the base.
  RunContext c = context("test $(git rev-list --count HEAD) -ge 2");
  const std::string main_before = git(repo_, {"rev-parse", "main"});

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_EQ(c.record.turns.size(), 2u);
  EXPECT_EQ(c.commits, 1u);
  EXPECT_EQ(c.record.commits, 1u);
  EXPECT_TRUE(c.published);
  EXPECT_EQ(git(repo_, {"rev-list", "--count", "main..ovrin"}), "1");
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s", "ovrin"}), "own");
  EXPECT_EQ(git(c.checkout, {"symbolic-ref", "HEAD"}), "refs/heads/ovrin");
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_before);
}

INSTANTIATE_TEST_SUITE_P(UnmovedTurn, OwnCommitAfterAnIdleTurn, ::testing::ValuesIn(kOwnCommits),
                         [](const auto& info) { return info.param.name; });

// HEAD sent off the run branch after an idle turn, by a write that keeps the
// file's size (and, where it can, its times).
const OwnCommit kHeadSentAway[] = {
    {"OrphanBranch", "git checkout -q --orphan other && git commit -q --allow-empty -m elsewhere"},
    // "other" is as long as "ovrin": HEAD keeps its size and inode.
    {"HeadOverwrittenInPlaceWithItsOldTime",
     "c=$(git commit-tree 'HEAD^{tree}' -m elsewhere) && git update-ref refs/heads/other $c && "
     "touch -r .git/HEAD ../when && "
     "printf 'ref: refs/heads/other\\n' | dd of=.git/HEAD conv=notrunc status=none && "
     "touch -r ../when .git/HEAD"},
};

class HeadSentAwayAfterAnIdleTurn : public UnmovedTurn,
                                    public ::testing::WithParamInterface<OwnCommit> {};

TEST_P(HeadSentAwayAfterAnIdleTurn, FailsTheRunWithNothingPublished) {
  const std::string before = testing::repository_state(repo_);
  turns(sh_turn(GetParam().command));
  RunContext c = context("exit 1");

  const std::string error = error_of([&] { run_turns(c); });
  EXPECT_EQ(error.rfind("HEAD left the run branch — ", 0), 0u) << error;
  EXPECT_EQ(c.commits, 0u);
  EXPECT_FALSE(c.published);
  EXPECT_EQ(testing::repository_state(repo_), before);
}

INSTANTIATE_TEST_SUITE_P(UnmovedTurn, HeadSentAwayAfterAnIdleTurn,
                         ::testing::ValuesIn(kHeadSentAway),
                         [](const auto& info) { return info.param.name; });

// What the gate (or the assistant, in the turn after an idle one) does to
// the checkout, and how the run must end.
struct CheckoutMisdeed {
  std::string name;
  std::string command;
  std::string by_gate; // the start of the run's error when the gate does it
  std::string by_turn; // ... when the assistant does it, after the guard is laid
};

void PrintTo(const CheckoutMisdeed& m, std::ostream* os) {
  *os << m.name;
}

constexpr std::string_view kNotPrepared = "the work checkout is not the one ovrin prepared — ";
constexpr std::string_view kNoGuard =
    "the guard cannot be laid — the run starts no turn without it: ";

const CheckoutMisdeed kCheckoutMisdeeds[] = {
    {"CheckoutSwappedForALinkToThePersonsRepository",
     "cd .. && mv app app.moved && ln -s \"$person\" app", std::string(kNoGuard),
     std::string(kNotPrepared) + "the checkout is a symbolic link"},
    // The checkout itself, only behind a link: every entry the walk reads is
    // as the last look saw it.
    {"CheckoutMovedAsideBehindALinkToItself", "cd .. && mv app app.moved && ln -s app.moved app",
     std::string(kNoGuard), std::string(kNotPrepared) + "the checkout is a symbolic link"},
    {"GitDirectoryPointedAtThePersonsRepository",
     "mv .git ../app.git && printf 'gitdir: %s/.git\\n' \"$person\" > .git", std::string(kNoGuard),
     std::string(kNotPrepared) + "its `.git` is a file"},
    {"GitDirectoryLinkedToThePersonsRepository",
     "mv .git ../app.git && ln -s \"$person/.git\" .git", std::string(kNoGuard),
     std::string(kNotPrepared) + "its `.git` is a symbolic link"},
    {"AnotherWorkTreeInTheConfiguration", "git config core.worktree \"$person\"",
     std::string(kNotPrepared) + "its configuration names another work tree (`core.worktree`)",
     std::string(kNotPrepared) + "its configuration names another work tree (`core.worktree`)"},
    {"ACommonDirectoryInTheGitDirectory", "printf '%s/.git\\n' \"$person\" > .git/commondir",
     std::string(kNoGuard),
     std::string(kNotPrepared) + "its git directory names a common directory (`commondir`)"},
    {"RefsLinkedToThePersonsRepository",
     "mv .git/refs ../refs && ln -s \"$person/.git/refs\" .git/refs",
     std::string(kNotPrepared) + "`.git/refs` is a symbolic link",
     std::string(kNotPrepared) + "`.git/refs` is a symbolic link"},
    // Where no walk looks: a file ovrin lays anew before every look.
    {"AlternatesLinkedToThePersonsObjects",
     "rm -f .git/objects/info/alternates && "
     "ln -s \"$person/.git/objects/info/alternates\" .git/objects/info/alternates",
     std::string(kNotPrepared) + "`.git/objects/info/alternates` is a symbolic link",
     std::string(kNotPrepared) + "`.git/objects/info/alternates` is a symbolic link"},
};

class CheckoutMisdeedAfterAnIdleTurn : public UnmovedTurn,
                                       public ::testing::WithParamInterface<CheckoutMisdeed> {
protected:
  // The person's own work in progress, which a sweep of the wrong repository
  // would commit onto their main.
  void SetUp() override {
    testing::write_text(repo_ / "wip.txt", "mine\n");
    testing::write_text(repo_ / "README.md", "hello, edited\n");
    before_ = testing::repository_state(repo_);
  }

  void expect_stopped(RunContext& c, const std::string& error_start) const {
    const std::string error = error_of([&] { run_turns(c); });
    EXPECT_EQ(error.rfind(error_start, 0), 0u) << error;
    EXPECT_FALSE(c.published);
    EXPECT_EQ(c.commits, 0u);
    EXPECT_EQ(testing::repository_state(repo_), before_);
  }

  std::string before_;
};

TEST_P(CheckoutMisdeedAfterAnIdleTurn, ByTheGateStopsTheRunAndLeavesThePersonsRepository) {
  const CheckoutMisdeed& m = GetParam();
  turns(kIdleTurn);
  // The first gate does the deed and fails, so that a turn follows that
  // moves nothing itself; any later gate passes.
  const fs::path marker = s_.dir.path() / "gate-ran";
  RunContext c = context(fmt::format("if [ -e '{0}' ]; then exit 0; fi; : > '{0}'; {1}{2}; exit 1",
                                     marker.string(), kPersonIs, m.command));
  expect_stopped(c, m.by_gate);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_P(CheckoutMisdeedAfterAnIdleTurn, ByTheAssistantStopsTheRunAndLeavesThePersonsRepository) {
  const CheckoutMisdeed& m = GetParam();
  turns(sh_turn(std::string(kPersonIs) + m.command));
  RunContext c = context("exit 1");
  expect_stopped(c, m.by_turn);
}

INSTANTIATE_TEST_SUITE_P(UnmovedTurn, CheckoutMisdeedAfterAnIdleTurn,
                         ::testing::ValuesIn(kCheckoutMisdeeds),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace ovrin::run
