#include "git/sync.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::TempDir;

// A bare upstream fed by `work`, and `mine`, a clone of it.
struct Upstream {
  TempDir dir;
  fs::path work = dir / "work";
  fs::path up = dir / "up.git";
  fs::path mine = dir / "mine";

  Upstream() {
    testing::init_repo(work);
    commit_file(work, "a.txt", "a\n");
    git(dir.path(), {"clone", "-q", "--bare", work.string(), up.string()});
    git(work, {"remote", "add", "origin", up.string()});
    git(dir.path(), {"clone", "-q", up.string(), mine.string()});
  }
  std::string push_change(const std::string& file = "b.txt") {
    const std::string id = commit_file(work, file, file + "\n");
    git(work, {"push", "-q", "origin", "main"});
    return id;
  }
  std::string tip(const std::string& rev) const { return git(mine, {"rev-parse", rev}); }
};

TEST(SyncRepo, ANamedRemoteGetsItsTrackingBranchAndTheCheckoutAdvances) {
  Upstream u;
  const std::string before = u.tip("main");
  const std::string after = u.push_change();
  // Surrounding blanks in the configured url still match.
  git(u.mine, {"config", "remote.origin.url", "  " + u.up.string() + " "});
  const SyncReport report = sync_repo(u.mine, u.up.string());
  EXPECT_EQ(report.branch, "main");
  EXPECT_EQ(report.fetched, after);
  EXPECT_EQ(report.before, before);
  EXPECT_EQ(report.after, after);
  EXPECT_EQ(report.checkout, u.mine);
  EXPECT_EQ(report.behind, 1u);
  EXPECT_EQ(u.tip("refs/remotes/origin/main"), after);
  EXPECT_EQ(sync_status_line(report), before.substr(0, 8) + ".." + after.substr(0, 8));
}

TEST(SyncRepo, WithoutAMatchingRemoteTheTipGoesToThePrivateReference) {
  Upstream u;
  const std::string old_tracking = u.tip("refs/remotes/origin/main");
  const std::string after = u.push_change();
  const std::string url = "file://" + u.up.string();
  const SyncReport report = sync_repo(u.mine, url);
  EXPECT_EQ(report.after, after);
  EXPECT_EQ(u.tip("refs/ovrin/upstream/main"), after);
  EXPECT_EQ(u.tip("refs/remotes/origin/main"), old_tracking);

  // A rewritten upstream is not followed into the private reference.
  git(u.work, {"reset", "-q", "--hard", "HEAD~1"});
  commit_file(u.work, "c.txt", "c\n");
  git(u.work, {"push", "-q", "-f", "origin", "main"});
  try {
    sync_repo(u.mine, url);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "fetching main from " + url +
                              ": ! [rejected] refs/heads/main -> refs/ovrin/upstream/main "
                              "(non-fast-forward)");
  }
}

TEST(SyncRepo, TheFirstOfTwoRemotesWithTheUrlNamesTheTrackingBranch) {
  Upstream u;
  git(u.mine, {"remote", "add", "second", u.up.string()});
  git(u.mine, {"remote", "rename", "origin", "zfirst"});
  git(u.mine, {"remote", "add", "again", u.up.string()});
  const std::string after = u.push_change();
  sync_repo(u.mine, u.up.string());
  // Configuration order, not name order: the renamed remote keeps its place
  // at the top of the file.
  EXPECT_EQ(u.tip("refs/remotes/zfirst/main"), after);
  EXPECT_EQ(testing::git_result(u.mine, {"rev-parse", "--verify", "-q", "refs/remotes/again/main"})
                .status,
            1);
}

TEST(SyncRepo, ABareRepositoryBehindIsMovedDirectly) {
  Upstream u;
  const fs::path bare = u.dir / "mirror.git";
  git(u.dir.path(), {"clone", "-q", "--bare", u.up.string(), bare.string()});
  git(bare, {"config", "core.logAllRefUpdates", "true"});
  const std::string after = u.push_change();
  const SyncReport report = sync_repo(bare, u.up.string());
  EXPECT_EQ(report.after, after);
  EXPECT_EQ(report.checkout, std::nullopt);
  EXPECT_EQ(git(bare, {"rev-parse", "main"}), after);
  EXPECT_EQ(git(bare, {"reflog", "-1", "--format=%gs", "main"}), "ovrin: sync");
}

TEST(SyncRepo, ABlockedCheckoutIsReportedNotAnError) {
  Upstream u;
  u.push_change("a.txt");
  u.push_change("a.txt");
  u.push_change("a.txt");
  testing::write_text(u.mine / "a.txt", "mine\n");
  const SyncReport report = sync_repo(u.mine, u.up.string());
  ASSERT_TRUE(report.blocked.has_value());
  EXPECT_EQ(report.blocked->reason,
            u.mine.string() + " has uncommitted changes the update would overwrite: a.txt");
  EXPECT_EQ(report.after, report.before);
  EXPECT_EQ(sync_status_line(report),
            "BEHIND 3 — fetched; you are 3 behind — commit them, or stash them with `git -C " +
                u.mine.string() + " stash --include-untracked`, then retry");
}

// Any other refusal than local changes says what stands in the way and how
// to clear it: "commit or stash" would not help with any of these. Nothing of
// the person's moves, checked out or not.
TEST(SyncRepo, ARefusalOtherThanLocalChangesSaysWhatItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::function<std::string(const fs::path&)> note;
  };
  const auto symbolic_main = [](const fs::path& mine) {
    git(mine, {"branch", "-m", "main", "master"});
    git(mine, {"symbolic-ref", "refs/heads/main", "refs/heads/master"});
  };
  const auto symbolic_note = [](const fs::path& mine) {
    return "`main` in " + mine.string() +
           " is a symbolic ref to `master`, not a branch ovrin can move — ovrin syncs only a "
           "branch of its own — make `main` one again, or update `master` yourself";
  };

  for (const Case& c : {
           Case{"a bisect under way",
                [](const fs::path& mine) {
                  testing::write_text(mine / ".git" / "BISECT_LOG", "# bisect log\n");
                },
                [](const fs::path& mine) {
                  return mine.string() + " has a bisect in progress — finish or abort it first";
                }},
           Case{"checked out in two worktrees",
                [](const fs::path& mine) {
                  git(mine, {"worktree", "add", "-q", "-f", (mine.parent_path() / "twice").string(),
                             "main"});
                },
                [](const fs::path& mine) {
                  return "`main` is checked out in more than one worktree: " + mine.string() +
                         ", " + (mine.parent_path() / "twice").string() +
                         " — leave it checked out in one of them only, then retry";
                }},
           Case{"symbolic default branch, checked out", symbolic_main, symbolic_note},
           Case{"symbolic default branch, not checked out",
                [&](const fs::path& mine) {
                  symbolic_main(mine);
                  git(mine, {"checkout", "-q", "--detach"});
                },
                symbolic_note},
       }) {
    SCOPED_TRACE(c.name);
    Upstream u;
    c.arrange(u.mine);
    u.push_change();
    // Fetched beforehand, so the sync's own fetch has nothing to write and
    // the repository can be compared byte for byte.
    git(u.mine, {"fetch", "-q", "origin"});
    const std::string before = testing::repository_state(u.mine);
    const SyncReport report = sync_repo(u.mine, u.up.string());
    ASSERT_TRUE(report.blocked.has_value());
    EXPECT_EQ(sync_status_line(report), "BEHIND 1 — fetched; you are 1 behind — " + c.note(u.mine));
    EXPECT_EQ(report.after, report.before);
    EXPECT_EQ(testing::repository_state(u.mine), before);
  }
}

// A tracking branch made a symbolic ref to the person's own branch would,
// written through, move that branch: the fetch refuses before it starts.
TEST(SyncRepo, ASymbolicTrackingBranchIsRefusedAndNothingMoves) {
  Upstream u;
  git(u.mine, {"symbolic-ref", "refs/remotes/origin/main", "refs/heads/main"});
  u.push_change();
  const std::string before = testing::repository_state(u.mine);
  try {
    sync_repo(u.mine, u.up.string());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(),
              "fetching main from origin: refs/remotes/origin/main is a symbolic ref to "
              "refs/heads/main, not a ref the fetch can write — remove the link with `git -C " +
                  u.mine.string() + " symbolic-ref --delete refs/remotes/origin/main`, then retry");
  }
  EXPECT_EQ(testing::repository_state(u.mine), before);
}

TEST(SyncRepo, AMissingLocalBranchIsFetchedButNothingMoves) {
  Upstream u;
  git(u.mine, {"checkout", "-q", "-b", "other"});
  git(u.mine, {"branch", "-D", "main"});
  u.push_change();
  const SyncReport report = sync_repo(u.mine, u.up.string());
  EXPECT_EQ(report.before, "");
  EXPECT_EQ(report.ahead + report.behind, 0u);
  EXPECT_EQ(sync_status_line(report), "up to date");
}

TEST(SyncStatusLine, FirstMatchWins) {
  const std::string a(40, 'a'), b(40, 'b');
  struct Case {
    SyncReport report;
    const char* line;
  };
  const auto make = [&](std::uint32_t ahead, std::uint32_t behind, const std::string& after,
                        std::optional<SyncBlocked> blocked = std::nullopt) {
    SyncReport r;
    r.before = a;
    r.after = after;
    r.ahead = ahead;
    r.behind = behind;
    r.blocked = std::move(blocked);
    return r;
  };
  for (const Case& c : {
           Case{make(0, 2, a, SyncBlocked{"r", "note"}), "BEHIND 2 — note"},
           Case{make(0, 0, a), "up to date"},
           Case{make(2, 0, a), "ahead 2 — push it yourself"},
           Case{make(1, 3, a), "DIVERGED 1 ahead, 3 behind — yours to merge"},
           Case{make(0, 1, b), "aaaaaaaa..bbbbbbbb"},
           Case{make(0, 1, a), "up to date"},
       })
    EXPECT_EQ(sync_status_line(c.report), c.line);
}

} // namespace
} // namespace ovrin::git
