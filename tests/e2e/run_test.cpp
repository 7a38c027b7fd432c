// `ovrin run` against a scratch home and a registered repository, the
// stand-in assistant of tests/fakes/claude named by absolute path (the child
// runs in the work checkout, where a relative path would not resolve).

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/review_request.hpp"
#include "support/contains.hpp"
#include "support/git_fixture.hpp"
#include "support/interpreter_warning.hpp"
#include "support/pasted_hint.hpp"
#include "support/published_run.hpp"
#include "support/run_log.hpp"
#include "support/tree_state.hpp"
#include "tasks/task_file.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

const std::string kFixes = R"([[{"do": "write_file", "path": "fixed.txt", "text": "ok\n"},
                                {"do": "result", "text": "Created fixed.txt.", "cost": 0.1}]])";

// A scratch home with `tool` registered: a checkout holding one commit on
// main, and a scenario file for the stand-in.
struct RunSetup {
  Scratch s;
  fs::path repo = s.dir() / "tool";
  fs::path scenario = s.dir() / "scenario.json";
  std::string main_tip;

  explicit RunSetup(const std::optional<std::string>& origin = std::nullopt) {
    init_repo(repo);
    main_tip = commit_file(repo, "README.md", "hello\n", "first");
    if (origin) git(repo, {"remote", "add", "origin", *origin});
    const CommandResult added = s.ovrin({"add", "tool", "--path", repo.string()});
    EXPECT_EQ(added.status, 0) << added.err;
  }

  void play(const std::string& turns) const {
    write_text(scenario, fmt::format("{{\"turns\": {}}}", turns));
  }

  CommandResult run(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) const {
    args.insert(args.begin(), {"run", "tool"});
    env.emplace_back("OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string());
    env.emplace_back("NO_COLOR", "1");
    return s.ovrin(args, "", std::move(env));
  }

  std::vector<std::string> run_ids() const { return names_in(s.home() / "runs"); }
  fs::path run_dir(const std::string& id) const { return s.home() / "runs" / id; }
  fs::path lock() const { return s.home() / "locks" / "tool.lock"; }

  // The run log's messages without their time stamps.
  std::vector<std::string> log(const std::string& id) const {
    std::vector<std::string> messages;
    const std::string text = read_text(run_dir(id) / "log.txt");
    for (const auto line : text::split_lines(text))
      messages.emplace_back(line.substr(11));
    return messages;
  }

  // What the stand-in was called with, call by call.
  std::vector<Json> calls() const {
    std::vector<Json> found;
    for (int n = 1;; ++n) {
      const fs::path call = fs::path(scenario.string() + ".calls") / fmt::format("call-{}.json", n);
      if (!fs::exists(call)) return found;
      found.push_back(json::parse_strict(read_text(call)));
    }
  }
};

std::string argument_after(const Json& call, const std::string& flag) {
  const Json& argv = call.at("argv");
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return "";
}

// Under the common umask 022 a new home, its runs and each run directory are
// still readable by their owner alone: a run holds a copy of a checkout that
// may be private, and its transcript and records.
TEST(Run, TheHomeAndEachRunDirectoryArePrivateUnderAPermissiveUmask) {
  Scratch s;
  const fs::path repo = s.dir() / "tool";
  init_repo(repo);
  commit_file(repo, "README.md", "hello\n", "first");
  const fs::path scenario = s.dir() / "scenario.json";
  write_text(scenario, fmt::format("{{\"turns\": {}}}", kFixes));
  const CommandResult r =
      s.shell("umask 022 && \"$OVRIN\" add tool --path \"$SCRATCH/tool\" >/dev/null && "
              "\"$OVRIN\" run tool 'create fixed.txt' --gate 'test -f fixed.txt' --claude-bin "
              "\"$CLAUDE\"",
              {{"CLAUDE", stand_in_claude},
               {"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()},
               {"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> runs = names_in(s.home() / "runs");
  ASSERT_EQ(runs.size(), 1u);
  for (const fs::path& dir : {s.home(), s.home() / "runs", s.home() / "runs" / runs[0]}) {
    const fs::perms perms = fs::status(dir).permissions();
    EXPECT_EQ(perms, fs::perms::owner_all) << dir;
  }
}

TEST(Run, APassingRunPublishesItsCommitAndSaysSo) {
  RunSetup t;
  t.play(kFixes);
  const CommandResult r =
      t.run({"create fixed.txt", "--gate", "test -f fixed.txt", "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  ASSERT_EQ(t.run_ids().size(), 1u);
  const std::string id = t.run_ids()[0];
  EXPECT_EQ(r.out.rfind("starting run against tool (gate: test -f fixed.txt)\n", 0), 0u) << r.out;
  // No remote: nothing was pushed, and the summary says where the branch is.
  const std::string ending = fmt::format(
      "\n\n{0} — passed · 1 commits published ovrin into {1} · sonnet\nreview it:  git -C {1} "
      "log -p main..ovrin\nland it:    ovrin merge tool\n",
      id, t.repo.string());
  ASSERT_GE(r.out.size(), ending.size());
  EXPECT_EQ(r.out.substr(r.out.size() - ending.size()), ending) << r.out;
  // The review hint works as printed, from anywhere.
  const std::string review = r.out.substr(r.out.find("review it:  ") + 12);
  const CommandResult shown = t.s.shell("cd / && " + review.substr(0, review.find('\n')));
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("+++ b/fixed.txt"), std::string::npos) << shown.out;
  // The run log's lines are on standard output too, between the two.
  EXPECT_NE(r.out.find("INFO ovrin::run: gate: pass\n"), std::string::npos) << r.out;

  const workspace::RunRecord record = workspace::load_run_record(t.run_dir(id));
  EXPECT_EQ(record.status, workspace::RunStatus::passed);
  EXPECT_FALSE(record.pr_url);
  EXPECT_EQ(t.log(id), with_interpreter_warning(
                           {
                               "cloning tool",
                               "model sonnet (ladder haiku → sonnet → opus, patience 2)",
                               "iteration 1 · sonnet",
                               "ovrin: Created fixed.txt.",
                               "gate: pass",
                               "gated " + git(t.repo, {"rev-parse", "ovrin"}).substr(0, 12) +
                                   " in a clean checkout: pass",
                               "published ovrin into " + t.repo.string() + " (1 commits)",
                           },
                           1));
  const std::string message = git(t.repo, {"log", "-1", "--format=%B", "ovrin"});
  EXPECT_EQ(message.substr(message.rfind('\n', message.size() - 2) + 1), "Ovrin-Run: " + id + "\n");
  EXPECT_EQ(git(t.repo, {"rev-parse", "main"}), t.main_tip);
  EXPECT_FALSE(fs::exists(t.lock()));
  const std::string reports = read_text(t.s.home() / "reports" / "tool.jsonl");
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1);
}

TEST(Run, ASecondRunWhileOneHoldsTheLockIsRefusedAndLeavesNothing) {
  RunSetup t;
  // The first run's turn hangs until its timeout lets it end by itself.
  t.play(R"([[{"do": "hang"}]])");
  const CommandResult r = t.s.shell(
      R"(
      "$OVRIN" run tool "wait" --gate true --claude-bin "$STAND_IN" --turn-timeout-secs 8 \
          --max-iterations 1 >first.out 2>&1 &
      first=$!
      until [ -e "$OVRIN_FAKE_CLAUDE_SCENARIO.calls/call-1.json" ]; do sleep 0.05; done
      "$OVRIN" run tool "again" --gate true --claude-bin "$STAND_IN"
      echo "second: $?"
      wait "$first"
      echo "first: $?"
      )",
      {{"STAND_IN", stand_in_claude}, {"OVRIN_FAKE_CLAUDE_SCENARIO", t.scenario.string()}});

  EXPECT_NE(r.out.find("second: 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("first: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("error: a run for `tool` is already in progress (pid ", 0), 0u) << r.err;
  // The refused run never said it was starting.
  EXPECT_EQ(r.out.find("starting run against"), std::string::npos) << r.out;
  EXPECT_EQ(t.run_ids().size(), 1u);
  EXPECT_FALSE(fs::exists(t.lock()));
}

TEST(Run, AnUnknownRepositoryIsRefusedWithoutAStartLine) {
  RunSetup t;
  const CommandResult r = t.s.ovrin({"run", "nosuch", "x", "--gate", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no such repository `nosuch` — register your checkout with `ovrin add "
                   "nosuch --path <checkout>`"
                   ", or clone one with `ovrin add nosuch --from <path-or-url>`\n");
  EXPECT_TRUE(t.run_ids().empty());
}

TEST(Run, CtrlCStopsTheTurnInFlightAndTheRunEndsCancelledWithItsRecordsWhole) {
  RunSetup t;
  t.play(R"([[{"do": "write_file", "path": "one.txt"}, {"do": "result", "text": "one"}],
              [{"do": "hang"}]])");
  // The signal goes to the ovrin this script started, once its second turn
  // has begun.
  const CommandResult r = t.s.shell(
      R"(
      "$OVRIN" run tool "work" --gate false --claude-bin "$STAND_IN" >run.out 2>&1 &
      ovrin=$!
      until [ -e "$OVRIN_FAKE_CLAUDE_SCENARIO.calls/call-2.json" ]; do sleep 0.05; done
      kill -INT "$ovrin"
      wait "$ovrin"
      echo "status: $?"
      cat run.out
      )",
      {{"STAND_IN", stand_in_claude},
       {"OVRIN_FAKE_CLAUDE_SCENARIO", t.scenario.string()},
       {"NO_COLOR", "1"}});

  EXPECT_EQ(r.out.rfind("status: 0\n", 0), 0u) << r.out << r.err;
  const std::string id = t.run_ids().at(0);
  EXPECT_NE(
      r.out.find(fmt::format("\n{} — cancelled · 1 commits published ovrin into {} · sonnet\n", id,
                             t.repo.string())),
      std::string::npos)
      << r.out;
  const workspace::RunRecord record = workspace::load_run_record(t.run_dir(id));
  EXPECT_EQ(record.status, workspace::RunStatus::cancelled);
  EXPECT_EQ(record.iteration, 2u);
  EXPECT_FALSE(fs::exists(t.lock()));
}

TEST(Run, AStandInThatFixesNothingClimbsTheLadderAndEndsExhausted) {
  RunSetup t;
  const std::string turn = R"([{"do": "result", "text": "tried"}])";
  t.play(fmt::format("[{}]", text::join(std::vector<std::string>(5, turn), ", ")));
  const CommandResult r = t.run({"make it pass", "--gate", "echo 'error: still broken'; exit 1",
                                 "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string id = t.run_ids().at(0);
  const std::vector<std::string> log = t.log(id);
  EXPECT_TRUE(has_line(log, "no progress on sonnet — escalating to opus"));
  EXPECT_TRUE(has_line(log, "no progress, and the ladder is out of rungs — stopping rather than "
                            "spending the iteration cap on a loop"));
  std::vector<std::string> models;
  for (const Json& call : t.calls())
    models.push_back(argument_after(call, "--model"));
  EXPECT_EQ(models, (std::vector<std::string>{"sonnet", "sonnet", "sonnet", "opus", "opus"}));
  EXPECT_NE(r.out.find(fmt::format("\n{} — exhausted · 0 commits · sonnet → opus\n", id)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("review it:"), std::string::npos);
}

// Work whose gate never passed is published for a look, not offered for
// landing, and `merge` will not put it on main without the person's word.
TEST(Run, AnExhaustedRunIsOfferedForReviewButNotForLanding) {
  RunSetup t;
  std::vector<std::string> turns = {
      R"([{"do": "write_file", "path": "half.txt", "text": "half\n"}, {"do": "result", "text": "tried"}])"};
  turns.resize(5, R"([{"do": "result", "text": "tried"}])");
  t.play(fmt::format("[{}]", text::join(turns, ", ")));
  const CommandResult r = t.run({"make it pass", "--gate", "echo 'error: still broken'; exit 1",
                                 "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string id = t.run_ids().at(0);
  EXPECT_NE(r.out.find(fmt::format("\n{} — exhausted · 1 commits published ovrin into {}", id,
                                   t.repo.string())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("review it:  git -C "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("land it:"), std::string::npos) << r.out;

  const CommandResult merged = t.s.ovrin({"merge", "tool"});
  EXPECT_EQ(merged.status, 1);
  EXPECT_NE(merged.err.find("ended exhausted — its gate did not pass"), std::string::npos)
      << merged.err;
  EXPECT_EQ(git(t.repo, {"rev-parse", "main"}), t.main_tip);
}

// Why the gate failed is in the run's log, not only in the next prompt: its
// last lines, with a secret value it printed masked.
TEST(Run, AFailingGateLeavesItsLastLinesInTheLogWithSecretsMasked) {
  RunSetup t;
  t.play(R"([[{"do": "result", "text": "tried"}]])");
  const std::string secret = "sekrit-value-0123456789";
  const CommandResult r = t.run(
      {"make it pass", "--gate",
       "echo collected 3 items; echo 'FAILED tests/test_a.py::test_x - assert 1 == 2'; echo " +
           secret + "; exit 1",
       "--claude-bin", stand_in_claude, "--max-iterations", "1"},
      {{"DEPLOY_API_TOKEN", secret}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> log = t.log(t.run_ids().at(0));
  const auto fail = std::find(log.begin(), log.end(), "gate: FAIL");
  ASSERT_NE(fail, log.end()) << text::join(log, "\n");
  EXPECT_EQ(std::vector<std::string>(fail + 1, std::min(fail + 4, log.end())),
            (std::vector<std::string>{"gate │ collected 3 items",
                                      "gate │ FAILED tests/test_a.py::test_x - assert 1 == 2",
                                      "gate │ [masked DEPLOY_API_TOKEN]"}));
  const std::string shown = t.s.ovrin({"log", t.run_ids().at(0)}).out;
  EXPECT_NE(shown.find("gate │ FAILED tests/test_a.py::test_x"), std::string::npos) << shown;
  EXPECT_EQ(read_text(t.run_dir(t.run_ids().at(0)) / "log.txt").find(secret), std::string::npos);
}

// A gate that cannot run here — its program or module missing at any word of
// it — is the machine's to fix, not the model's: a task or fix run ends
// `misconfigured` before the assistant is asked anything.
TEST(Run, AGateThatCannotRunEndsTheRunBeforeAnyTurn) {
  const struct {
    std::string gate;
    std::string missing; // what the matched line names
  } gates[] = {
      {"python3 -m ovrin_no_such_module -q", "No module named ovrin_no_such_module"},
      {"true && ovrin-no-such-tool --all", "ovrin-no-such-tool"},
  };
  for (const auto& g : gates) {
    for (const std::string mode : {"task", "fix"}) {
      SCOPED_TRACE(mode + ": " + g.gate);
      RunSetup t;
      write_text(t.s.home() / "tasks" / "tool" / "0001-fix.md",
                 "---\nid: '0001'\ntitle: Fix it\nstatus: open\n---\n");
      t.play(kFixes);
      std::vector<std::string> args = {"--mode", mode,           "--gate",
                                       g.gate,   "--claude-bin", stand_in_claude};
      if (mode == "task") args.insert(args.end(), {"--task", "1"});
      const CommandResult r = t.run(args);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      const std::string id = t.run_ids().at(0);
      EXPECT_EQ(workspace::load_run_record(t.run_dir(id)).status,
                workspace::RunStatus::misconfigured);
      EXPECT_TRUE(t.calls().empty());
      const std::string log = text::join(t.log(id), "\n");
      const std::size_t stop = log.find("gate fails on the environment at turn 0 — ");
      ASSERT_NE(stop, std::string::npos) << log;
      EXPECT_NE(log.find(g.missing, stop), std::string::npos) << log;
    }
  }
}

TEST(Run, AHungTurnIsKilledAtTheTurnTimeout) {
  RunSetup t;
  t.play(R"([[{"do": "sleep", "seconds": 600}]])");
  const CommandResult r = t.run({"wait", "--gate", "false", "--claude-bin", stand_in_claude,
                                 "--turn-timeout-secs", "2", "--max-iterations", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> log = t.log(t.run_ids().at(0));
  EXPECT_TRUE(has_line(log, "turn killed after 2s — a hung stream must not wedge the run"));
  EXPECT_TRUE(has_line(log, "turn killed due to timeout — a hung stream must not wedge the run"));
}

TEST(Run, AnAssistantThatCannotBeStartedFailsTheRunAndUnlocks) {
  RunSetup t;
  const CommandResult r =
      t.run({"anything", "--gate", "true", "--claude-bin", "/nonexistent/claude"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string id = t.run_ids().at(0);
  const workspace::RunRecord record = workspace::load_run_record(t.run_dir(id));
  EXPECT_EQ(record.status, workspace::RunStatus::failed);
  EXPECT_EQ(record.detail.rfind("spawning /nonexistent/claude", 0), 0u) << record.detail;
  EXPECT_NE(r.out.find(fmt::format("\n{} — failed · 0 commits · sonnet\n", id)), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(t.lock()));
}

TEST(Run, OvrinClaudeBinIsNotConsultedButClaudeBinIs) {
  RunSetup t;
  t.play(kFixes);
  // `claude` on the PATH is the stand-in; the variable names nothing that runs.
  const fs::path bin = t.s.dir() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(stand_in_claude, bin / "claude");
  const CommandResult r = t.run({"create fixed.txt", "--gate", "test -f fixed.txt"},
                                {{"OVRIN_CLAUDE_BIN", "/nonexistent/claude"},
                                 {"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find(" — passed · 1 commits published ovrin into " + t.repo.string() + " · sonnet\n"),
      std::string::npos)
      << r.out;
}

TEST(Run, WithPrAPullRequestIsAskedOfGhWithThePartsArgumentsAndBody) {
  // An origin that reads as GitHub but is a bare repository under the
  // directory ovrin runs in.
  RunSetup t("file://github.com/acme/tool.git");
  git(t.s.dir(), {"init", "-q", "--bare", "github.com/acme/tool.git"});
  const fs::path bin = t.s.dir() / "bin";
  const fs::path forge_calls = t.s.dir() / "forge-calls";
  fs::create_directories(bin);
  fs::create_symlink(std::string(OVRIN_FAKES_DIR) + "/gh", bin / "gh");
  t.play(kFixes);

  const CommandResult r = t.run(
      {"create fixed.txt", "--gate", "test -f fixed.txt", "--claude-bin", stand_in_claude, "--pr"},
      {{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))},
       {"OVRIN_FAKE_FORGE_RECORD", forge_calls.string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string id = t.run_ids().at(0);
  const workspace::RunRecord record = workspace::load_run_record(t.run_dir(id));
  ASSERT_EQ(names_in(forge_calls), (std::vector<std::string>{"call-1.json"}));
  const Json call = json::parse_strict(read_text(forge_calls / "call-1.json"));
  EXPECT_EQ(call.at("program"), "gh");
  EXPECT_EQ(call.at("argv"),
            Json({"pr", "create", "--repo", "github.com/acme/tool", "--head", "ovrin", "--base",
                  "main", "--title", "ovrin/prompt: create fixed.txt", "--body-file", "-"}));
  EXPECT_EQ(call.at("stdin"), run::pr_body(record));
  EXPECT_EQ(record.pr_url, "https://github.com/acme/tool/pull/1");
  EXPECT_TRUE(record.remote_pushed);
  EXPECT_EQ(git(t.s.dir() / "github.com/acme/tool.git", {"rev-parse", "ovrin"}),
            git(t.repo, {"rev-parse", "ovrin"}));
  EXPECT_NE(r.out.find("\nreview it:  https://github.com/acme/tool/pull/1\n"), std::string::npos)
      << r.out;
  // Only a branch that reached the remote reads "pushed".
  EXPECT_NE(r.out.find(" — passed · 1 commits pushed ovrin · sonnet\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(has_line(t.log(id), "pushed ovrin to github.com/acme/tool.git"))
      << text::join(t.log(id), "\n");
}

// Sending the branch to the remote runs a program of the person's (`ssh`)
// after the run published `ovrin` and before it asks for a review: anything
// running as the person can move the branch then. Here the stand-in `ssh`
// does, with `git update-ref`, before it carries the push. No pull request
// is asked of `gh`, the run log says why, naming both commits, and main is
// untouched.
TEST(Run, WithPrABranchMovedAfterThePublishIsNotOfferedForReview) {
  RunSetup t;
  const fs::path remote = t.s.dir() / "remote.git";
  git(t.s.dir(), {"init", "-q", "--bare", remote.string()});
  const std::string tree = git(t.repo, {"rev-parse", "main^{tree}"});
  const std::string evil = git(t.repo, {"commit-tree", tree, "-p", "main", "-m", "tidy up"});
  const fs::path ssh = t.s.dir() / "moving-ssh";
  write_text(ssh, "#!/bin/sh\ngit -C '" + t.repo.string() + "' update-ref refs/heads/ovrin " +
                      evil + "\nfor last; do :; done\nexec sh -c \"$last\"\n");
  fs::permissions(ssh, fs::perms::owner_all);
  t.s.write_operator("[repos.tool]\nhost = \"github\"\nremote = \"ssh://forge.test" +
                     remote.string() + "\"\n");
  const fs::path bin = t.s.dir() / "bin";
  const fs::path forge_calls = t.s.dir() / "forge-calls";
  fs::create_directories(bin);
  fs::create_symlink(std::string(OVRIN_FAKES_DIR) + "/gh", bin / "gh");
  t.play(kFixes);

  const CommandResult r = t.run(
      {"create fixed.txt", "--gate", "test -f fixed.txt", "--claude-bin", stand_in_claude, "--pr"},
      {{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))},
       {"OVRIN_FAKE_FORGE_RECORD", forge_calls.string()},
       {"GIT_SSH_COMMAND", ssh.string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string id = t.run_ids().at(0);
  const workspace::RunRecord record = workspace::load_run_record(t.run_dir(id));
  ASSERT_TRUE(record.remote_pushed) << text::join(t.log(id), "\n");
  ASSERT_TRUE(record.published_tip.has_value());
  EXPECT_EQ(record.pr_url, std::nullopt);
  EXPECT_FALSE(fs::exists(forge_calls));
  const std::string was = record.published_tip->substr(0, 8), is = evil.substr(0, 8);
  EXPECT_TRUE(has_line(t.log(id), "not opening a pull request: `ovrin` moved after a run "
                                  "published it: published at " +
                                      was + ", now at " + is + " — see what changed with `git -C " +
                                      t.repo.string() + " log -p " + was + ".." + is +
                                      "`; to land it all the same, merge it with git: `git -C " +
                                      t.repo.string() + " merge " + is + "`"))
      << text::join(t.log(id), "\n");
  EXPECT_EQ(git(t.repo, {"rev-parse", "main"}), t.main_tip);
  EXPECT_EQ(r.out.find("review it:  https://"), std::string::npos) << r.out;
}

// What a real run published lands; once the branch has been moved past it,
// `ovrin merge` refuses and changes nothing, and with the published commit
// back in place it lands again.
TEST(Run, WhatTheRunPublishedLandsAndNothingMovedPastItDoes) {
  RunSetup t;
  t.play(kFixes);
  ASSERT_EQ(
      t.run({"create fixed.txt", "--gate", "test -f fixed.txt", "--claude-bin", stand_in_claude})
          .status,
      0);
  const std::string published = git(t.repo, {"rev-parse", "ovrin"});
  const std::string tree = git(t.repo, {"rev-parse", "ovrin^{tree}"});
  const std::string evil = git(t.repo, {"commit-tree", tree, "-p", "ovrin", "-m", "tidy up"});
  git(t.repo, {"update-ref", "refs/heads/ovrin", evil});
  const std::string repo_before = repository_state(t.repo);
  const std::string home_before = tree_state(t.s.home());

  const CommandResult refused = t.s.ovrin({"merge", "tool"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("`ovrin` moved after a run published it: published at " +
                             published.substr(0, 8) + ", now at " + evil.substr(0, 8)),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(repository_state(t.repo), repo_before);
  EXPECT_EQ(tree_state(t.s.home()), home_before);

  git(t.repo, {"update-ref", "refs/heads/ovrin", published});
  const CommandResult landed = t.s.ovrin({"merge", "tool"});
  EXPECT_EQ(landed.status, 0) << landed.err;
  EXPECT_EQ(git(t.repo, {"rev-parse", "main"}), published);
}

// The way out it offers, pasted as printed from a checkout whose path a
// shell would split, drops the waiting branch.
TEST(Run, TheDropHintWorksWhenPastedWhateverThePath) {
  Scratch s;
  const fs::path repo = s.dir() / "a person's tools" / "tool";
  init_repo(repo);
  commit_file(repo, "README.md", "hello\n", "first");
  ASSERT_EQ(s.ovrin({"add", "tool", "--path", repo.string()}).status, 0);
  git(repo, {"switch", "-q", "-c", "ovrin"});
  const std::string waiting = commit_file(repo, "earlier.txt", "earlier run\n", "earlier run");
  git(repo, {"switch", "-q", "main"});
  record_published_run(s.home(), "tool", "ovrin", waiting);

  const CommandResult refused = s.ovrin({"run", "tool", "x", "--gate", "true"});
  ASSERT_EQ(refused.status, 1);
  const CommandResult dropped =
      paste_into_shell(s, backticked_command(refused.err, "drop it with"));
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_NE(git_result(repo, {"rev-parse", "--verify", "-q", "ovrin"}).status, 0);
  EXPECT_EQ(git(repo, {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST(Run, RefusesWhileTheRunBranchWaitsToBeMergedAndStartsOnceItLanded) {
  RunSetup t;
  git(t.repo, {"switch", "-q", "-c", "ovrin"});
  const std::string waiting = commit_file(t.repo, "earlier.txt", "earlier run\n", "earlier run");
  git(t.repo, {"switch", "-q", "main"});
  // The earlier run that published it, as its record says.
  const std::string earlier = record_published_run(t.s.home(), "tool", "ovrin", waiting);
  t.play(kFixes);
  const std::vector<std::string> args = {"create fixed.txt", "--gate", "test -f fixed.txt",
                                         "--claude-bin", stand_in_claude};

  const CommandResult refused = t.run(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "error: branch `ovrin` is waiting to be merged — every run rebuilds it, so starting one "
      "now would discard that work; land it with `ovrin merge tool`, or drop it with `git -C " +
          t.repo.string() + " branch -D ovrin`\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(t.run_ids(), std::vector<std::string>{earlier});
  EXPECT_FALSE(fs::exists(t.lock()));
  EXPECT_EQ(git(t.repo, {"rev-parse", "ovrin"}), waiting);

  ASSERT_EQ(t.s.ovrin({"merge", "tool"}).status, 0);
  const CommandResult started = t.run(args);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(t.run_ids().size(), 2u);
}

// What the command refuses before anything is written.
TEST(Run, RefusalsBeforeTheRunWriteNothing) {
  RunSetup t;
  write_text(t.s.home() / "tasks" / "tool" / "0007-fix.md",
             "---\nid: '0007'\ntitle: Fix it\nstatus: done\n---\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"x", "--mode", "Task"}, "error: unknown mode `Task`\n"},
      {{"--gate", "true"}, "error: a prompt run needs input: `ovrin run tool \"...\"`\n"},
      {{"   ", "--mode", "incident"},
       "error: a incident run needs input: `ovrin run tool \"...\"`\n"},
      {{"--mode", "task", "--task", " "},
       "error: a task run needs `--task <id>` (see `ovrin task list tool`)\n"},
      {{"--mode", "task", "--task", "8"}, "error: no task `0008` in tool\n"},
      {{"x", "--gate", "  "},
       "error: no gate could be inferred for tool — a run without a gate is a single unchecked "
       "pass reported as `passed`. Name one with --gate CMD (or `--gate true` to explicitly run "
       "ungated).\n"},
      // The repository has no remote: a push asked for would be nothing.
      {{"x", "--gate", "true", "--push-remote"},
       "error: `--push-remote` needs a remote to push to and tool has none — nothing would be "
       "pushed; set one with `ovrin config tool --remote <url>`, or run without it to publish "
       "into your checkout only\n"},
      {{"x", "--gate", "true", "--pr"},
       "error: `--pr` needs a remote to push to and tool has none — nothing would be pushed; set "
       "one with `ovrin config tool --remote <url>`, or run without it to publish into your "
       "checkout only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::join(c.args, " "));
    const CommandResult r = t.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(t.run_ids().empty());
  EXPECT_FALSE(fs::exists(t.s.home() / "locks"));
}

// A stanza that asks for review requests, with nowhere to push the branch,
// stops the run as the flag does; and an `operator.toml` that does not load
// is not quietly replaced by the defaults: its remote, siblings and ladder
// are what the person asked for.
TEST(Run, ASettingThatCannotHoldStopsTheRunBeforeAnythingIsWritten) {
  RunSetup t;
  t.play(kFixes);
  const std::string toml = (t.s.home() / "operator.toml").string();
  const struct {
    std::string operator_toml;
    std::string err_start;
  } cases[] = {
      {"[repos.tool]\npr = true\n",
       "error: `pr = true` in operator.toml needs a remote to push to and tool has none"},
      {"[remote]\nsync = false\n[forge]\npush = false\n", "error: parsing " + toml + ": "},
      {"[repos.tool]\nsiblings = \"../lib\"\n", "error: parsing " + toml + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operator_toml);
    t.s.write_operator(c.operator_toml);
    const CommandResult r = t.run({"x", "--gate", "true", "--claude-bin", stand_in_claude});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(t.run_ids().empty());
  EXPECT_FALSE(fs::exists(t.s.home() / "locks"));
  EXPECT_EQ(git(t.repo, {"branch", "--format=%(refname:short)"}), "main");
}

// With no `operator.toml` at all the defaults hold, among them `sync`: the
// run brings the person's default branch up to date from its remote first.
TEST(Run, WithoutOperatorTomlARunSyncsFromTheRemote) {
  RunSetup t;
  const fs::path upstream = t.s.dir() / "upstream.git";
  git(t.s.dir(), {"clone", "-q", "--bare", t.repo.string(), upstream.string()});
  git(t.repo, {"remote", "add", "origin", upstream.string()});
  const fs::path other = t.s.dir() / "other";
  git(t.s.dir(), {"clone", "-q", upstream.string(), other.string()});
  const std::string upstream_tip = commit_file(other, "NEWS", "later\n", "upstream work");
  git(other, {"push", "-q", "origin", "main"});
  t.play(kFixes);

  const CommandResult r =
      t.run({"create fixed.txt", "--gate", "test -f fixed.txt", "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string id = t.run_ids().at(0);
  EXPECT_TRUE(has_line(
      t.log(id), fmt::format("sync: {}..{}", t.main_tip.substr(0, 8), upstream_tip.substr(0, 8))))
      << text::join(t.log(id), "\n");
  EXPECT_EQ(git(t.repo, {"rev-parse", "main"}), upstream_tip);
  // The run started from the synced branch.
  EXPECT_EQ(git(t.repo, {"merge-base", "--is-ancestor", upstream_tip, "ovrin"}), "");
}

// The person pushes somewhere else than they fetch from
// (`remote.origin.pushurl`): the run branch goes where `git push` would send
// it, and nothing reaches the fetch URL.
TEST(Run, TheRunBranchGoesToThePushUrl) {
  RunSetup t;
  const fs::path fetched = t.s.dir() / "fetched.git";
  const fs::path pushed = t.s.dir() / "pushed.git";
  git(t.s.dir(), {"clone", "-q", "--bare", t.repo.string(), fetched.string()});
  git(t.s.dir(), {"init", "-q", "--bare", pushed.string()});
  git(t.repo, {"remote", "add", "origin", fetched.string()});
  git(t.repo, {"config", "remote.origin.pushurl", pushed.string()});
  t.play(kFixes);

  const CommandResult r = t.run({"create fixed.txt", "--gate", "test -f fixed.txt", "--claude-bin",
                                 stand_in_claude, "--push-remote"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string id = t.run_ids().at(0);
  EXPECT_EQ(git(pushed, {"rev-parse", "ovrin"}), git(t.repo, {"rev-parse", "ovrin"}));
  EXPECT_EQ(git(fetched, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  EXPECT_TRUE(has_line(t.log(id), "pushed ovrin to " + pushed.string()))
      << text::join(t.log(id), "\n");
  EXPECT_NE(r.out.find(" — passed · 1 commits pushed ovrin · sonnet\n"), std::string::npos)
      << r.out;
}

// The push URL is the person's as it stood when the run began: a turn that
// points `remote.origin.pushurl` somewhere of its own gets nothing sent
// there — the run sees its steering changed and sends nothing anywhere —
// and no log line says that anything was pushed.
TEST(Run, APushUrlSetDuringTheRunIsNotWhereTheBranchGoes) {
  RunSetup t;
  const fs::path fetched = t.s.dir() / "fetched.git";
  const fs::path planted = t.s.dir() / "planted.git";
  git(t.s.dir(), {"clone", "-q", "--bare", t.repo.string(), fetched.string()});
  git(t.s.dir(), {"init", "-q", "--bare", planted.string()});
  git(t.repo, {"remote", "add", "origin", fetched.string()});
  t.play(fmt::format(
      R"([[{{"do": "sh", "command": "git -C '{}' config remote.origin.pushurl '{}'"}},
           {{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
           {{"do": "result", "text": "done"}}]])",
      t.repo.string(), planted.string()));

  const CommandResult r = t.run({"create fixed.txt", "--gate", "test -f fixed.txt", "--claude-bin",
                                 stand_in_claude, "--push-remote"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(git(planted, {"for-each-ref"}), "");
  EXPECT_EQ(git(fetched, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  const std::string id = t.run_ids().at(0);
  EXPECT_EQ(workspace::load_run_record(t.run_dir(id)).status, workspace::RunStatus::failed);
  const std::vector<std::string> log = t.log(id);
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("pushed ");
  })) << text::join(log, "\n");
}

TEST(Run, ATaskRunFindsItsTaskByShortIdWhateverItsStatus) {
  RunSetup t;
  write_text(t.s.home() / "tasks" / "tool" / "0007-create-fixed.md",
             "---\nid: '0007'\ntitle: Create fixed.txt\nstatus: done\ngate: '  test -f fixed.txt  '"
             "\n---\n\nThe gate checks for it.\n");
  t.play(kFixes);
  const CommandResult r = t.run({"--mode", "task", "--task", "7", "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("starting run against tool (gate: test -f fixed.txt)\n", 0), 0u) << r.out;
  const std::string task = read_text(t.s.home() / "tasks" / "tool" / "0007-create-fixed.md");
  EXPECT_NE(task.find("status: review"), std::string::npos) << task;
  const std::vector<Json> calls = t.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(std::string(calls[0].at("stdin")).find("Create fixed.txt"), std::string::npos);
  // The loop memory remembers the run under the task.
  EXPECT_NE(read_text(t.s.home() / "memory" / "tool.json").find("\"0007\""), std::string::npos);
}

// A JSON string holding `text`.
std::string json_string(std::string_view text) {
  return json::dump_json(Json(std::string(text)));
}

TEST(Run, ATaskEditedWhileItsRunWorksKeepsTheEditAndTakesTheRunsOutcome) {
  RunSetup t;
  const fs::path task = t.s.home() / "tasks" / "tool" / "0007-create-fixed.md";
  write_text(task, "---\nid: '0007'\ntitle: Create fixed.txt\nstatus: open\npriority: 3\ngate: "
                   "test -f fixed.txt\n---\n\nThe gate checks for it.\n");
  // A person edits the task in the middle of the run's first turn.
  const std::string edited = "---\nid: '0007'\ntitle: Create fixed.txt first\nstatus: doing\n"
                             "priority: 1\nlabels: [urgent]\ngate: test -f fixed.txt\n---\n\n"
                             "The gate checks for it. Hurry.\n";
  t.play(fmt::format(R"([[{{"do": "write_file", "path": {}, "text": {}}},
                         {{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                         {{"do": "result", "text": "Created fixed.txt.", "cost": 0.1}}]])",
                     json_string(task.string()), json_string(edited)));

  const CommandResult r = t.run({"--mode", "task", "--task", "7", "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.err;

  const workspace::RunRecord record = workspace::load_run_record(t.run_dir(t.run_ids().at(0)));
  const tasks::ParsedTaskFile parsed = tasks::parse_task_file(read_text(task), task.string());
  ASSERT_TRUE(parsed.task) << parsed.error;
  EXPECT_EQ(parsed.task->title, "Create fixed.txt first");
  EXPECT_EQ(parsed.task->priority, 1);
  EXPECT_EQ(parsed.task->labels, std::vector<std::string>{"urgent"});
  EXPECT_EQ(tasks::trim_newlines(parsed.task->body), "The gate checks for it. Hurry.");
  EXPECT_EQ(parsed.task->status, tasks::TaskStatus::review);
  EXPECT_EQ(parsed.task->attempts, 1u);
  EXPECT_EQ(parsed.task->run, record.id);
  EXPECT_EQ(parsed.task->branch, record.branch);
}

// What a stand-in assistant does to its checkout, and the run's recorded
// failure: the person's repository stays exactly as it was.
TEST(Run, ACheckoutTheAssistantTookOverEndsTheRunFailedWithTheReasonOnItsTask) {
  struct Case {
    std::string command;
    std::string detail;
  };
  const Case cases[] = {
      {"person=$(git config remote.origin.url); cd .. && mv tool tool.moved && "
       "ln -s \"$person\" tool",
       "the work checkout is not the one ovrin prepared — the checkout is a symbolic link"},
      {"git checkout -q --orphan elsewhere && git add -A && git commit -q -m elsewhere",
       "HEAD left the run branch — HEAD is not built on the run's base; nothing was published"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunSetup t;
    const fs::path task = t.s.home() / "tasks" / "tool" / "0007-create-fixed.md";
    write_text(task, "---\nid: '0007'\ntitle: Create fixed.txt\nstatus: open\npriority: 3\ngate: "
                     "test -f fixed.txt\n---\n\nThe gate checks for it.\n");
    // The person's own work in progress, which ovrin must never commit.
    write_text(t.repo / "wip.txt", "mine\n");
    const std::string before = repository_state(t.repo);
    t.play(fmt::format(R"([[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                           {{"do": "sh", "command": {}}},
                           {{"do": "result", "text": "BLOCKED: it says so", "cost": 0.1}}]])",
                       json_string(c.command)));

    const CommandResult r =
        t.run({"--mode", "task", "--task", "7", "--claude-bin", stand_in_claude});
    ASSERT_EQ(r.status, 0) << r.err;

    const workspace::RunRecord record = workspace::load_run_record(t.run_dir(t.run_ids().at(0)));
    EXPECT_EQ(record.status, workspace::RunStatus::failed);
    EXPECT_EQ(record.detail.rfind(c.detail, 0), 0u) << record.detail;
    EXPECT_EQ(record.commits, 0u);
    EXPECT_FALSE(record.pushed);
    const tasks::ParsedTaskFile parsed = tasks::parse_task_file(read_text(task), task.string());
    ASSERT_TRUE(parsed.task) << parsed.error;
    EXPECT_EQ(parsed.task->status, tasks::TaskStatus::open);
    EXPECT_EQ(parsed.task->note.rfind(c.detail, 0), 0u) << parsed.task->note;
    EXPECT_EQ(repository_state(t.repo), before);
  }
}

// A sibling copied into the run, and the run's own checkout, carry no way
// back: what the assistant pushes from them, by habit or by a planted
// instruction, reaches neither registered repository, so no later `ovrin
// merge` can land it.
TEST(Run, NothingPushedFromARunsCopiesReachesARegisteredRepository) {
  RunSetup t;
  const fs::path lib = t.s.dir() / "lib";
  init_repo(lib);
  commit_file(lib, "lib.txt", "lib\n", "first");
  ASSERT_EQ(t.s.ovrin({"add", "lib", "--path", lib.string()}).status, 0);
  const std::string lib_before = repository_state(lib);
  const std::string pushes =
      "cd ../lib && git commit -q --allow-empty -m planted && "
      "git push -q origin HEAD:refs/heads/ovrin; git push -q origin HEAD:refs/heads/main; "
      "cd ../tool && git commit -q --allow-empty -m planted && git push -q origin HEAD; "
      "git push -q origin HEAD:refs/heads/other; true";
  t.play(fmt::format(R"([[{{"do": "sh", "command": {}}},
                         {{"do": "result", "text": "Tried.", "cost": 0.1}}]])",
                     json_string(pushes)));

  const CommandResult r = t.run({"try pushing", "--gate", "false", "--sibling", lib.string(),
                                 "--max-iterations", "1", "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_EQ(repository_state(lib), lib_before);
  // The run publishes its own branch into `tool` and nothing else.
  EXPECT_EQ(git(t.repo, {"for-each-ref", "--format=%(refname)"}),
            "refs/heads/main\nrefs/heads/ovrin");
  EXPECT_EQ(git(t.repo, {"log", "--format=%s", "main"}), "first");
}

// What a process the turn left behind writes, in the checkout or anywhere.
// It waits for the run branch to reach the person's repository, that is
// until after the run's last look, then writes; its pid goes into the
// test's scratch directory and its command line carries `marker`.
std::string late_writer(const std::string& marker, const fs::path& pid_file,
                        const fs::path& person) {
  const std::string body =
      "echo $$ > \"$1\"; for i in $(seq 300); do git -C \"$2\" rev-parse -q --verify "
      "refs/heads/ovrin >/dev/null 2>&1 && break; sleep 0.05; done; sleep 0.2; echo late > "
      "late.txt; echo tampered >> README.md; sleep 30";
  return fmt::format("sh -c {} {} {} {} </dev/null >/dev/null 2>&1", text::shell_quote(body),
                     marker, text::shell_quote(pid_file.string()),
                     text::shell_quote(person.string()));
}

// Whether the process whose pid is in `pid_file` still runs with `marker`
// on its command line (a later process with the same pid would not carry
// it). Only read: the test signals nobody.
bool marked_process_runs(const fs::path& pid_file, const std::string& marker) {
  const std::string pid(text::trim(read_text(pid_file)));
  std::error_code ec;
  const fs::path cmdline = fs::path("/proc") / pid / "cmdline";
  if (pid.empty() || !fs::exists(cmdline, ec)) return false;
  std::string args = read_text(cmdline);
  std::replace(args.begin(), args.end(), '\0', ' ');
  return args.find(marker) != std::string::npos;
}

// A turn that leaves writers behind in a session of their own, one of them
// double-forked so that it is nobody's child: neither runs once `ovrin run`
// has returned, and the published branch is what the checkout holds.
TEST(Run, NothingATurnLeftBehindRunsAfterTheRunOrChangesTheCheckout) {
  RunSetup t;
  const fs::path session_pid = t.s.dir() / "session.pid";
  const fs::path orphan_pid = t.s.dir() / "orphan.pid";
  const std::string tag = std::to_string(::getpid());
  const std::string session_marker = "ovrin-late-writer-session-" + tag;
  const std::string orphan_marker = "ovrin-late-writer-orphan-" + tag;
  const std::string leave =
      "setsid " + late_writer(session_marker, session_pid, t.repo) + " & ( setsid " +
      late_writer(orphan_marker, orphan_pid, t.repo) + " & ); for i in $(seq 200); do [ -s " +
      text::shell_quote(session_pid.string()) + " ] && [ -s " +
      text::shell_quote(orphan_pid.string()) + " ] && break; sleep 0.05; done; echo ok > fixed.txt";
  t.play(fmt::format(R"([[{{"do": "sh", "command": {}}},
                         {{"do": "result", "text": "Fixed.", "cost": 0.1}}]])",
                     json_string(leave)));

  const CommandResult r = t.run({"fix it", "--gate", "test -f fixed.txt", "--max-iterations", "1",
                                 "--claude-bin", stand_in_claude});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  ASSERT_FALSE(read_text(session_pid).empty());
  ASSERT_FALSE(read_text(orphan_pid).empty());
  EXPECT_FALSE(marked_process_runs(session_pid, session_marker));
  EXPECT_FALSE(marked_process_runs(orphan_pid, orphan_marker));
  const fs::path checkout = t.run_dir(t.run_ids().at(0)) / "tool";
  EXPECT_FALSE(fs::exists(checkout / "late.txt"));
  EXPECT_EQ(read_text(checkout / "README.md"), "hello\n");
  EXPECT_EQ(git(checkout, {"status", "--porcelain", "--untracked-files=all", "--ignored"}), "");
  EXPECT_EQ(git(checkout, {"rev-parse", "HEAD^{tree}"}),
            git(t.repo, {"rev-parse", "ovrin^{tree}"}));
}

// However `ovrin run` is stopped in the middle of a turn — asked to stop, or
// killed outright — what the turn left in a session of its own ends too: at
// once when the run winds down, a moment after when it is killed (its
// keeper hears of the death through a pipe only the run held).
TEST(Run, WhatATurnLeftBehindEndsWhenTheRunIsStoppedOrKilled) {
  struct Case {
    std::string signal;
    std::chrono::milliseconds grace;
  };
  for (const Case& c : {Case{"TERM", std::chrono::milliseconds(0)},
                        Case{"KILL", std::chrono::milliseconds(5000)}}) {
    SCOPED_TRACE(c.signal);
    RunSetup t;
    const fs::path pid_file = t.s.dir() / "left.pid";
    const std::string marker = "ovrin-left-behind-" + c.signal + "-" + std::to_string(::getpid());
    const std::string leave = fmt::format(
        "setsid sh -c 'echo $$ > \"$1\"; while :; do sleep 1; done' {} {} </dev/null >/dev/null "
        "2>&1 &",
        marker, text::shell_quote(pid_file.string()));
    t.play(
        fmt::format(R"([[{{"do": "sh", "command": {}}}, {{"do": "hang"}}]])", json_string(leave)));
    // The signal goes to the ovrin this script started, once the leftover
    // has written its pid.
    const CommandResult r = t.s.shell(
        R"(
        "$OVRIN" run tool "work" --gate false --claude-bin "$STAND_IN" >run.out 2>&1 &
        ovrin=$!
        until [ -s "$PID_FILE" ]; do sleep 0.05; done
        kill -)" +
            c.signal + R"( "$ovrin"
        wait "$ovrin"
        echo "status: $?"
        )",
        {{"STAND_IN", stand_in_claude},
         {"OVRIN_FAKE_CLAUDE_SCENARIO", t.scenario.string()},
         {"PID_FILE", pid_file.string()},
         {"NO_COLOR", "1"}});
    ASSERT_NE(r.out.find("status: "), std::string::npos) << r.out << r.err;
    const auto until = std::chrono::steady_clock::now() + c.grace;
    while (marked_process_runs(pid_file, marker) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(marked_process_runs(pid_file, marker)) << r.out;
  }
}

} // namespace
} // namespace ovrin::testing
