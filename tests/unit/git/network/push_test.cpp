// Pushing over receive-pack to servers on loopback started here: a `git
// daemon` that takes pushes, the smart-HTTP(S) server with a token, and ssh
// through the stand-in ssh program.

#include "base/error.hpp"
#include "git/libgit.hpp"
#include "git/network/push.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "remote_servers.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::count_requests_with;
using testing::error_of;
using testing::fake_ssh;
using testing::git;
using testing::git_with_input;
using testing::ScopedEnv;
using testing::TempDir;

// Without a lease argument the update makes no claim about what the remote holds, so whatever is
// there may be replaced. The id is parsed from hex and goes out as an id, not as a branch name,
// which is why tests can push `base` or a loose commit under any reference name.
PushUpdate update(const std::string& name, const std::string& new_hex, Lease lease = NoLease{}) {
  return {name, parse_object_id(new_hex), lease};
}

// The lease holds only while the remote's reference is at exactly this id: expecting `base` while
// the remote is at `tip` gives a stale lease, and so does expecting any id where the reference is
// absent.
Lease expect(const std::string& hex) {
  return parse_object_id(hex);
}

// A work checkout whose branch `ovrin` is one commit (`tip`) ahead of
// `main` (`base`), and bare remotes under `root` that hold only `main`.
struct Pushing {
  // Must stay ahead of `root` and `work`, whose initialisers use it: members are initialised in
  // the order they are declared.
  TempDir dir;
  fs::path root = dir / "served";
  fs::path work = dir / "work";
  std::string base, tip;
  // No token, no ssh choice, no configuration or askpass of the machine's.
  ScopedEnv env;

  Pushing() {
    // The environment is settled before the first git command, so that the commits and remotes
    // made below depend on it as much as the pushes do. Tests that need a token or an ssh command
    // set it afterwards, through `env` or a `ScopedEnv` of their own.
    env.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN").unset("GIT_SSH_COMMAND").unset("GIT_SSH");
    env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
    testing::init_repo(work);
    // `base` is committed before the branch is made, so `main` stays there while `tip` becomes its
    // child on `ovrin`. Tests lean on that ancestry: pushing `base` over `tip` is a rewind, and
    // `tip` over `base` a fast-forward. The checkout is left on `ovrin`.
    base = commit_file(work, "a.txt", "a\n", "first");
    git(work, {"checkout", "-q", "-b", "ovrin"});
    tip = commit_file(work, "b.txt", "b\n", "the run's work");
    fs::create_directories(root);
  }

  // A bare remote `<name>.git` under `root` holding `main` at `base`.
  fs::path remote(const std::string& name) const {
    const fs::path path = root / (name + ".git");
    // Only `main` is sent, by path and through the git program, so the code under test has no part
    // in the setup. `ovrin` is absent on a new remote, and the first push of it creates the
    // branch.
    git(root, {"init", "-q", "--bare", path.string()});
    git(work, {"push", "-q", path.string(), "main"});
    return path;
  }

  std::vector<PushOutcome> push(const std::string& url,
                                const std::vector<PushUpdate>& updates) const {
    // Each push opens the repository afresh inside the operation, so configuration written to
    // `work` between two pushes is there for the next one, and no handle outlives the call.
    return run_git_operation([&] {
      Repository repo = open_repository(work);
      return push_branch(*repo, url, updates);
    });
  }
  // Refused updates come back as text here, not as exceptions; only a push that fails as a whole
  // throws, which is what tests catch with `error_of`.
  std::string push_line(const std::string& url, const std::vector<PushUpdate>& updates) const {
    return push_outcome_line(push(url, updates));
  }
  std::string push_ovrin(const std::string& url) const {
    return push_line(url, {update("refs/heads/ovrin", tip)});
  }
};

// The id a bare remote's reference holds; "" when it has none.
std::string ref_of(const fs::path& bare, const std::string& ref) {
  // `for-each-ref` prints nothing and still succeeds when no reference matches, where `rev-parse`
  // would fail, so an absent branch can be compared with "" directly.
  return git(bare, {"for-each-ref", "--format=%(objectname)", ref});
}

TEST(PushOutcomeLine, RendersEveryOutcomeJoinedInOrder) {
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::vector<PushOutcome> outcomes;
    std::string line;
    bool refused;
  };
  // One rejected or stale outcome makes the whole push refused, even beside an updated reference,
  // as the last case shows. An empty list renders as "" and is not refused. An empty reason keeps
  // its parentheses, and a stale lease names the id found or says `absent`.
  const std::vector<Case> cases = {
      {{}, "", false},
      {{{"refs/heads/a", Updated{}}}, "refs/heads/a: updated", false},
      {{{"refs/heads/a", RemoteUpToDate{}}, {"refs/heads/b", Updated{}}},
       "refs/heads/a: up to date; refs/heads/b: updated",
       false},
      {{{"refs/heads/a", Rejected{"pre-receive hook declined"}}},
       "refs/heads/a: rejected (pre-receive hook declined)",
       true},
      {{{"refs/heads/a", Rejected{""}}}, "refs/heads/a: rejected ()", true},
      {{{"refs/heads/a", StaleLease{parse_object_id(id)}}},
       "refs/heads/a: stale lease (remote now " + id + ")",
       true},
      {{{"refs/heads/a", Updated{}}, {"refs/heads/b", StaleLease{std::nullopt}}},
       "refs/heads/a: updated; refs/heads/b: stale lease (remote now absent)",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(push_outcome_line(c.outcomes), c.line);
    EXPECT_EQ(push_refused(c.outcomes), c.refused) << c.line;
  }
}

TEST(PushBranch, ALocalPathOrANonUrlIsRefusedBeforeAnyConnection) {
  Pushing p;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/repo", "/srv/repo is a local path — publish to it (`work::publish`), not push"},
      {"file:///srv/repo",
       "file:///srv/repo is a local path — publish to it (`work::publish`), not push"},
      {"./a:b", "./a:b is a local path — publish to it (`work::publish`), not push"},
      {"ftp://host/repo", "`ftp://host/repo` is not a git URL: unsupported scheme `ftp`"},
      {"https:///repo", "`https:///repo` is not a git URL: no host"},
      {"ssh://user@:22/repo", "`ssh://user@:22/repo` is not a git URL: no host"},
      {":repo", "`:repo` is not a git URL: no host"},
  };
  for (const auto& [remote, message] : cases)
    EXPECT_EQ(error_of([&] { p.push_ovrin(remote); }), message) << remote;
}

TEST(PushNetwork, EveryTransportLeavesTheRemoteBranchEqualToTheLocalOne) {
  Pushing p;
  // Declared after `p`, so the daemon is gone before the directory it serves is removed. It starts
  // on an empty `root`; each repository is added later, just before it is pushed to.
  testing::GitDaemon daemon(p.root, true);
  const auto certificates = testing::make_test_certificates(p.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer https({p.root, "s3cret", certificates}, p.dir / "https.log");

  struct Road {
    std::string repo; // the served repository's name
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Road> roads = {
      {"daemon", daemon.url("daemon.git"), {}},
      {"https", https.url("https.git"), {{"OVRIN_GIT_TOKEN", "s3cret"}}},
      {"ssh",
       "git@forge.test:" + (p.root / "ssh.git").string(),
       {{"GIT_SSH_COMMAND", fake_ssh().string()}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.url);
    // Lives for one round only, so the token for https is gone again when the ssh push runs.
    ScopedEnv env;
    for (const auto& [name, value] : road.env)
      env.set(name, value);
    const fs::path remote = p.remote(road.repo);
    EXPECT_EQ(p.push_ovrin(road.url), "refs/heads/ovrin: updated");
    EXPECT_EQ(ref_of(remote, "refs/heads/ovrin"), p.tip);
    // Reads the file through the pushed branch, which works only if the commit, its tree and the
    // blob all arrived, not just the reference.
    EXPECT_EQ(git(remote, {"cat-file", "-p", "refs/heads/ovrin:b.txt"}), "b");
    // Already there: settled from the advertisement, nothing is sent.
    EXPECT_EQ(p.push_ovrin(road.url), "refs/heads/ovrin: up to date");
  }
  const auto requests = https.requests();
  EXPECT_EQ(count_requests_with(requests, "auth=bad"), 0u);
  // Two pushes went over https, but only the first may post a command: the second learns from the
  // advertised references that `ovrin` is already at `tip` and ends there.
  EXPECT_EQ(count_requests_with(requests, "POST /https.git/git-receive-pack"), 1u)
      << "the up-to-date push sent a command";
}

TEST(PushNetwork, LeasesAndUpToDateAreSettledFromTheAdvertisement) {
  Pushing p;
  const fs::path remote = p.remote("up");
  testing::GitDaemon daemon(p.root, true);
  const std::string url = daemon.url("up.git");
  // Puts the remote's `ovrin` at `tip`, the state that the cases below start from.
  ASSERT_EQ(p.push_ovrin(url), "refs/heads/ovrin: updated");

  struct Case {
    std::string name;
    std::vector<PushUpdate> updates;
    std::string line;
  };
  // The cases share one remote and run in order. The rewind to `base` has to stay last, since the
  // earlier ones count on `ovrin` being at `tip`. In the first case the id to push equals the
  // remote's, yet the failed lease decides, so leases are checked before equality. In the fifth,
  // `side` is asked for first but `main` is reported first: it is already at `base` and is settled
  // before anything is sent.
  const std::vector<Case> cases = {
      {"a stale lease wins over up to date",
       {update("refs/heads/ovrin", p.tip, ExpectAbsent{})},
       "refs/heads/ovrin: stale lease (remote now " + p.tip + ")"},
      {"expecting another id",
       {update("refs/heads/ovrin", p.base, expect(p.base))},
       "refs/heads/ovrin: stale lease (remote now " + p.tip + ")"},
      {"expecting an id where there is nothing",
       {update("refs/heads/gone", p.tip, expect(p.tip))},
       "refs/heads/gone: stale lease (remote now absent)"},
      {"the lease holds and nothing is to be done",
       {update("refs/heads/ovrin", p.tip, expect(p.tip))},
       "refs/heads/ovrin: up to date"},
      {"settled first, then sent",
       {update("refs/heads/side", p.base, ExpectAbsent{}), update("refs/heads/main", p.base)},
       "refs/heads/main: up to date; refs/heads/side: updated"},
      {"a rewind the lease allows goes out forced",
       {update("refs/heads/ovrin", p.base, expect(p.tip))},
       "refs/heads/ovrin: updated"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p.push_line(url, c.updates), c.line) << c.name;
  // Shows that the forced rewind really moved the branch back, beyond the outcome saying so.
  EXPECT_EQ(ref_of(remote, "refs/heads/ovrin"), p.base);
  // `side` was pushed from an id no local branch of that name holds.
  EXPECT_EQ(ref_of(remote, "refs/heads/side"), p.base);
  EXPECT_EQ(ref_of(remote, "refs/heads/gone"), "");
  // `side` was sent from a bare id, so a temporary reference may be needed as its source; none may
  // remain in the person's repository after the pushes.
  EXPECT_EQ(git(p.work, {"for-each-ref", "refs/ovrin"}), "") << "a push source was left behind";
}

TEST(PushNetwork, TheRemotesOwnRefusalsAreRejectedOutcomes) {
  Pushing p;
  testing::GitDaemon daemon(p.root, true);
  struct Case {
    std::string name;
    // Called on a fresh bare remote before its state is noted, so whatever it pushes there counts
    // as the state that must survive.
    std::function<void(const fs::path&)> setup;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"non-fast-forwards denied",
       [&](const fs::path& remote) {
         // Seeds `other` at `tip`, so that pushing its parent `base` later is not a fast-forward.
         // With no lease on that push, nothing settles it locally and the refusal has to come from
         // the remote.
         git(p.work, {"push", "-q", remote.string(), "ovrin:refs/heads/other"});
         git(remote, {"config", "receive.denyNonFastForwards", "true"});
       },
       "refs/heads/other: rejected (non-fast-forward)"},
      {"a pre-receive hook that exits 1",
       [](const fs::path& remote) {
         testing::write_text(remote / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
         // Git skips a hook that is not executable, and the push would then go through.
         fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
       },
       "refs/heads/other: rejected (pre-receive hook declined)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives each its own remote, `r0` and `r1`. The subtraction is valid only
    // because `c` is a reference into the vector; a copy would have an unrelated address.
    const std::string name = fmt::format("r{}", &c - cases.data());
    const fs::path remote = p.remote(name);
    c.setup(remote);
    // This is `tip` in the first case and "" in the second, so the comparison after the push
    // covers both a branch that must not move and one that must not appear.
    const std::string before = ref_of(remote, "refs/heads/other");
    const auto outcomes = p.push(daemon.url(name + ".git"), {update("refs/heads/other", p.base)});
    EXPECT_EQ(push_outcome_line(outcomes), c.line);
    EXPECT_TRUE(push_refused(outcomes));
    EXPECT_EQ(ref_of(remote, "refs/heads/other"), before);
  }
}

TEST(PushNetwork, APackTheRemoteCannotUnpackFailsThePush) {
  Pushing p;
  const fs::path remote = p.remote("up");
  // Turns on the object checks on the receiving side, without which the planted tree would be
  // accepted.
  git(remote, {"config", "receive.fsckObjects", "true"});
  // A tree with an entry named `.git`: the remote's strict check refuses the
  // whole pack.
  const std::string blob = git_with_input(p.work, {"hash-object", "-w", "--stdin"}, "x\n");
  // The tree is built with plumbing because `git add` will not record a path named `.git`. Each
  // `mktree` line is mode, type and id, then a tab and the name.
  const std::string tree = git_with_input(p.work, {"mktree"}, "100644 blob " + blob + "\t.git\n");
  // Creates the commit without moving any branch, so it can be reached only by the id passed to
  // the push.
  const std::string bad = git(p.work, {"commit-tree", tree, "-p", p.tip, "-m", "planted"});
  testing::GitDaemon daemon(p.root, true);
  const std::string error =
      error_of([&] { p.push(daemon.url("up.git"), {update("refs/heads/ovrin", bad)}); });
  // git's receive-pack may close its end with unread bytes still queued, and
  // the reset can overtake its report; then the reset is what reaches us.
  // Either way the push fails and nothing moved (the scripted server below
  // shows the unpack words deterministically).
  if (error.find("Connection reset by peer") == std::string::npos) {
    EXPECT_EQ(error, "the remote could not unpack what was sent: unpacking the sent packfile "
                     "failed on the remote");
  }
  EXPECT_EQ(ref_of(remote, "refs/heads/ovrin"), "");
}

TEST(PushNetwork, OnlyTheRemotesReportSaysAReferenceWasUpdated) {
  Pushing p;
  // The first case reports `ok`, yet the later ones still expect a report to be read instead of
  // "up to date". They therefore depend on `ovrin` staying absent from the advertisement whatever
  // was reported before.
  const fs::path sink = p.remote("sink");
  struct Case {
    std::string name;
    std::vector<std::string> report;
    std::string expected; // the outcome line, or the error
  };
  const std::vector<Case> cases = {
      {"ok", {"unpack ok", "ok refs/heads/ovrin"}, "refs/heads/ovrin: updated"},
      {"refused with a reason",
       {"unpack ok", "ng refs/heads/ovrin locked"},
       "refs/heads/ovrin: rejected (locked)"},
      // libgit2 refuses a report it cannot read whole; either way nothing
      // is taken for updated.
      {"refused without a reason", {"unpack ok", "ng refs/heads/ovrin"}, "invalid packet line"},
      {"not mentioned", {"unpack ok"}, "refs/heads/ovrin: rejected (no status reported)"},
      {"only another reference mentioned",
       {"unpack ok", "ok refs/heads/other"},
       "report-status: protocol error"},
      // libgit2 words a missing report as it words a failed unpack.
      {"no report at all",
       {},
       "the remote could not unpack what was sent: unpacking the sent packfile failed on the "
       "remote"},
  };
  // Pushes do not say which case they belong to, so reports and cases are matched by order alone:
  // one push per case, in the same sequence. An extra push in a case would shift all that follow.
  std::vector<std::vector<std::string>> reports;
  for (const Case& c : cases)
    reports.push_back(c.report);
  testing::ScriptedReceivePack server(sink, reports);
  for (const Case& c : cases) {
    std::string line;
    const std::string error = error_of([&] { line = p.push_ovrin(server.url("sink.git")); });
    // `error_of` gives "" when nothing was thrown, and only then does `line` hold an outcome. That
    // lets one expected string stand for either a rejected update or a failed push.
    EXPECT_EQ(error.empty() ? line : error, c.expected) << c.name;
  }
}

TEST(PushNetwork, PlainHttpNeverCarriesTheToken) {
  Pushing p;
  p.remote("up");
  p.env.set("GH_TOKEN", "s3cret");
  testing::HttpGitServer asking({p.root, "s3cret", std::nullopt}, p.dir / "asking.log");
  const std::string message = error_of([&] { p.push_ovrin(asking.url("up.git")); });
  EXPECT_NE(message.find("refusing to send the token over http://"), std::string::npos) << message;
  // Guards the next check, which would hold trivially with no requests at all, 0 being equal to 0.
  // The server must have been contacted and have asked before the client refused.
  EXPECT_FALSE(asking.requests().empty());
  EXPECT_EQ(count_requests_with(asking.requests(), "auth=none"), asking.requests().size());

  // A plain http server that does not ask takes the push, and no token.
  testing::HttpGitServer open({p.root, std::nullopt, std::nullopt}, p.dir / "open.log");
  EXPECT_EQ(p.push_ovrin(open.url("up.git")), "refs/heads/ovrin: updated");
  EXPECT_EQ(count_requests_with(open.requests(), "auth=none"), open.requests().size());
}

TEST(PushNetwork, ARefusedTokenFailsOnceWithoutPromptOrHang) {
  Pushing p;
  p.remote("up");
  const auto certificates = testing::make_test_certificates(p.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer https({p.root, "right", certificates}, p.dir / "https.log");
  // Set before the child is started, so that the push inside it sees the wrong token while the
  // server wants `right`.
  p.env.set("OVRIN_GIT_TOKEN", "wrong");
  const testing::UnattendedOutcome outcome =
      testing::run_unattended([&] { p.push_ovrin(https.url("up.git")); }, std::chrono::seconds(60));
  ASSERT_TRUE(outcome.finished) << "the push hung";
  // A push that throws ends the child with 3 and leaves the error's text as the message, which
  // tells a reported failure from a crash or a kill at the time limit.
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.message,
            "authentication failed — the server refused the token from OVRIN_GIT_TOKEN or "
            "GH_TOKEN");
  // The server's log is the evidence here: offering the same token again after the refusal would
  // count 2, even if the final error read the same.
  EXPECT_EQ(count_requests_with(https.requests(), "auth=bad"), 1u)
      << "the refused token was offered again";
}

TEST(PushNetwork, WithoutATokenOnlyTheConfiguredCredentialHelperIsAsked) {
  Pushing p;
  const auto certificates = testing::make_test_certificates(p.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer https({p.root, "s3cret", certificates}, p.dir / "https.log");
  // An askpass program would ask a person; it must never run.
  const fs::path asked = p.dir / "askpass-ran";
  const fs::path askpass = p.dir / "askpass";
  // The script leaves a file behind as proof that it ran, and answers with the right password, so
  // a push that wrongly used it would also succeed where the last case expects an error.
  testing::write_text(askpass, fmt::format("#!/bin/sh\ntouch '{}'\necho s3cret\n", asked.string()));
  fs::permissions(askpass, fs::perms::owner_all);
  p.env.set("GIT_ASKPASS", askpass.string())
      .set("SSH_ASKPASS", askpass.string())
      .set("SSH_ASKPASS_REQUIRE", "force");

  // The leading `!` makes git run the value as a shell snippet. It defines a function and calls
  // it, so the operation name git appends becomes an argument that the function ignores. Doubled
  // braces are `fmt` escapes for single ones.
  const auto helper = [](const std::string& password) {
    return fmt::format("!f() {{ echo username=x-access-token; echo password={}; }}; f", password);
  };
  struct Case {
    std::string name;
    std::optional<std::string> helper;
    std::string error; // "" for a push that goes through
    std::size_t bad_offers;
  };
  // A case with a helper has to come before the one without: `git config --unset-all` exits with
  // an error when the key is not set. The setting stays in `work` from case to case, so each case
  // replaces or removes what the previous one left.
  const std::vector<Case> cases = {
      {"a helper with the right password", helper("s3cret"), "", 0},
      {"a helper with a wrong password", helper("wrong"),
       "authentication failed — the server refused the credentials of the configured git "
       "credential helper",
       1},
      {"no helper at all", std::nullopt,
       "authentication required by localhost — set OVRIN_GIT_TOKEN or GH_TOKEN, or configure a "
       "git credential helper",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("r{}", &c - cases.data());
    const fs::path remote = p.remote(name);
    if (c.helper)
      git(p.work, {"config", "credential.helper", *c.helper});
    else
      git(p.work, {"config", "--unset-all", "credential.helper"});
    // All cases share one server and its growing log, so only the difference belongs to this push.
    // The wrong helper adds 1; the last case then starts from 1 and must add 0.
    const std::size_t bad_before = count_requests_with(https.requests(), "auth=bad");
    const testing::UnattendedOutcome outcome = testing::run_unattended(
        [&] { p.push_ovrin(https.url(name + ".git")); }, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.finished) << "the push hung";
    EXPECT_EQ(outcome.message, c.error.empty() ? "ok" : c.error);
    EXPECT_EQ(ref_of(remote, "refs/heads/ovrin"), c.error.empty() ? p.tip : "");
    EXPECT_EQ(count_requests_with(https.requests(), "auth=bad") - bad_before, c.bad_offers);
  }
  // Checked once after all cases, since the marker file would remain from whichever push had run
  // the program.
  EXPECT_FALSE(fs::exists(asked)) << "an askpass program was run";
}

TEST(PushNetwork, AClosedPortFailsAtOnceWithAClearError) {
  Pushing p;
  const int port = testing::closed_loopback_port();
  for (const std::string& url : {fmt::format("git://127.0.0.1:{}/up.git", port),
                                 fmt::format("https://localhost:{}/up.git", port)}) {
    // In a child of its own: libgit2 1.5 leaks its stream when a git://
    // push connection is refused, which is not ours to fail the leak check.
    const testing::UnattendedOutcome outcome =
        testing::run_unattended([&] { p.push_ovrin(url); }, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.finished) << "the push hung";
    EXPECT_EQ(outcome.exit_code, 3);
    // The two transports word the rest of the message differently, so only the parts they share
    // are looked for.
    EXPECT_NE(outcome.message.find("failed to connect"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("Connection refused"), std::string::npos) << outcome.message;
  }
}

TEST(PushNetwork, ARemoteThatHangsUpMidUploadIsAnErrorNotADeadProcess) {
  Pushing p;
  const fs::path remote = p.remote("up");
  // The remote gives up after a few kilobytes and closes the connection
  // while the pack is still being written.
  git(remote, {"config", "receive.maxInputSize", "4096"});
  // With a limit of 1, even the smallest pack is kept as a pack and handed to `index-pack` instead
  // of being unpacked into loose objects, so the remote takes the same route whatever the object
  // count.
  git(remote, {"config", "receive.unpackLimit", "1"});
  git(p.work, {"checkout", "-q", "ovrin"});
  std::string noise;
  unsigned state = 12345;
  // Makes 16 << 20 = 16777216 bytes that hardly compress, so the pack stays far above the 4096
  // bytes allowed and is still being written when the remote closes. The fixed seed gives the same
  // bytes on each run: the first state is 3554416254, whose top byte is 211. Top bits are used
  // because the low bits of such a generator repeat after short cycles, and the unsigned
  // arithmetic wraps by definition.
  for (int i = 0; i < (16 << 20); ++i) {
    state = state * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  testing::write_text(p.work / "big.bin", noise);
  git(p.work, {"add", "big.bin"});
  git(p.work, {"commit", "-q", "-m", "big"});
  // `p.tip` still names the commit before this one, so the push has to be given the new id.
  const std::string big = git(p.work, {"rev-parse", "HEAD"});
  testing::GitDaemon daemon(p.root, true);

  const testing::UnattendedOutcome outcome = testing::run_unattended(
      [&] {
        // What a process that never thought about SIGPIPE has.
        std::signal(SIGPIPE, SIG_DFL);
        p.push_line(daemon.url("up.git"), {update("refs/heads/ovrin", big)});
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(outcome.finished) << "the push hung";
  // Tells a child that exited by itself from one that a signal ended; with SIGPIPE unhandled this
  // would be that signal's number.
  EXPECT_EQ(outcome.signal, 0) << "the push died of signal " << outcome.signal;
  EXPECT_EQ(outcome.exit_code, 3) << outcome.message;
  // libgit2's words for the failed write ("… reset by peer" or "… broken pipe").
  EXPECT_EQ(outcome.message.rfind("error sending data: ", 0), 0u) << outcome.message;
  // The upload was cut short, so the branch must not have been created from a partial pack.
  EXPECT_EQ(ref_of(remote, "refs/heads/ovrin"), "");
}

} // namespace
} // namespace ovrin::git
