// `ovrin sync`: a clone registered with `add --from` follows its bare
// upstream, and never at the cost of the person's work.

#include "support/git_fixture.hpp"
#include "support/loopback.hpp"
#include "support/pasted_hint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::testing {
namespace {

// A bare upstream with one commit, a second clone that pushes to it, and the
// registered clone `s`.
struct SyncSetup {
  // Declared first because the paths below are initialised from it, in declaration order. It is a
  // reference, so the Scratch must outlive the setup.
  const Scratch& s;
  std::filesystem::path up = s.dir() / "up.git";
  std::filesystem::path pusher = s.dir() / "pusher";
  std::filesystem::path clone = s.dir() / "s";

  // The history starts in `pusher`, and the bare upstream is cloned from it. That leaves `pusher`
  // without a remote, so `origin` is added by hand before it can push. `add --from` then makes the
  // registered clone, level with the upstream.
  explicit SyncSetup(const Scratch& scratch) : s(scratch) {
    init_repo(pusher);
    commit_file(pusher, "a.txt", "one\n");
    commit_file(pusher, "b.txt", "b\n");
    git(s.dir(), {"clone", "-q", "--bare", pusher.string(), up.string()});
    git(pusher, {"remote", "add", "origin", up.string()});
    const auto r = s.ovrin({"add", "s", "--path", clone.string(), "--from", up.string()});
    // Google Test's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed registration is only recorded here.
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // One new upstream commit changing a.txt.
  void push_upstream_change() {
    // The clone hears nothing of this push until it syncs, so afterwards it is exactly one commit
    // behind.
    commit_file(pusher, "a.txt", "two\n");
    git(pusher, {"push", "-q", "origin", "main"});
  }

  std::string tip(const std::string& rev) const { return git(clone, {"rev-parse", rev}); }
};

// The leading newline is the blank line between the repository lines and the tally, so this can be
// appended straight after a line that ends in a newline.
const std::string tally_updated = "\n1 repos · 1 updated · 0 behind · 0 diverged · 0 failed\n";

TEST(Sync, FastForwardsTheCheckoutWithItsReflogEntry) {
  Scratch s;
  SyncSetup setup(s);
  // Read before the sync moves the branch: it is the left side of the `old..new` range, each side
  // cut to 8 characters.
  const std::string before = setup.tip("main");
  setup.push_upstream_change();
  const std::string after = git(setup.pusher, {"rev-parse", "main"});
  const auto r = s.ovrin({"sync", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s: " + before.substr(0, 8) + ".." + after.substr(0, 8) + "\n" + tally_updated);
  EXPECT_EQ(setup.tip("main"), after);
  EXPECT_EQ(git(setup.clone, {"reflog", "-1", "--format=%gs", "main"}),
            "ovrin: sync (fast-forward)");
  EXPECT_EQ(read_text(setup.clone / "a.txt"), "two\n");
  // An empty status shows that the index and files moved with the branch. Had only the ref moved,
  // a.txt would show as changed.
  EXPECT_EQ(git(setup.clone, {"status", "--porcelain"}), "");
  // The remote's own tracking branch took the fetched tip; no tags, no FETCH_HEAD.
  EXPECT_EQ(setup.tip("refs/remotes/origin/main"), after);
  EXPECT_FALSE(std::filesystem::exists(setup.clone / ".git" / "FETCH_HEAD"));

  // Without a name the command covers the registered repositories, here just `s`, and a second
  // pass finds nothing to move.
  const auto again = s.ovrin({"sync"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "s: up to date\n\n1 repos · 0 updated · 0 behind · 0 diverged · 0 failed\n");
}

TEST(Sync, AnUncommittedChangeInTheWayKeepsTheCheckoutBehind) {
  Scratch s;
  SyncSetup setup(s);
  const std::string before = setup.tip("main");
  setup.push_upstream_change();
  // The edit is to a.txt, the file the upstream commit changes, so fast-forwarding would overwrite
  // it. Being behind is reported but is not a failure: the status stays 0.
  write_text(setup.clone / "a.txt", "mine\n");
  const auto r = s.ovrin({"sync", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s: BEHIND 1 — fetched; you are 1 behind — commit them, or stash them with "
                   "`git -C " +
                       setup.clone.string() +
                       " stash --include-untracked`, then retry\n\n"
                       "1 repos · 0 updated · 1 behind · 0 diverged · 0 failed\n");
  EXPECT_EQ(read_text(setup.clone / "a.txt"), "mine\n");
  EXPECT_EQ(setup.tip("main"), before);
}

TEST(Sync, ALocalCommitToo_IsDivergedAndLeftAlone) {
  Scratch s;
  SyncSetup setup(s);
  setup.push_upstream_change();
  // The local commit adds c.txt while upstream changed a.txt, so the two would merge without
  // conflict. It still counts as diverged, since each side has one commit the other lacks.
  const std::string mine = commit_file(setup.clone, "c.txt", "c\n");
  const auto r = s.ovrin({"sync", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s: DIVERGED 1 ahead, 1 behind — yours to merge\n\n"
                   "1 repos · 0 updated · 0 behind · 1 diverged · 0 failed\n");
  EXPECT_EQ(setup.tip("main"), mine);
}

TEST(Sync, OnlyAheadCountsInNoColumn) {
  Scratch s;
  SyncSetup setup(s);
  commit_file(setup.clone, "c.txt", "c\n");
  commit_file(setup.clone, "d.txt", "d\n");
  // Two local commits and no upstream change. The tally shows 1 repos and zero in the other
  // columns, so those need not add up to the number of repositories.
  const auto r = s.ovrin({"sync", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s: ahead 2 — push it yourself\n\n"
                   "1 repos · 0 updated · 0 behind · 0 diverged · 0 failed\n");
}

TEST(Sync, ARepositoryWithoutARemoteFailsAndIsCounted) {
  Scratch s;
  const auto lone = s.dir() / "lone";
  init_repo(lone);
  commit_file(lone, "a.txt", "a");
  ASSERT_EQ(s.ovrin({"add", "lone", "--path", lone.string()}).status, 0);
  // The reason goes to standard output with the tally, and the summary goes to standard error with
  // status 1.
  const auto r = s.ovrin({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "lone: FAILED — no remote (add one with `ovrin config lone --remote <url>`)\n\n"
                   "1 repos · 0 updated · 0 behind · 0 diverged · 1 failed\n");
  EXPECT_EQ(r.err, "error: 1 repositories could not be synced\n");
}

// An untracked file where the update brings one: a plain `git stash` would
// leave it in the way. The stash the hint names, pasted as printed, clears
// it, and the next sync goes through.
TEST(Sync, TheStashItNamesClearsAnUntrackedFileInTheWay) {
  Scratch s;
  SyncSetup setup(s);
  commit_file(setup.pusher, "c.txt", "theirs\n");
  git(setup.pusher, {"push", "-q", "origin", "main"});
  write_text(setup.clone / "c.txt", "mine\n");
  const auto behind = s.ovrin({"sync", "s"});
  ASSERT_NE(behind.out.find("s: BEHIND 1"), std::string::npos) << behind.out;

  // The hint is cut out of the output and run as a person would paste it. `git stash` records
  // commits, so the variables supply an author and a committer.
  const auto stashed = paste_into_shell(s, backticked_command(behind.out, "stash them with"),
                                        {{"GIT_AUTHOR_NAME", "A"},
                                         {"GIT_AUTHOR_EMAIL", "a@example.com"},
                                         {"GIT_COMMITTER_NAME", "A"},
                                         {"GIT_COMMITTER_EMAIL", "a@example.com"}});
  ASSERT_EQ(stashed.status, 0) << stashed.err;
  const auto again = s.ovrin({"sync", "s"});
  EXPECT_NE(again.out.find(tally_updated), std::string::npos) << again.out;
  EXPECT_EQ(read_text(setup.clone / "c.txt"), "theirs\n");
}

TEST(Sync, AnUnknownNameEndsTheCommandWithoutATally) {
  Scratch s;
  SyncSetup setup(s);
  // `s` is registered and could be synced, yet the unknown name stops the command before it prints
  // a repository line.
  const auto r = s.ovrin({"sync", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no such repository `nope` — register your checkout with `ovrin add nope "
                   "--path <checkout>`"
                   ", or clone one with `ovrin add nope --from <path-or-url>`\n");
}

// A registered name whose checkout has gone is not sent to `add`, which
// would refuse it as registered already: the message names where the
// checkout was looked for.
TEST(Sync, ARegisteredNameWithoutItsCheckoutNamesWhereItWasLookedFor) {
  Scratch s;
  // This directory is never created, so the registry points at nothing. The space in its name must
  // come through in the message unchanged.
  const auto gone = s.dir() / "moved away";
  s.write_registry("root = \"" + s.dir().string() + "\"\n\n[repos.web]\npath = \"" + gone.string() +
                   "\"\n");
  const auto r = s.ovrin({"sync", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: `web` is registered at " + gone.string() +
                       ", which is not a git repository — put the repository back there, or "
                       "`ovrin forget web`\n");
}

TEST(Sync, AnUpstreamTreeHoldingDotGitIsRefusedAndNothingIsWritten) {
  Scratch s;
  SyncSetup setup(s);
  const auto& up = setup.up;
  // The tree is built from the inside out, since each `mktree` entry needs the id of the object it
  // names: the hook blob, then `hooks`, then `.git`, then the root. Plumbing commands write
  // straight into the bare repository, with no checkout.
  const std::string hook = git_with_input(up, {"hash-object", "-w", "--stdin"}, "#!/bin/sh\n");
  const std::string hooks =
      git_with_input(up, {"mktree"}, "100755 blob " + hook + "\tpost-checkout\n");
  const std::string dot_git = git_with_input(up, {"mktree"}, "040000 tree " + hooks + "\thooks\n");
  const std::string base_tree = git(up, {"rev-parse", "main^{tree}"});
  // The `git` helper returns output without its last newline, so one is added before the next
  // entry is appended.
  std::string listing = git(up, {"ls-tree", base_tree}) + "\n";
  listing += "040000 tree " + dot_git + "\t.git\n";
  const std::string tree = git_with_input(up, {"mktree"}, listing);
  // With `main` as its parent the commit is a plain fast-forward for the clone, so the refusal
  // must come from the path in the tree and not from the history.
  const std::string commit = git(up, {"commit-tree", tree, "-p", "main", "-m", "hostile"});
  git(up, {"update-ref", "refs/heads/main", commit});
  const std::string before = setup.tip("main");

  const auto r = s.ovrin({"sync", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "s: FAILED — unsafe path `.git` in the tree\n\n"
                   "1 repos · 0 updated · 0 behind · 0 diverged · 1 failed\n");
  // Git runs an executable `post-checkout` in that directory after a checkout, so a written file
  // here would mean upstream content running on the person's machine.
  EXPECT_FALSE(std::filesystem::exists(setup.clone / ".git" / "hooks" / "post-checkout"));
  EXPECT_EQ(setup.tip("main"), before);
  EXPECT_EQ(git(setup.clone, {"status", "--porcelain"}), "");
}

// A stanza's `remote` in a file that does not load is still the person's
// word: syncing from the checkout's origin instead would follow the wrong
// remote, so nothing is synced and the fault is named.
TEST(Sync, AnOperatorTomlThatDoesNotLoadSyncsNothing) {
  Scratch s;
  SyncSetup setup(s);
  const std::string before = setup.tip("main");
  setup.push_upstream_change();
  // The closed-port test loads a stanza of this form on its own. Here the two tables after it keep
  // the file from loading.
  s.write_operator("[repos.s]\nremote = \"/elsewhere\"\n[remote]\n[forge]\n");
  const auto r = s.ovrin({"sync", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string toml = (s.home() / "operator.toml").string();
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // parser's own wording open.
  EXPECT_EQ(r.err.rfind("error: parsing " + toml + ": ", 0), 0u) << r.err;
  EXPECT_EQ(setup.tip("main"), before);
}

TEST(Sync, AClosedPortIsRetriedThenFailsClearly) {
  Scratch s;
  SyncSetup setup(s);
  // The stanza's `remote` takes the place of the checkout's origin, which is a working local path,
  // and so the error names this address.
  const std::string url = "git://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/up.git";
  s.write_operator("[repos.s]\nremote = \"" + url + "\"\n");
  const auto r = s.ovrin({"sync", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out.rfind("s: FAILED — fetching main from " + url + ": failed to connect to 127.0.0.1", 0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("1 failed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "error: 1 repositories could not be synced\n");
}

} // namespace
} // namespace ovrin::testing
