#include "git/merge.hpp"
#include "support/error_of.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::git_result;
using testing::git_with_input;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// `branch`'s tip in `repo`, 40 hexadecimal digits; empty when it has none.
std::string published(const fs::path& repo, const std::string& branch) {
  std::string id = git_result(repo, {"rev-parse", "--verify", "-q", branch}).out;
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// The person's repository, `main` checked out with a.txt and b.txt, their
// own identity configured, and the run branch `ovrin` made from main.
struct Landing {
  TempDir dir;
  testing::GitConfigScope config{dir / "no-config"};
  fs::path repo = dir / "person";
  std::string base;

  Landing() {
    testing::init_repo(repo);
    git(repo, {"config", "user.name", "Person"});
    git(repo, {"config", "user.email", "person@example.invalid"});
    write_text(repo / "a.txt", "a\n");
    base = commit_file(repo, "b.txt", "b\n", "base");
    git(repo, {"branch", "ovrin"});
  }

  // A commit on `branch` writing `file`, made without touching main's files.
  std::string commit_on(const std::string& branch, const std::string& file,
                        const std::string& contents) const {
    git(repo, {"checkout", "-q", branch});
    const std::string id = commit_file(repo, file, contents, "on " + branch);
    git(repo, {"checkout", "-q", "main"});
    return id;
  }
  std::string tip(const std::string& branch) const {
    return git_result(repo, {"rev-parse", "--verify", "-q", branch}).out;
  }
  // Lands `branch` as a run that has just published it would: at its tip.
  MergeOutcome land(const std::string& branch = "ovrin") const {
    return merge_run_branch(repo, std::nullopt, branch, published(repo, branch));
  }
};

TEST(MergeRunBranch, ABranchTheTargetContainsIsUpToDate) {
  Landing l;
  EXPECT_EQ(l.land(), MergeOutcome(UpToDate{l.base}));
  const std::string later = commit_file(l.repo, "c.txt", "c\n");
  EXPECT_EQ(l.land(), MergeOutcome(UpToDate{l.base}));
  EXPECT_EQ(l.tip("main"), later + "\n");
  EXPECT_EQ(testing::error_of([&] { l.land("nope"); }), "no branch `nope` in " + l.repo.string());
}

TEST(MergeRunBranch, FastForwardsACleanCheckoutWithItsFiles) {
  Landing l;
  const std::string tip = l.commit_on("ovrin", "a.txt", "run\n");
  EXPECT_EQ(l.land(), MergeOutcome(Merged{l.base, tip, tip, l.repo}));
  EXPECT_EQ(l.tip("main"), tip + "\n");
  EXPECT_EQ(read_text(l.repo / "a.txt"), "run\n");
  EXPECT_EQ(git(l.repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(l.repo, {"reflog", "-1", "--format=%gs", "main"}), "ovrin: fast-forward to ovrin");
}

TEST(MergeRunBranch, FastForwardsATargetNoWorkTreeHasCheckedOut) {
  Landing l;
  const std::string tip = l.commit_on("ovrin", "a.txt", "run\n");
  const fs::path bare = l.dir / "bare.git";
  git(l.dir.path(), {"clone", "-q", "--bare", l.repo.string(), bare.string()});
  EXPECT_EQ(merge_run_branch(bare, std::string("main"), "ovrin", tip),
            MergeOutcome(Merged{l.base, tip, tip, std::nullopt}));
  EXPECT_EQ(git(bare, {"rev-parse", "main"}), tip);
  // The person is on another branch: main moves, their files do not.
  git(l.repo, {"checkout", "-q", "-b", "elsewhere"});
  EXPECT_EQ(l.land(), MergeOutcome(Merged{l.base, tip, tip, std::nullopt}));
  EXPECT_EQ(l.tip("main"), tip + "\n");
  EXPECT_EQ(read_text(l.repo / "a.txt"), "a\n");
  EXPECT_EQ(git(l.repo, {"reflog", "-1", "--format=%gs", "main"}), "ovrin: fast-forward to ovrin");
}

// After the run published it, the branch was moved as an assistant left
// running could move it (`git update-ref` in the person's repository). What
// the branch holds now never lands, nor counts as already there; the
// refusal names both commits, and nothing in the repository changes.
TEST(MergeRunBranch, ABranchMovedSinceItWasPublishedIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    // Moves `ovrin` away from the published commit; returns where it is now.
    std::function<std::string(const Landing&)> move;
  };
  for (const Case& c : {
           Case{"a commit on top",
                [](const Landing& l) { return l.commit_on("ovrin", "evil.txt", "evil\n"); }},
           Case{"back to a commit main already has",
                [](const Landing& l) {
                  git(l.repo, {"update-ref", "refs/heads/ovrin", l.base});
                  return l.base;
                }},
           Case{"a history of its own",
                [](const Landing& l) {
                  const std::string tree = git(l.repo, {"rev-parse", "main^{tree}"});
                  const std::string own = git(l.repo, {"commit-tree", tree, "-m", "evil"});
                  git(l.repo, {"update-ref", "refs/heads/ovrin", own});
                  return own;
                }},
       }) {
    SCOPED_TRACE(c.name);
    Landing l;
    const std::string published_tip = l.commit_on("ovrin", "a.txt", "run\n");
    const std::string now = c.move(l);
    const std::string before = testing::repository_state(l.repo);
    const MergeOutcome outcome = merge_run_branch(l.repo, std::nullopt, "ovrin", published_tip);
    EXPECT_EQ(outcome, MergeOutcome(moved_branch_refusal(l.repo, "ovrin", published_tip, now)));
    EXPECT_EQ(testing::repository_state(l.repo), before);
    EXPECT_EQ(l.tip("main"), l.base + "\n");
  }
}

TEST(MovedBranchRefusal, NamesBothCommitsTheLogThatShowsThemAndTheMergeByHand) {
  const std::string published_tip(40, 'a');
  const std::string now(40, 'b');
  EXPECT_EQ(moved_branch_refusal("/src/web", "ovrin", published_tip, now),
            (AdvanceRefusal{"`ovrin` moved after a run published it: published at aaaaaaaa, now at "
                            "bbbbbbbb",
                            "see what changed with `git -C /src/web log -p aaaaaaaa..bbbbbbbb`; to "
                            "land it all the same, merge it with git: `git -C /src/web merge "
                            "bbbbbbbb`"}));
}

TEST(MergeRunBranch, DivergedHistoriesGetAMergeCommit) {
  Landing l;
  const std::string tip = l.commit_on("ovrin", "a.txt", "run\n");
  const std::string mine = commit_file(l.repo, "b.txt", "mine\n", "person's");
  const MergeOutcome outcome = l.land();
  const auto* merged = std::get_if<Merged>(&outcome);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->from, mine);
  EXPECT_EQ(merged->landed, tip);
  EXPECT_EQ(merged->checkout, std::optional<fs::path>(l.repo));
  EXPECT_EQ(l.tip("main"), merged->to + "\n");
  EXPECT_EQ(git(l.repo, {"log", "-1", "--format=%P|%an <%ae>|%cn", "main"}),
            mine + " " + tip + "|Person <person@example.invalid>|Person");
  const std::string raw = git(l.repo, {"cat-file", "commit", "main"});
  // The fixture's git output loses its last newline: the message is exactly
  // "Merge branch 'ovrin'\n".
  EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), "Merge branch 'ovrin'");
  EXPECT_EQ(git(l.repo, {"reflog", "-1", "--format=%gs", "main"}), "ovrin: merge ovrin");
  EXPECT_EQ(read_text(l.repo / "a.txt"), "run\n");
  EXPECT_EQ(read_text(l.repo / "b.txt"), "mine\n");
  EXPECT_EQ(git(l.repo, {"status", "--porcelain"}), "");
}

TEST(MergeRunBranch, ConflictsAreRefusedAndNothingMoves) {
  Landing l;
  git(l.repo, {"checkout", "-q", "ovrin"});
  write_text(l.repo / "a.txt", "run a\n");
  commit_file(l.repo, "b.txt", "run b\n", "run");
  git(l.repo, {"checkout", "-q", "main"});
  write_text(l.repo / "a.txt", "my a\n");
  const std::string mine = commit_file(l.repo, "b.txt", "my b\n", "mine");
  const std::string objects = git(l.repo, {"count-objects"});
  EXPECT_EQ(l.land(), MergeOutcome(AdvanceRefusal{"merging `ovrin` into `main` conflicts",
                                                  "conflicting: a.txt, b.txt"}));
  EXPECT_EQ(l.tip("main"), mine + "\n");
  EXPECT_EQ(git(l.repo, {"count-objects"}), objects);
  EXPECT_EQ(read_text(l.repo / "a.txt"), "my a\n");
}

TEST(MergeRunBranch, RefusesWhatWouldHurtTheCheckout) {
  struct Case {
    const char* name;
    bool diverged;
    std::function<void(const fs::path&)> local;
    AdvanceRefusal refusal;
  };
  TempDir names;
  for (const Case& c : {
           Case{"merge in progress, fast-forward",
                false,
                [](const fs::path& r) { write_text(r / ".git" / "MERGE_HEAD", "x\n"); },
                {"{} has a merge in progress", "finish or abort it first"}},
           Case{"merge in progress, merge",
                true,
                [](const fs::path& r) { write_text(r / ".git" / "MERGE_HEAD", "x\n"); },
                {"{} has a merge in progress", "finish or abort it first"}},
           Case{"dirty file the update writes",
                false,
                [](const fs::path& r) { write_text(r / "a.txt", "unsaved\n"); },
                {"{} has uncommitted changes the update would overwrite: a.txt", "{stash}"}},
           Case{"dirty file the merge writes",
                true,
                [](const fs::path& r) { write_text(r / "a.txt", "unsaved\n"); },
                {"{} has uncommitted changes the update would overwrite: a.txt", "{stash}"}},
       }) {
    Landing l;
    l.commit_on("ovrin", "a.txt", "run\n");
    const std::string before =
        c.diverged ? commit_file(l.repo, "c.txt", "c\n", "person's") : l.base;
    c.local(l.repo);
    const std::string saved = read_text(l.repo / "a.txt");
    AdvanceRefusal expected = c.refusal;
    expected.reason.replace(expected.reason.find("{}"), 2, l.repo.string());
    if (expected.hint == "{stash}") expected.hint = local_changes_hint(l.repo);
    EXPECT_EQ(l.land(), MergeOutcome(expected)) << c.name;
    EXPECT_EQ(l.tip("main"), before + "\n") << c.name;
    EXPECT_EQ(read_text(l.repo / "a.txt"), saved) << c.name;
  }
}

TEST(MergeRunBranch, APathOnlyAConfiguredMergeDriverMayDecideIsRefused) {
  struct Case {
    const char* name;
    const char* attributes;
    const char* config_key; // set to "true" when not empty
    bool refused;
  };
  for (const Case& c : {
           Case{"configured driver", "a.txt merge=keep\n", "merge.keep.driver", true},
           Case{"configured default driver", "", "merge.default", true},
           Case{"driver not configured", "a.txt merge=keep\n", "", false},
           Case{"built-in union", "a.txt merge=union\n", "", false},
       }) {
    Landing l;
    write_text(l.repo / "a.txt", "one\ntwo\nthree\nfour\nfive\n");
    write_text(l.repo / ".gitattributes", c.attributes);
    git(l.repo, {"add", "-A"});
    git(l.repo, {"commit", "-qm", "lines"});
    git(l.repo, {"branch", "-f", "ovrin"});
    if (std::string(c.config_key) == "merge.default") {
      git(l.repo, {"config", "merge.default", "keep"});
      git(l.repo, {"config", "merge.keep.driver", "true"});
    } else if (*c.config_key != '\0') {
      git(l.repo, {"config", c.config_key, "true"});
    }
    l.commit_on("ovrin", "a.txt", "ONE\ntwo\nthree\nfour\nfive\n");
    const std::string mine = commit_file(l.repo, "a.txt", "one\ntwo\nthree\nfour\nFIVE\n");
    const MergeOutcome outcome = l.land();
    if (c.refused) {
      EXPECT_EQ(outcome,
                MergeOutcome(AdvanceRefusal{
                    "merging `ovrin` into `main` needs the merge driver `keep` for a.txt",
                    "merge it with git itself: `git -C " + l.repo.string() + " merge ovrin`"}))
          << c.name;
      EXPECT_EQ(l.tip("main"), mine + "\n") << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<Merged>(outcome)) << c.name;
      EXPECT_EQ(read_text(l.repo / "a.txt"), "ONE\ntwo\nthree\nfour\nFIVE\n") << c.name;
    }
  }
}

TEST(MergeRunBranch, NoIdentityIsAnErrorUnderTheMergesContext) {
  Landing l;
  l.commit_on("ovrin", "a.txt", "run\n");
  const std::string mine = commit_file(l.repo, "c.txt", "c\n", "person's");
  git(l.repo, {"config", "--unset", "user.name"});
  git(l.repo, {"config", "--unset", "user.email"});
  const std::string failure = testing::error_of([&] { l.land(); });
  EXPECT_EQ(failure.rfind("merging ovrin into main: no author identity: set user.name and "
                          "user.email",
                          0),
            0u)
      << failure;
  EXPECT_EQ(l.tip("main"), mine + "\n");
}

// A commit on top of `parent` whose tree adds `.git/hooks/post-checkout`.
std::string hostile_commit(const fs::path& repo, const std::string& parent) {
  const std::string hook = git_with_input(repo, {"hash-object", "-w", "--stdin"}, "#!/bin/sh\n");
  const std::string hooks =
      git_with_input(repo, {"mktree"}, "100755 blob " + hook + "\tpost-checkout\n");
  const std::string dot_git =
      git_with_input(repo, {"mktree"}, "040000 tree " + hooks + "\thooks\n");
  std::string listing = git(repo, {"ls-tree", parent + "^{tree}"}) + "\n";
  listing += "040000 tree " + dot_git + "\t.git\n";
  const std::string tree = git_with_input(repo, {"mktree"}, listing);
  return git(repo, {"commit-tree", tree, "-p", parent, "-m", "hostile"});
}

TEST(MergeRunBranch, AnUnsafeTreeNeverLandsCheckedOutOrNot) {
  for (const bool checked_out : {true, false}) {
    Landing l;
    git(l.repo, {"update-ref", "refs/heads/ovrin", hostile_commit(l.repo, l.base)});
    if (!checked_out) git(l.repo, {"checkout", "-q", "-b", "elsewhere"});
    EXPECT_EQ(testing::error_of([&] {
                merge_run_branch(l.repo, std::string("main"), "ovrin", published(l.repo, "ovrin"));
              }).find("unsafe path `.git` in the tree"),
              0u)
        << checked_out;
    EXPECT_EQ(l.tip("main"), l.base + "\n") << checked_out;
    EXPECT_FALSE(fs::exists(l.repo / ".git" / "hooks" / "post-checkout")) << checked_out;
  }
}

TEST(MergeRunBranch, ATargetWithoutACommitIsAdvancedFromTheEmptyTree) {
  TempDir dir;
  testing::GitConfigScope config(dir / "no-config");
  const fs::path repo = dir / "person";
  testing::init_repo(repo);
  git(repo, {"checkout", "-q", "-b", "ovrin"});
  write_text(repo / "src" / "app.txt", "app\n");
  const std::string tip = commit_file(repo, "README.md", "hello\n", "run");
  // Back on an unborn main, its work tree empty again.
  git(repo, {"checkout", "-q", "--orphan", "main"});
  git(repo, {"rm", "-rq", "--cached", "."});
  fs::remove_all(repo / "src");
  fs::remove(repo / "README.md");
  write_text(repo / "notes.txt", "mine, untracked\n");

  write_text(repo / "README.md", "in the way\n");
  const MergeOutcome refused = merge_run_branch(repo, std::string("main"), "ovrin", tip);
  ASSERT_TRUE(std::holds_alternative<AdvanceRefusal>(refused));
  EXPECT_EQ(read_text(repo / "README.md"), "in the way\n");
  EXPECT_EQ(git_result(repo, {"rev-parse", "--verify", "-q", "main"}).out, "");
  fs::remove(repo / "README.md");

  EXPECT_EQ(merge_run_branch(repo, std::string("main"), "ovrin", tip),
            MergeOutcome(Merged{"", tip, tip, repo}));
  EXPECT_EQ(git(repo, {"rev-parse", "main"}), tip);
  EXPECT_EQ(git(repo, {"ls-files"}), "README.md\nsrc/app.txt");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? notes.txt");
  EXPECT_EQ(read_text(repo / "src" / "app.txt"), "app\n");
}

TEST(MergeCommits, WritesOnlyTheCommit) {
  Landing l;
  const std::string tip = l.commit_on("ovrin", "a.txt", "run\n");
  const std::string mine = commit_file(l.repo, "c.txt", "c\n", "person's");
  const auto made = merge_commits(l.repo, mine, tip, "exact\n\nmessage");
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  const std::string id = std::get<std::string>(made);
  EXPECT_EQ(git(l.repo, {"rev-parse", id + "^1", id + "^2"}), mine + "\n" + tip);
  const std::string raw = git(l.repo, {"cat-file", "commit", id});
  EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), "exact\n\nmessage");
  EXPECT_EQ(l.tip("main"), mine + "\n");
  EXPECT_EQ(read_text(l.repo / "a.txt"), "a\n");
  EXPECT_EQ(testing::error_of([&] { merge_commits(l.repo, "", tip, "m"); }), "`` is not a sha");
}

} // namespace
} // namespace ovrin::git
