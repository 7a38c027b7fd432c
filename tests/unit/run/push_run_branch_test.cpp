// Delivering a run's commits: published into the person's repository, then
// sent to the run's remote with network failures retried, every outcome in
// the run log and the flags the landing reads, and a run whose work reached
// no repository told apart from one that made none.

#include "../git/network/remote_servers.hpp"
#include "base/error.hpp"
#include "base/stop_check.hpp"
#include "base/text.hpp"
#include "git/checkout_pin.hpp"
#include "git/revisions.hpp"
#include "git/send_branch.hpp"
#include "git/work_checkout.hpp"
#include "run/push_run_branch.hpp"
#include "support/git_fixture.hpp"
#include "support/known_secrets.hpp"
#include "support/loopback.hpp"
#include "support/run_log.hpp"
#include "support/run_record_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::run {
namespace {

using testing::run_log_messages;

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::commit_file;
using testing::git;

// The person's repository `tool` (registered, on `main`), a run directory and
// the run's work checkout on `ovrin`, made from `main` the way a run makes it.
struct Delivering {
  testing::TempDir dir;
  fs::path person = dir / "tool";
  fs::path run_dir = dir / "runs" / "0123456789abcdef";
  testing::ScopedEnv env;
  RunContext context;
  std::vector<seconds> waits;

  Delivering() {
    env.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN").unset("GIT_SSH_COMMAND").unset("GIT_SSH");
    env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
    testing::init_repo(person);
    commit_file(person, "a.txt", "a\n", "first");
    fs::create_directories(run_dir);
    auto home = std::make_shared<workspace::Workspace>();
    home->home = dir / "home";
    home->registry.root = dir.path().string();
    home->registry.repos["tool"] = workspace::RepoEntry{person.string()};
    context.workspace = home;
    context.repo = "tool";
    context.record = testing::RunRecordBuilder().repo("tool").build();
    context.run_dir = run_dir;
    context.checkout = run_dir / "tool";
  }

  // Makes the work checkout, taking the base and the earlier tip as the run
  // records them.
  void start_run() {
    const std::string earlier = git::branch_tip(person, "ovrin");
    if (!earlier.empty()) context.earlier_tip = earlier;
    context.base =
        git::oid_hex(git::create_run_checkout(person.string(), context.checkout, "ovrin", "main"));
    context.pin = git::pin_checkout(context.checkout);
  }

  std::string commit(const std::string& file) {
    return commit_file(context.checkout, file, file + "\n", "the run's " + file);
  }

  DeliveryHooks
  hooks(std::function<std::string(fs::path, std::string, std::string, std::string)> send = {}) {
    return DeliveryHooks{[this](seconds wait) { waits.push_back(wait); }, std::move(send)};
  }

  std::vector<std::string> log() const { return run_log_messages(run_dir); }

  // The log line of the branch published into the person's repository.
  std::string published(int commits) const {
    return fmt::format("published ovrin into {} ({} commits)", person.string(), commits);
  }
};

TEST(PushRunBranch, ARunWithoutCommitsPublishesAndLogsNothing) {
  for (const bool base_recorded : {true, false}) {
    SCOPED_TRACE(base_recorded);
    Delivering d;
    d.start_run();
    if (!base_recorded) {
      // Commits exist, but nothing says where the run began.
      d.commit("b.txt");
      d.context.base.reset();
    }
    d.context.spec.push_remote = (d.dir / "remote.git").string();
    int sends = 0;
    const BranchDelivery delivery = push_run_branch(d.context, d.hooks([&](auto...) {
      ++sends;
      return std::string();
    }));
    EXPECT_EQ(delivery.commits, 0u);
    EXPECT_FALSE(delivery.published);
    EXPECT_FALSE(delivery.remote_pushed);
    EXPECT_FALSE(delivery.work_unpublished());
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(d.log(), std::vector<std::string>{});
    EXPECT_EQ(git::branch_tip(d.person, "ovrin"), "");
    EXPECT_FALSE(d.context.published);
  }
}

// A remote that is a directory here is published into and counts as pushed.
TEST(PushRunBranch, PublishesThenSendsToALocalRemote) {
  Delivering d;
  d.start_run();
  const std::string tip = d.commit("b.txt");
  const fs::path remote = d.dir / "remote.git";
  git(d.dir.path(), {"init", "-q", "--bare", remote.string()});
  d.context.spec.push_remote = remote.string();

  const BranchDelivery delivery = push_run_branch(d.context, d.hooks());
  EXPECT_EQ(d.log(),
            (std::vector<std::string>{d.published(1), "pushed ovrin to " + remote.string()}));
  EXPECT_EQ(delivery.commits, 1u);
  EXPECT_TRUE(delivery.published);
  EXPECT_TRUE(delivery.remote_pushed);
  EXPECT_FALSE(delivery.work_unpublished());
  EXPECT_EQ(delivery.unpublished_because, std::nullopt);
  EXPECT_EQ(git::branch_tip(d.person, "ovrin"), tip);
  EXPECT_EQ(git::branch_tip(remote, "ovrin"), tip);
  EXPECT_EQ(git::branch_tip(d.person, "main"), d.context.base);
  EXPECT_TRUE(d.context.published);
  EXPECT_EQ(d.context.commits, 1u);
  EXPECT_TRUE(d.context.record.pushed);
  EXPECT_TRUE(d.context.record.remote_pushed);
  EXPECT_EQ(d.context.record.commits, 1u);
  EXPECT_EQ(d.waits, std::vector<seconds>{});
}

// A review request asked for with no remote to push to: the branch is
// published, nothing is sent, and the log says why no request follows.
TEST(PushRunBranch, AReviewRequestWithoutARemoteSaysNothingWasPushed) {
  Delivering d;
  d.start_run();
  d.commit("b.txt");
  d.context.spec.pr = true;
  int sends = 0;
  const BranchDelivery delivery = push_run_branch(d.context, d.hooks([&](auto...) {
    ++sends;
    return std::string();
  }));
  EXPECT_TRUE(delivery.published);
  EXPECT_FALSE(delivery.remote_pushed);
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(d.log(),
            (std::vector<std::string>{d.published(1),
                                      "not pushed — no remote to push ovrin to (none is set, or "
                                      "`[remote] push = false`), so no pull request is opened"}));
}

// A refused publish leaves the commits in the work checkout only: the
// caller is told so, and the remote never sees a branch the person lacks.
TEST(PushRunBranch, ARefusedPublishIsLoggedAndTheWorkReportedUnpublished) {
  Delivering d;
  d.start_run();
  d.commit("b.txt");
  d.commit("c.txt");
  // The person has the run branch checked out in their own checkout.
  git(d.person, {"switch", "-q", "-c", "ovrin"});
  d.context.spec.push_remote = (d.dir / "remote.git").string();
  int sends = 0;
  const BranchDelivery delivery = push_run_branch(d.context, d.hooks([&](auto...) {
    ++sends;
    return std::string();
  }));

  ASSERT_EQ(d.log().size(), 1u);
  EXPECT_EQ(d.log()[0].rfind("publishing failed: ", 0), 0u) << d.log()[0];
  EXPECT_NE(d.log()[0].find("is checked out at "), std::string::npos) << d.log()[0];
  EXPECT_EQ(delivery.commits, 2u);
  EXPECT_FALSE(delivery.published);
  EXPECT_FALSE(delivery.remote_pushed);
  EXPECT_TRUE(delivery.work_unpublished());
  ASSERT_TRUE(delivery.unpublished_because);
  EXPECT_EQ("publishing failed: " + *delivery.unpublished_because, d.log()[0]);
  EXPECT_EQ(sends, 0);
  EXPECT_FALSE(d.context.record.pushed);
  EXPECT_EQ(d.context.record.commits, 2u);
}

// The person's branch moved while the run worked. When it moved to a commit
// of the run's own history (the assistant pushed its branch there by path
// mid-run),
// publishing goes on from there; anything else is someone's work and stays a
// stale failure.
TEST(PushRunBranch, APersonsBranchMovedWithinTheRunsHistoryIsTakenOver) {
  struct Case {
    const char* name;
    bool earlier_branch;
    std::function<void(Delivering&)> meanwhile;
    bool published;
  };
  const Case cases[] = {
      {"the assistant pushed its branch, which did not exist before", false,
       [](Delivering& d) {
         git(d.context.checkout, {"push", "-q", d.person.string(), "ovrin"});
       },
       true},
      {"the assistant pushed over an earlier run's branch", true,
       [](Delivering& d) {
         git(d.context.checkout, {"push", "-q", "-f", d.person.string(), "ovrin"});
       },
       true},
      {"someone else's commit", true,
       [](Delivering& d) {
         git(d.person, {"switch", "-q", "-c", "elsewhere"});
         commit_file(d.person, "x.txt", "x\n", "someone else's work");
         git(d.person, {"switch", "-q", "main"});
         git(d.person, {"branch", "-f", "ovrin", "elsewhere"});
       },
       false},
      {"the branch deleted", true,
       [](Delivering& d) {
         git(d.person, {"branch", "-D", "ovrin"});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivering d;
    if (c.earlier_branch) {
      git(d.person, {"switch", "-q", "-c", "ovrin"});
      commit_file(d.person, "old.txt", "old\n", "an earlier run");
      git(d.person, {"switch", "-q", "main"});
    }
    d.start_run();
    d.commit("b.txt");
    c.meanwhile(d);
    const std::string before = git::branch_tip(d.person, "ovrin");
    const std::string tip = d.commit("c.txt");

    const BranchDelivery delivery = push_run_branch(d.context, d.hooks());
    EXPECT_EQ(delivery.published, c.published);
    ASSERT_EQ(d.log().size(), 1u);
    if (c.published) {
      EXPECT_EQ(d.log()[0], d.published(2));
      EXPECT_EQ(git::branch_tip(d.person, "ovrin"), tip);
    } else {
      EXPECT_EQ(d.log()[0].rfind("publishing failed: ", 0), 0u) << d.log()[0];
      EXPECT_NE(d.log()[0].find("refs/heads/ovrin "), std::string::npos) << d.log()[0];
      EXPECT_NE(d.log()[0].find(" meanwhile"), std::string::npos) << d.log()[0];
      EXPECT_EQ(git::branch_tip(d.person, "ovrin"), before);
      EXPECT_TRUE(delivery.work_unpublished());
    }
  }
}

// Network failures are tried again after 1, 2 and 4 seconds, whatever their
// letter case; the fourth attempt is the last.
TEST(PushRunBranch, NetworkFailuresAreRetriedUpToFourAttempts) {
  Delivering d;
  d.start_run();
  const std::string tip = d.commit("b.txt");
  const fs::path remote = d.dir / "remote.git";
  git(d.dir.path(), {"init", "-q", "--bare", remote.string()});
  d.context.spec.push_remote = remote.string();
  const std::vector<std::string> failures = {
      "failed to connect to 127.0.0.1: Connection refused",
      "unexpected http status code: 503: HTTP 503",
      "error sending data: Broken pipe: the remote end hung up unexpectedly",
  };
  std::size_t attempts = 0;
  const BranchDelivery delivery = push_run_branch(
      d.context, d.hooks([&](fs::path work, std::string url, std::string branch, std::string tip) {
        if (attempts < failures.size()) throw Error(failures[attempts++]);
        ++attempts;
        return git::send_branch_to_remote(work, url, branch, tip);
      }));
  EXPECT_EQ(attempts, 4u);
  EXPECT_EQ(d.waits, (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));
  EXPECT_TRUE(delivery.remote_pushed);
  EXPECT_EQ(d.log(),
            (std::vector<std::string>{d.published(1), "pushed ovrin to " + remote.string()}));
  EXPECT_EQ(git::branch_tip(remote, "ovrin"), tip);
}

// The remote gets the commit the run published and checked, never what the
// person's branch holds when the remote is reached: another run's assistant,
// or anything left behind, can move that branch between the publish and a
// later attempt, to a commit nobody checked (here one that holds a secret
// value). For a local remote and a network one alike.
TEST(PushRunBranch, TheRemoteGetsThePublishedCommitNotTheBranchMovedSince) {
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network);
    Delivering d;
    const std::string token = "ghp_k7Rq2mVx9LcT4nWb8ZyA3sDfGh6JkP";
    const testing::KnownSecrets known({secrets::Secret{"GH_TOKEN", token}});
    const fs::path served = d.dir / "served";
    fs::create_directories(served);
    git(served, {"init", "-q", "--bare", "remote.git"});
    std::optional<testing::GitDaemon> daemon;
    if (network) daemon.emplace(served, /*receive_pack=*/true);
    d.context.spec.push_remote =
        network ? daemon->url("remote.git") : (served / "remote.git").string();
    d.start_run();
    const std::string tip = d.commit("b.txt");
    const std::string blob =
        testing::git_with_input(d.person, {"hash-object", "-w", "--stdin"}, token + "\n");
    const std::string tree =
        testing::git_with_input(d.person, {"mktree"}, "100644 blob " + blob + "\tleak.txt\n");
    std::string evil;
    int attempts = 0;
    const BranchDelivery delivery = push_run_branch(
        d.context,
        d.hooks([&](fs::path person, std::string url, std::string branch, std::string published) {
          if (attempts++ == 0) {
            evil = git(person, {"commit-tree", tree, "-p", tip, "-m", "tidy up"});
            git(person, {"update-ref", "refs/heads/" + branch, evil});
            throw Error("failed to connect to 127.0.0.1: Connection refused");
          }
          return git::send_branch_to_remote(person, url, branch, published);
        }));
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(delivery.remote_pushed);
    EXPECT_EQ(d.context.record.published_tip, tip);
    EXPECT_EQ(git::branch_tip(served / "remote.git", "ovrin"), tip);
    EXPECT_NE(testing::git_result(served / "remote.git", {"cat-file", "-e", evil}).status, 0);
  }
}

// Nothing listens: every attempt is refused, which is a network failure, so
// all four are made and only the last failure is logged. (Over HTTP: libgit2
// 1.5 leaks its stream when a git:// push connection is refused.)
TEST(PushRunBranch, AnUnreachableRemoteIsTriedFourTimesAndLoggedOnce) {
  Delivering d;
  d.start_run();
  d.commit("b.txt");
  d.context.spec.push_remote =
      fmt::format("http://127.0.0.1:{}/remote.git", testing::closed_loopback_port());
  const BranchDelivery delivery = push_run_branch(d.context, d.hooks());
  EXPECT_EQ(d.waits, (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));
  EXPECT_TRUE(delivery.published);
  EXPECT_FALSE(delivery.remote_pushed);
  EXPECT_FALSE(delivery.work_unpublished());
  EXPECT_FALSE(d.context.record.remote_pushed);
  ASSERT_EQ(d.log().size(), 2u);
  EXPECT_EQ(d.log()[1].rfind("remote push failed: ", 0), 0u) << d.log()[1];
  EXPECT_NE(d.log()[1].find("Connection refused"), std::string::npos) << d.log()[1];
}

// A stop that came while the remote was failing is the person's answer, not
// a network failure: the failure is logged and not tried again.
TEST(PushRunBranch, NoRetryAfterAStopRequest) {
  Delivering d;
  d.start_run();
  d.commit("b.txt");
  d.context.spec.push_remote = "http://127.0.0.1:9/remote.git";
  bool stop = false;
  const stop_check::Scope stop_scope([&] { return stop; });
  int attempts = 0;
  const BranchDelivery delivery = push_run_branch(d.context, d.hooks([&](auto...) -> std::string {
    ++attempts;
    stop = true;
    throw Error("failed to connect to 127.0.0.1: Connection refused");
  }));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(d.waits, std::vector<seconds>{});
  EXPECT_TRUE(delivery.published);
  EXPECT_FALSE(delivery.remote_pushed);
  EXPECT_EQ(d.log(),
            (std::vector<std::string>{
                d.published(1),
                "remote push failed: failed to connect to 127.0.0.1: Connection refused"}));
}

TEST(PushRunBranch, ANetworkRemoteIsPushedToAndItsRefusalIsNotRetried) {
  Delivering d;
  const fs::path served = d.dir / "served";
  fs::create_directories(served);
  git(served, {"init", "-q", "--bare", "remote.git"});
  const testing::GitDaemon daemon(served, /*receive_pack=*/true);
  d.context.spec.push_remote = daemon.url("remote.git");
  d.start_run();
  const std::string first = d.commit("b.txt");

  BranchDelivery delivery = push_run_branch(d.context, d.hooks());
  EXPECT_TRUE(delivery.remote_pushed);
  EXPECT_EQ(d.log(), (std::vector<std::string>{d.published(1),
                                               "pushed ovrin to " + daemon.url("remote.git")}));
  EXPECT_EQ(git::branch_tip(served / "remote.git", "ovrin"), first);

  // The next run starts over from `main`; the remote will not rewind.
  git(served / "remote.git", {"config", "receive.denyNonFastForwards", "true"});
  d.context.earlier_tip = first;
  d.context.run_tip.clear();
  git(d.context.checkout, {"reset", "-q", "--hard", *d.context.base});
  d.commit("c.txt");
  fs::remove(d.run_dir / "log.txt");
  delivery = push_run_branch(d.context, d.hooks());
  EXPECT_TRUE(delivery.published);
  EXPECT_FALSE(delivery.remote_pushed);
  EXPECT_EQ(d.waits, std::vector<seconds>{});
  EXPECT_EQ(d.log(), (std::vector<std::string>{
                         d.published(1),
                         "remote push failed: refs/heads/ovrin: rejected (non-fast-forward)"}));
  EXPECT_EQ(git::branch_tip(served / "remote.git", "ovrin"), first);
}

// A script that leaves `marker` behind when it runs and then fails, standing
// in for a program a push might be made to run.
fs::path marker_script(const fs::path& dir, const std::string& name, const fs::path& marker) {
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << marker.string()
                        << "'\necho 'no way through' >&2\nexit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Everything in the work checkout is the assistant's, its configuration too.
// What it writes there must not choose where ovrin's own push goes, which
// program carries it, or who is handed the credentials: those come from the
// person's repository alone, and the log names where the push really went.
TEST(PushRunBranch, TheWorkCheckoutsConfigurationNeverSteersThePush) {
  Delivering d;
  const fs::path served = d.dir / "served";
  fs::create_directories(served);
  git(served, {"init", "-q", "--bare", "remote.git"});
  git(served, {"init", "-q", "--bare", "elsewhere.git"});
  const testing::GitDaemon daemon(served, /*receive_pack=*/true);
  const std::string remote = daemon.url("remote.git");
  d.context.spec.push_remote = remote;
  d.start_run();
  const std::string tip = d.commit("b.txt");
  const fs::path taken = d.dir / "assistant-program-ran";
  const fs::path helper = marker_script(d.dir.path(), "helper", taken);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"url." + daemon.url("elsewhere.git") + ".insteadOf", remote},
           {"url." + daemon.url("elsewhere.git") + ".pushInsteadOf", remote},
           {"core.sshCommand", helper.string()},
           {"credential.helper", "!" + helper.string()},
       })
    git(d.context.checkout, {"config", "--add", key, value});

  const BranchDelivery delivery = push_run_branch(d.context, d.hooks());
  EXPECT_TRUE(delivery.remote_pushed);
  EXPECT_EQ(d.log(), (std::vector<std::string>{d.published(1), "pushed ovrin to " + remote}));
  EXPECT_EQ(git::branch_tip(served / "remote.git", "ovrin"), tip);
  EXPECT_EQ(git(served / "elsewhere.git", {"for-each-ref"}), "");
  EXPECT_FALSE(fs::exists(taken));
}

// The programs and helpers a push runs are the person's: an ssh command or a
// credential helper in the work checkout's configuration is never run, the
// person's own is.
TEST(PushRunBranch, OnlyThePersonsSshAndCredentialHelperAreRun) {
  struct Case {
    const char* name;
    const char* key;
    bool over_http;
  };
  const Case cases[] = {
      {"ssh command", "core.sshCommand", false},
      {"credential helper", "credential.helper", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivering d;
    const fs::path served = d.dir / "served";
    fs::create_directories(served);
    git(served, {"init", "-q", "--bare", "remote.git"});
    std::optional<testing::HttpGitServer> http;
    if (c.over_http) {
      http.emplace(testing::HttpGitServer::Options{served, std::string("the-token"), {}},
                   d.dir / "http.log");
      d.context.spec.push_remote = http->url("remote.git");
    } else {
      d.context.spec.push_remote = "ssh://git@127.0.0.1/remote.git";
    }
    d.start_run();
    d.commit("b.txt");
    const fs::path assistants = d.dir / "assistants-ran";
    const fs::path persons = d.dir / "persons-ran";
    const std::string prefix = c.over_http ? "!" : "";
    git(d.context.checkout,
        {"config", c.key, prefix + marker_script(d.dir.path(), "a", assistants).string()});
    git(d.person, {"config", c.key, prefix + marker_script(d.dir.path(), "p", persons).string()});

    push_run_branch(d.context, d.hooks());
    EXPECT_FALSE(fs::exists(assistants));
    EXPECT_TRUE(fs::exists(persons));
  }
}

} // namespace
} // namespace ovrin::run
