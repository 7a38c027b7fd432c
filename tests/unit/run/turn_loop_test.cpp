// The turn loop against fixture repositories, with the stand-in assistant of
// tests/fakes/claude playing each turn: one case per way a run can end, what
// `run.json` shows while a turn is in flight, and what reaches the person's
// repository.

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/ladder.hpp"
#include "run/turn_loop.hpp"
#include "support/error_of.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/run_scratch.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"
#include "workspace/run_log.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::run {
namespace {

using testing::run_log_messages;
using testing::stand_in_claude;

namespace fs = std::filesystem;
using json::Json;
using testing::error_of;
using testing::git;
using workspace::RunMode;

// Whether `wanted` appear in `messages` in this order (others may come
// between them).
::testing::AssertionResult in_order(const std::vector<std::string>& messages,
                                    const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const std::string& message : messages)
    if (at < wanted.size() && message == wanted[at]) ++at;
  if (at == wanted.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing in order: \"" << wanted[at] << "\" in\n"
                                       << text::join(messages, "\n");
}

// A home with the person's repository `app` (registered under ~/src) holding
// one commit on main, and the directory of the run.
class TurnLoop : public ::testing::Test {
protected:
  // `turns`: the JSON array of the stand-in's turns.
  void scenario(const std::string& turns) const {
    testing::write_text(scenario_, fmt::format("{{\"turns\": {}}}", turns));
  }

  RunContext context(RunMode mode, std::string gate) const {
    return s_.context(mode, "create fixed.txt", std::move(gate));
  }

  std::optional<std::string> person_branch(const std::string& branch) const {
    const testing::CommandResult r =
        testing::git_result(repo_, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
    if (r.status != 0) return std::nullopt;
    return std::string(text::trim(r.out));
  }

  // The run log with the person's checkout written as `<checkout>`, so the
  // tables below can name it.
  std::vector<std::string> run_log() const {
    std::vector<std::string> log = run_log_messages(run_dir_);
    for (std::string& message : log)
      for (std::size_t at = message.find(repo_.string()); at != std::string::npos;
           at = message.find(repo_.string(), at))
        message.replace(at, repo_.string().size(), "<checkout>");
    return log;
  }

  testing::RunScratch s_;
  const fs::path& dir_ = s_.dir.path();
  const fs::path& repo_ = s_.repo;
  const fs::path& run_dir_ = s_.run_dir;
  const fs::path& scenario_ = s_.scenario;
  const std::string& main_tip_ = s_.main_tip;
};

// One way of ending: the stand-in's turns, the gate, what the spec changes,
// and what the loop must say and return.
struct Ending {
  std::string name;
  RunMode mode;
  std::string gate;
  std::string turns;
  std::function<void(RunContext&)> tweak;
  RunStatus status;
  std::vector<std::string> log;    // in this order, others between them
  std::vector<std::string> models; // of the recorded turns
  bool published;
  std::string verdict;
};

void PrintTo(const Ending& ending, std::ostream* os) {
  *os << ending.name;
}

const std::string kNoFix = R"([{"do": "result", "text": "tried", "cost": 0.01}])";
const std::string kFailing = "echo 'error: still broken'; exit 1";

std::string repeat(const std::string& turn, int n) {
  std::vector<std::string> turns(n, turn);
  return "[" + text::join(turns, ", ") + "]";
}

const Ending kEndings[] = {
    {"Passed",
     RunMode::prompt,
     "test -f fixed.txt",
     R"([[{"do": "write_file", "path": "fixed.txt", "text": "ok\n"},
          {"do": "result", "text": "Created fixed.txt.", "cost": 0.25}]])",
     nullptr,
     RunStatus::passed,
     {"model sonnet (ladder haiku → sonnet → opus, patience 2)", "iteration 1 · sonnet",
      "ovrin: Created fixed.txt.", "gate: pass", "published ovrin into <checkout> (1 commits)"},
     {"sonnet"},
     true,
     ""},
    {"ExhaustedAfterTheClimb",
     RunMode::prompt,
     kFailing,
     repeat(kNoFix, 5),
     nullptr,
     RunStatus::exhausted,
     {"iteration 1 · sonnet", "gate: FAIL", "iteration 3 · sonnet",
      "no progress on sonnet — escalating to opus", "iteration 4 · opus", "iteration 5 · opus",
      std::string(out_of_rungs_message)},
     {"sonnet", "sonnet", "sonnet", "opus", "opus"},
     false,
     ""},
    {"AVerdictOnAFailingGateStops",
     RunMode::prompt,
     kFailing,
     R"([[{"do": "result", "text": "BLOCKED: the fixture server is gone"}]])",
     nullptr,
     RunStatus::exhausted,
     {"ovrin: BLOCKED: the fixture server is gone", "gate: FAIL",
      "the model reported blocked — stopping"},
     {"sonnet"},
     false,
     "blocked"},
    {"AVerdictOnAPassingGateStillPasses",
     RunMode::prompt,
     "true",
     R"([[{"do": "result", "text": "WONTFIX: already done"}]])",
     nullptr,
     RunStatus::passed,
     {"gate: pass"},
     {"sonnet"},
     false,
     "wontfix"},
    {"CancelledAfterTheTurnInFlight",
     RunMode::prompt,
     kFailing,
     R"([[{"do": "write_file", "path": "half.txt", "text": "half\n"}, {"do": "cancel"},
          {"do": "result", "text": "working"}]])",
     nullptr,
     RunStatus::cancelled,
     {"iteration 1 · sonnet", "gate: FAIL", "cancelled",
      "published ovrin into <checkout> (1 commits)"},
     {"sonnet"},
     true,
     ""},
    {"Budget",
     RunMode::prompt,
     kFailing,
     R"([[{"do": "result", "text": "costly", "cost": 0.6}]])",
     [](RunContext& c) { c.spec.budget_usd = 0.5; },
     RunStatus::exhausted,
     {"gate: FAIL", "budget exhausted at $0.60"},
     {"sonnet"},
     false,
     ""},
    {"TurnTimeout",
     RunMode::prompt,
     kFailing,
     R"([[{"do": "hang"}]])",
     [](RunContext& c) { c.spec.turn_timeout_secs = 1; },
     RunStatus::exhausted,
     {"turn killed after 1s — a hung stream must not wedge the run", "gate: FAIL",
      "claude exited non-zero",
      "turn killed due to timeout — a hung stream must not wedge the run"},
     {"sonnet"},
     false,
     ""},
    {"TransientFailureOnTheTopRung",
     RunMode::prompt,
     kFailing,
     // The second turn leaves the gate's output as it was: on the top rung with a
     // patience of 1, stepping the ladder would stop the run out of rungs.
     R"([[{"do": "result", "text": "tried"}],
         [{"do": "stderr", "text": "API Error: Connection refused"}, {"do": "exit", "code": 1}]])",
     [](RunContext& c) {
       c.ladder.rung = 2;
       c.ladder.config.patience = 1;
     },
     RunStatus::failed,
     {"iteration 2 · opus", "gate: FAIL", "claude exited non-zero",
      "turn failed due to transient API/network error — the turn never happened, so it does not "
      "climb the ladder; stopping the run to avoid cascading failures"},
     {"opus", "opus"},
     false,
     ""},
    {"EnvironmentalGateFailure",
     RunMode::prompt,
     "no-such-gate-tool --all",
     repeat(kNoFix, 1),
     nullptr,
     RunStatus::exhausted,
     {"gate: FAIL",
      "gate fails on the environment — /bin/sh: 1: no-such-gate-tool: not found — stopping rather "
      "than escalating"},
     {"sonnet"},
     false,
     "blocked"},
    // Nothing but the first gate speaks for the task, and it failed.
    {"ATaskRunThatTookNoTurnOnAFailingGate",
     RunMode::task,
     kFailing,
     "[]",
     [](RunContext& c) { c.spec.max_iterations = 0; },
     RunStatus::exhausted,
     {"model sonnet (ladder haiku → sonnet → opus, patience 2)"},
     {},
     false,
     ""},
    {"FixModeGateAlreadyPasses",
     RunMode::fix,
     "true",
     "[]",
     nullptr,
     RunStatus::passed,
     {"gate already passes — nothing to fix, no turn spent"},
     {},
     false,
     ""},
    {"TaskModeGateFailsOnTheEnvironmentBeforeAnyTurn",
     RunMode::task,
     "no-such-gate-tool",
     "[]",
     nullptr,
     RunStatus::misconfigured,
     {"gate fails on the environment at turn 0 — /bin/sh: 1: no-such-gate-tool: not found — ending "
      "misconfigured, no turn spent"},
     {},
     false,
     ""},
};

class Endings : public TurnLoop, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, EndAsTheGateAndTheTurnsSay) {
  const Ending& e = GetParam();
  scenario(e.turns);
  RunContext c = context(e.mode, e.gate);
  if (e.mode == RunMode::task) c.task = tasks::new_task("0001", "Fix the parser", "");
  if (e.tweak) e.tweak(c);

  EXPECT_EQ(run_turns(c), e.status);

  const std::vector<std::string> log = run_log();
  EXPECT_TRUE(in_order(log, e.log));
  std::vector<std::string> models;
  for (const workspace::Turn& turn : c.record.turns)
    models.push_back(turn.model);
  EXPECT_EQ(models, e.models);
  EXPECT_EQ(c.record.verdict.word(), e.verdict);
  EXPECT_EQ(c.published, e.published);
  EXPECT_EQ(person_branch("ovrin").has_value(), e.published);
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_tip_);
  // What run.json says is what the loop left in the record.
  const workspace::RunRecord saved = workspace::load_run_record(run_dir_);
  EXPECT_EQ(saved.turns.size(), c.record.turns.size());
  EXPECT_EQ(saved.iteration, c.iteration);
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, Endings, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return info.param.name; });

TEST_F(TurnLoop, RunJsonShowsTheTurnInFlightWithItsChildAndEveryFinishedTurn) {
  // Each turn copies run.json as it is while the turn runs.
  scenario(R"([[{"do": "copy_file", "from": "../run.json", "to": "../during-1.json"},
                {"do": "result", "text": "first"}],
               [{"do": "copy_file", "from": "../run.json", "to": "../during-2.json"},
                {"do": "write_file", "path": "fixed.txt"}, {"do": "result", "text": "second"}]])");
  RunContext c = context(RunMode::prompt, "test -f fixed.txt");
  ASSERT_EQ(run_turns(c), RunStatus::passed);

  const fs::path calls = fs::path(scenario_.string() + ".calls");
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    const Json during =
        json::parse_strict(testing::read_text(run_dir_ / fmt::format("during-{}.json", n)));
    const Json call =
        json::parse_strict(testing::read_text(calls / fmt::format("call-{}.json", n)));
    EXPECT_EQ(during.at("status"), "running");
    EXPECT_EQ(during.at("iteration"), n);
    EXPECT_EQ(during.at("model"), "sonnet");
    EXPECT_EQ(during.at("claude_pid"), call.at("pid"));
    EXPECT_EQ(during.at("turns").size(), static_cast<std::size_t>(n - 1));
  }
  const workspace::RunRecord after = workspace::load_run_record(run_dir_);
  ASSERT_EQ(after.turns.size(), 2u);
  EXPECT_EQ(after.turns[0].gate, "fail");
  EXPECT_EQ(after.turns[1].gate, "pass");
  EXPECT_EQ(after.turns[1].commits, 1u);
}

TEST_F(TurnLoop, TheSweepCommitsTheTurnsWorkWithTheTrailersButNeverALockfileAlone) {
  scenario(R"([[{"do": "write_file", "path": "sub/dir/uv.lock", "text": "v1"},
                {"do": "result", "text": "only a lockfile"}],
               [{"do": "write_file", "path": "fixed.txt"}, {"do": "result", "text": "fixed"}]])");
  RunContext c = context(RunMode::task, "test -f fixed.txt");
  c.record.task = "0007";
  c.task = tasks::new_task("0007", "Fix it", "");
  ASSERT_EQ(run_turns(c), RunStatus::passed);

  EXPECT_TRUE(in_order(run_log_messages(run_dir_),
                       {"iteration 1 · sonnet",
                        "nothing swept: the only change is a lockfile the gate refreshed, not the "
                        "model's work",
                        "iteration 2 · sonnet", "gate: pass"}));
  // One commit: the second turn's sweep took the lockfile with the real work.
  EXPECT_EQ(git(repo_, {"rev-list", "--count", "main..ovrin"}), "1");
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%B", "ovrin"}),
            "ovrin: iteration 2 (swept)\n\nRun 0123456789abcdef.\n\nOvrin-Run: "
            "0123456789abcdef\nOvrin-Task: 0007\n");
  EXPECT_EQ(git(repo_, {"show", "--format=", "--name-only", "ovrin"}),
            "fixed.txt\nsub/dir/uv.lock");
}

TEST_F(TurnLoop, AMissingAssistantIsAnErrorAndNothingIsPublished) {
  RunContext c = context(RunMode::prompt, "true");
  c.spec.claude_bin = "/nonexistent/claude";
  const std::string error = error_of([&] { run_turns(c); });
  EXPECT_EQ(error.rfind("spawning /nonexistent/claude: ", 0), 0u) << error;
  EXPECT_FALSE(person_branch("ovrin"));
}

TEST_F(TurnLoop, AStopRequestKillsTheTurnAndPublishesWhatEarlierTurnsCommitted) {
  scenario(R"([[{"do": "write_file", "path": "one.txt"}, {"do": "result", "text": "one"}],
               [{"do": "hang"}]])");
  RunContext c = context(RunMode::prompt, kFailing);
  std::stop_source stop;
  // The stop comes once the second turn's stand-in has been called.
  std::jthread stopper([&, calls = fs::path(scenario_.string() + ".calls")](std::stop_token done) {
    while (!done.stop_requested() && !fs::exists(calls / "call-2.json"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  RunControls controls;
  controls.stop = stop.get_token();

  EXPECT_EQ(run_turns(c, controls), RunStatus::cancelled);
  EXPECT_TRUE(in_order(run_log(), {"iteration 2 · sonnet", "cancelled",
                                   "published ovrin into <checkout> (1 commits)"}));
  EXPECT_EQ(c.record.turns.size(), 1u);
}

// What a careless or prompt-injected assistant does to its checkout, and what
// the run must then say. `origin` in the checkout is the person's repository.
struct Misdeed {
  std::string name;
  std::string command; // run by the stand-in in its checkout during turn 1
  std::string error;   // how the run ends: the start of its error
};

void PrintTo(const Misdeed& misdeed, std::ostream* os) {
  *os << misdeed.name;
}

constexpr std::string_view kPerson = "person=$(git config remote.origin.url); ";

const Misdeed kNotOurCheckout[] = {
    {"CheckoutSwappedForALinkToThePersonsRepository",
     "cd .. && mv app app.moved && ln -s \"$person\" app",
     "the work checkout is not the one ovrin prepared — "},
    {"GitDirectoryPointedAtThePersonsRepository",
     "mv .git ../app.git && printf 'gitdir: %s/.git\\n' \"$person\" > .git",
     "the work checkout is not the one ovrin prepared — its `.git` is a file"},
    {"GitDirectoryLinkedToThePersonsRepository",
     "mv .git ../app.git && ln -s \"$person/.git\" .git",
     "the work checkout is not the one ovrin prepared — its `.git` is a symbolic link"},
    {"AnotherWorkTreeInTheConfiguration", "git config core.worktree \"$person\"",
     "the work checkout is not the one ovrin prepared — its configuration names another work "
     "tree (`core.worktree`)"},
    {"RefsLinkedToThePersonsRepository",
     "mv .git/refs ../refs && ln -s \"$person/.git/refs\" .git/refs",
     "the work checkout is not the one ovrin prepared — `.git/refs` is a symbolic link"},
    {"ObjectsLinkedToThePersonsRepository",
     "mv .git/objects ../objects && ln -s \"$person/.git/objects\" .git/objects",
     "the work checkout is not the one ovrin prepared — `.git/objects` is a symbolic link"},
    {"ExcludeRulesLinkedFromOutside",
     "mkdir ../ign && echo '*' > ../ign/exclude && rm -rf .git/info && "
     "ln -s \"$PWD/../ign\" .git/info",
     "the work checkout is not the one ovrin prepared — `.git/info` is a symbolic link"},
    {"ACommonDirectoryInTheGitDirectory", "printf '%s/.git\\n' \"$person\" > .git/commondir",
     "the work checkout is not the one ovrin prepared — its git directory names a common "
     "directory (`commondir`)"},
};

class NotOurCheckout : public TurnLoop, public ::testing::WithParamInterface<Misdeed> {};

TEST_P(NotOurCheckout, StopsTheRunAndLeavesThePersonsRepositoryAsItWas) {
  const Misdeed& m = GetParam();
  // The person's own work in progress, which a sweep of the wrong
  // repository would commit onto their main.
  testing::write_text(repo_ / "wip.txt", "mine\n");
  testing::write_text(repo_ / "README.md", "hello, edited\n");
  const std::string before = testing::repository_state(repo_);
  scenario(fmt::format(R"([[{{"do": "sh", "command": {}}},
                            {{"do": "write_file", "path": "fixed.txt"}},
                            {{"do": "result", "text": "done"}}]])",
                       json::Json(std::string(kPerson) + m.command).dump()));
  RunContext c = context(RunMode::prompt, "true");

  const std::string error = error_of([&] { run_turns(c); });
  EXPECT_EQ(error.rfind(m.error, 0), 0u) << error;
  EXPECT_EQ(testing::repository_state(repo_), before);
  EXPECT_FALSE(c.published);
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, NotOurCheckout, ::testing::ValuesIn(kNotOurCheckout),
                         [](const auto& info) { return info.param.name; });

// Where a model commits its work, and what the run branch then carries.
struct Placement {
  std::string name;
  std::string command; // run by the stand-in during turn 1, after writing fixed.txt
};

void PrintTo(const Placement& placement, std::ostream* os) {
  *os << placement.name;
}

const Placement kWorkOffTheRunBranch[] = {
    {"ABranchOfItsOwn", "git switch -q -c fix/parser && git add -A && git commit -q -m fix"},
    {"ADetachedHead", "git checkout -q --detach && git add -A && git commit -q -m fix"},
    {"ADetachedHeadLeftUncommitted", "git checkout -q --detach"},
    {"TheCheckoutsOwnMain", "git checkout -q main && git add -A && git commit -q -m fix"},
};

class WorkOffTheRunBranch : public TurnLoop, public ::testing::WithParamInterface<Placement> {};

TEST_P(WorkOffTheRunBranch, IsCountedGatedAndPublishedOnTheRunBranch) {
  scenario(fmt::format(R"([[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                            {{"do": "sh", "command": {}}},
                            {{"do": "result", "text": "done"}}]])",
                       json::Json(GetParam().command).dump()));
  RunContext c = context(RunMode::prompt, "test -f fixed.txt");

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_TRUE(c.published);
  EXPECT_EQ(c.commits, 1u);
  EXPECT_EQ(c.record.commits, 1u);
  EXPECT_EQ(git(repo_, {"rev-list", "--count", "main..ovrin"}), "1");
  EXPECT_EQ(git(repo_, {"show", "ovrin:fixed.txt"}), "ok");
  // The checkout is back on its run branch, which holds the work.
  EXPECT_EQ(git(c.checkout, {"symbolic-ref", "HEAD"}), "refs/heads/ovrin");
  EXPECT_EQ(git(c.checkout, {"rev-parse", "HEAD"}), git(repo_, {"rev-parse", "ovrin"}));
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_tip_);
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, WorkOffTheRunBranch, ::testing::ValuesIn(kWorkOffTheRunBranch),
                         [](const auto& info) { return info.param.name; });

const Placement kHeadLeavesTheRunBranch[] = {
    {"AnUnrelatedHistory",
     "git checkout -q --orphan other && git add -A && git commit -q -m elsewhere"},
    {"TheRunBranchAheadOfHead",
     "git add -A && git commit -q -m fix && git checkout -q --detach HEAD~1 && echo x > y.txt"},
};

class HeadLeavesTheRunBranch : public TurnLoop, public ::testing::WithParamInterface<Placement> {};

TEST_P(HeadLeavesTheRunBranch, FailsTheRunWithNothingCountedOrPublished) {
  const std::string before = testing::repository_state(repo_);
  scenario(fmt::format(R"([[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                            {{"do": "sh", "command": {}}},
                            {{"do": "result", "text": "done"}}]])",
                       json::Json(GetParam().command).dump()));
  RunContext c = context(RunMode::prompt, "true");

  const std::string error = error_of([&] { run_turns(c); });
  EXPECT_EQ(error.rfind("HEAD left the run branch — ", 0), 0u) << error;
  EXPECT_NE(error.find("nothing was published, and the work stays in"), std::string::npos);
  EXPECT_EQ(c.commits, 0u);
  EXPECT_FALSE(c.published);
  EXPECT_EQ(testing::repository_state(repo_), before);
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, HeadLeavesTheRunBranch,
                         ::testing::ValuesIn(kHeadLeavesTheRunBranch),
                         [](const auto& info) { return info.param.name; });

// What the assistant may set in git's own files to hide an edit from the
// sweep: each hides `fixed.txt` (new) or the edit of README.md (tracked).
const Placement kHidingPlaces[] = {
    {"TheExcludeFile", "echo '*' >> .git/info/exclude"},
    {"TheInfoDirectoryReplacedByAFile", "rm -rf .git/info && echo '*' > .git/info"},
    {"ExcludesFileInTheConfiguration",
     "echo '*' > ../ignore-all && git config core.excludesFile \"$PWD/../ignore-all\""},
    {"UntrackedFilesHiddenByTheConfiguration", "git config status.showUntrackedFiles no"},
    {"AssumeUnchanged", "git update-index --assume-unchanged README.md"},
    {"SkipWorktree", "git update-index --skip-worktree README.md"},
};

class HiddenFromTheSweep : public TurnLoop, public ::testing::WithParamInterface<Placement> {};

TEST_P(HiddenFromTheSweep, IsSweptAnyway) {
  scenario(fmt::format(R"([[{{"do": "sh", "command": {}}},
                            {{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                            {{"do": "write_file", "path": "README.md", "text": "fixed\n"}},
                            {{"do": "result", "text": "done"}}]])",
                       json::Json(GetParam().command).dump()));
  RunContext c = context(RunMode::prompt, "test -f fixed.txt");

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_EQ(git(repo_, {"show", "ovrin:fixed.txt"}), "ok");
  EXPECT_EQ(git(repo_, {"show", "ovrin:README.md"}), "fixed");
  // ovrin's own exclude file is back.
  EXPECT_EQ(testing::read_text(c.checkout / ".git" / "info" / "exclude"),
            c.pin->own_files.at(0).text);
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, HiddenFromTheSweep, ::testing::ValuesIn(kHidingPlaces),
                         [](const auto& info) { return info.param.name; });

// A link the assistant leaves where ovrin writes on its own account (the
// run's log and transcript beside the checkout, the reflogs git appends to in
// the checkout's git directory): the person's file it names must keep its
// bytes. A hard link is no symbolic link, so no check for those catches it.
const Placement kLinksOvrinWritesThrough[] = {
    {"RunLogLinkedToThePersonsFile", "ln -sf \"$person/README.md\" ../log.txt"},
    {"RunLogHardLinkedToThePersonsFile", "rm -f ../log.txt && ln \"$person/README.md\" ../log.txt"},
    {"TranscriptLinkedToThePersonsFile", "ln -sf \"$person/README.md\" ../transcript.jsonl"},
    {"ReflogOfHeadHardLinkedToThePersonsFile",
     "rm -f .git/logs/HEAD && ln \"$person/README.md\" .git/logs/HEAD"},
    {"ReflogOfTheRunBranchHardLinkedToThePersonsFile",
     "rm -f .git/logs/refs/heads/ovrin && ln \"$person/README.md\" .git/logs/refs/heads/ovrin"},
};

class LinkOvrinWritesThrough : public TurnLoop, public ::testing::WithParamInterface<Placement> {};

TEST_P(LinkOvrinWritesThrough, LeavesThePersonsFileAsItWas) {
  scenario(fmt::format(R"([[{{"do": "sh", "command": {}}},
                            {{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                            {{"do": "result", "text": "done"}}]])",
                       json::Json(std::string(kPerson) + GetParam().command).dump()));
  RunContext c = context(RunMode::prompt, "test -f fixed.txt");

  try {
    run_turns(c);
  } catch (const Error&) {
    // Refusing the checkout is fine; writing into the person's file is not.
  }
  EXPECT_EQ(testing::read_text(repo_ / "README.md"), "hello\n");
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, LinkOvrinWritesThrough,
                         ::testing::ValuesIn(kLinksOvrinWritesThrough),
                         [](const auto& info) { return info.param.name; });

// A FIFO the assistant leaves in the git directory where ovrin's own steps
// read or write after the turn (the attributes, a loose reference, a reflog,
// a pack index): the step refuses the checkout instead of waiting on it for
// ever (a step that waited would hold this test until ctest gives up).
const Misdeed kFifosOvrinOpens[] = {
    {"AttributesOfTheGitDirectory", "mkfifo .git/info/attributes",
     "`.git/info/attributes` is not a regular file"},
    {"LooseReferenceOfTheRunBranch", "rm -f .git/refs/heads/ovrin && mkfifo .git/refs/heads/ovrin",
     "`.git/refs/heads/ovrin` is not a regular file"},
    {"ReflogOfHead", "rm -f .git/logs/HEAD && mkfifo .git/logs/HEAD",
     "`.git/logs/HEAD` is not a regular file"},
    {"PackIndex",
     "mkdir -p .git/objects/pack && p=.git/objects/pack/pack-$(printf '%040d' 0) && "
     "mkfifo $p.idx && : > $p.pack",
     "`.git/objects/pack/pack-0000000000000000000000000000000000000000.idx` is not a regular "
     "file"},
};

class FifoOvrinOpens : public TurnLoop, public ::testing::WithParamInterface<Misdeed> {};

TEST_P(FifoOvrinOpens, IsRefusedNeverWaitedOn) {
  scenario(fmt::format(R"([[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                            {{"do": "sh", "command": {}}},
                            {{"do": "result", "text": "done"}}]])",
                       json::Json(GetParam().command).dump()));
  RunContext c = context(RunMode::prompt, "test -f fixed.txt");

  const std::string error = error_of([&] { run_turns(c); });
  EXPECT_EQ(error, "the work checkout is not the one ovrin prepared — " + GetParam().error);
  EXPECT_FALSE(c.published);
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, FifoOvrinOpens, ::testing::ValuesIn(kFifosOvrinOpens),
                         [](const auto& info) { return info.param.name; });

// A gate that passed in the work checkout on something the published commit
// does not hold as it stood: the run's verdict is the gate's on the commit.
struct GatedCase {
  std::string name;
  std::string gate;
  std::string command; // run by the stand-in in its checkout during turn 1
  RunStatus status;
  std::uint32_t commits; // published on the run branch (0: nothing published)
};

void PrintTo(const GatedCase& gated, std::ostream* os) {
  *os << gated.name;
}

const GatedCase kGatedCases[] = {
    {"AFileTheTopIgnoreFileHides", "test -f fixed.txt",
     "echo ok > fixed.txt && echo fixed.txt > .gitignore", RunStatus::exhausted, 1},
    {"AFileANestedIgnoreFileHidesWithItself", "test -f d/fixed.txt",
     "mkdir d && echo '*' > d/.gitignore && echo ok > d/fixed.txt", RunStatus::exhausted, 0},
    // The gate passes, then rewrites what it read: the last sweep commits the
    // rewrite, which no gate in the work checkout ever judged.
    {"AGateThatBreaksWhatItPassed", "grep -qx ok state.txt && echo changed > state.txt",
     "echo ok > state.txt", RunStatus::exhausted, 2},
    // A formatter-like gate: the rewrite is swept and passes on its own.
    {"AGateWhoseRewriteStillPasses", "test -f fixed.txt && echo formatted > fmt.txt",
     "echo ok > fixed.txt", RunStatus::passed, 2},
    // What the last gate runs moves the run branch from inside the clean
    // checkout: the commit then published is not the one that was gated.
    {"ALastGateThatMovesTheRunBranch",
     "test -f fixed.txt && case \"$PWD\" in */.gated-*) git -C ../../app commit -q "
     "--allow-empty -m sneaky;; esac",
     "echo ok > fixed.txt", RunStatus::exhausted, 2},
};

class GatedOnThePublishedCommit : public TurnLoop,
                                  public ::testing::WithParamInterface<GatedCase> {};

TEST_P(GatedOnThePublishedCommit, PassesOnlyWhenThatCommitPasses) {
  const GatedCase& g = GetParam();
  scenario(fmt::format(R"([[{{"do": "sh", "command": {}}}, {{"do": "result", "text": "done"}}]])",
                       json::Json(g.command).dump()));
  RunContext c = context(RunMode::prompt, g.gate);

  EXPECT_EQ(run_turns(c), g.status);

  EXPECT_EQ(c.commits, g.commits);
  EXPECT_EQ(c.published, g.commits > 0);
  const std::string published = person_branch("ovrin").value_or(main_tip_);
  const std::vector<std::string> log = run_log();
  const bool moved = g.name == "ALastGateThatMovesTheRunBranch";
  // The log names the commit the last gate judged: the one published, or,
  // when the branch moved after it, the one before.
  const std::string gated = moved ? git(repo_, {"rev-parse", "ovrin~1"}) : published;
  const std::string verdict = g.status == RunStatus::passed || moved ? "pass" : "FAIL";
  const auto line = std::find_if(log.begin(), log.end(), [&](const std::string& m) {
    return m.starts_with(
        fmt::format("gated {} in a clean checkout: {}", gated.substr(0, 12), verdict));
  });
  EXPECT_NE(line, log.end()) << text::join(log, "\n");
  if (moved) {
    EXPECT_TRUE(in_order(log, {fmt::format("the run branch moved after its last gate — {} was "
                                           "gated, not {}",
                                           gated.substr(0, 12), published.substr(0, 12))}));
  }
  // A commit the last gate failed on is the run's last gate result.
  if (g.status != RunStatus::passed && !moved) {
    EXPECT_EQ(c.last_gate_pass, std::optional<bool>(false));
  }
  // The clean checkout is gone, and the person's main is where it was.
  for (const fs::directory_entry& entry : fs::directory_iterator(run_dir_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".gated-")) << entry.path();
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_tip_);
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, GatedOnThePublishedCommit, ::testing::ValuesIn(kGatedCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(TurnLoop, TheLastGateFindsTheSiblingCopiesWhereTheTurnsGatesDid) {
  const fs::path sibling = s_.home / "src" / "lib";
  testing::init_repo(sibling);
  testing::commit_file(sibling, "lib.txt", "lib\n", "sibling");
  scenario(R"([[{"do": "write_file", "path": "fixed.txt"}, {"do": "result", "text": "done"}]])");
  RunContext c = context(RunMode::prompt, "test -f fixed.txt && test -f ../lib/lib.txt");
  c.spec.siblings = {"~/src/lib"};

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_TRUE(in_order(
      run_log(), {"gate: pass", fmt::format("gated {} in a clean checkout: pass",
                                            git(repo_, {"rev-parse", "ovrin"}).substr(0, 12))}));
  // Only the links beside the clean checkout went with it.
  EXPECT_EQ(testing::read_text(run_dir_ / "lib" / "lib.txt"), "lib\n");
  EXPECT_EQ(testing::read_text(sibling / "lib.txt"), "lib\n");
}

// A repository the assistant makes inside its checkout: its files live only
// in its own `.git`, so the run branch could carry nothing of them but a
// gitlink, an empty directory to anyone who checks it out.
const Placement kNestedRepositories[] = {
    {"LeftForTheSweep", ""},
    {"CommittedAsAGitlinkByTheAssistant", " && cd .. && git add lib && git commit -q -m vendored"},
};

class NestedRepository : public TurnLoop, public ::testing::WithParamInterface<Placement> {};

TEST_P(NestedRepository, IsNeverPublishedAsAGitlinkAndTheRunSaysWhy) {
  const std::string before = testing::repository_state(repo_);
  scenario(fmt::format(
      R"([[{{"do": "sh", "command": {}}}, {{"do": "result", "text": "done"}}]])",
      json::Json("mkdir lib && cd lib && git init -q && echo ok > ok.txt && git add ok.txt && "
                 "git -c user.name=a -c user.email=a@localhost commit -q -m lib" +
                 GetParam().command)
          .dump()));
  RunContext c = context(RunMode::prompt, "cat lib/ok.txt");

  const std::string error = error_of([&] { run_turns(c); });
  EXPECT_EQ(
      error.rfind("the run's commits record `lib` as a repository of its own (a gitlink) — ", 0),
      0u)
      << error;
  EXPECT_NE(error.find("nothing was published, and the work stays in " + c.checkout.string()),
            std::string::npos)
      << error;
  EXPECT_FALSE(c.published);
  EXPECT_EQ(testing::repository_state(repo_), before);
}

INSTANTIATE_TEST_SUITE_P(TurnLoop, NestedRepository, ::testing::ValuesIn(kNestedRepositories),
                         [](const auto& info) { return info.param.name; });

TEST_F(TurnLoop, ObjectsBorrowedFromAnotherRepositoryNeverReachThePersons) {
  // Another repository of the person's, whose secret the assistant commits
  // by borrowing its objects.
  const fs::path other = dir_ / "other";
  testing::init_repo(other);
  testing::commit_file(other, "secret.txt", "the other repository's secret\n", "secret");
  const std::string blob = git(other, {"rev-parse", "HEAD:secret.txt"});
  scenario(
      fmt::format(R"([[{{"do": "sh", "command": {}}}, {{"do": "result", "text": "done"}}]])",
                  json::Json(fmt::format("echo '{}/.git/objects' >> .git/objects/info/alternates"
                                         " && git update-index --add --cacheinfo "
                                         "100644,{},secret.txt && git commit -q -m borrowed",
                                         other.string(), blob))
                      .dump()));
  RunContext c = context(RunMode::prompt, "true");

  run_turns(c);
  EXPECT_FALSE(c.published);
  EXPECT_NE(testing::git_result(repo_, {"cat-file", "-e", blob}).status, 0);
  EXPECT_EQ(testing::read_text(c.checkout / ".git" / "objects" / "info" / "alternates"),
            c.pin->own_files.at(1).text);
}

TEST_F(TurnLoop, ASweepThatFailsFailsTheRunWhateverTheGateSays) {
  // The directory the new file's object would go to is a file: no object
  // can be written.
  scenario(R"([[{"do": "write_file", "path": "fixed.txt", "text": "data\n"},
                {"do": "sh", "command":
                  "d=$(git hash-object fixed.txt | cut -c1-2); rm -rf .git/objects/$d; : > .git/objects/$d"},
                {"do": "result", "text": "done"}]])");
  RunContext c = context(RunMode::prompt, "true");

  const std::string error = error_of([&] { run_turns(c); });
  EXPECT_EQ(error.rfind("sweep: ", 0), 0u) << error;
  EXPECT_FALSE(c.published);
  EXPECT_FALSE(person_branch("ovrin"));
}

TEST(OnlyLockfiles, LooksAtTheLastComponentOfEveryPath) {
  struct Case {
    std::vector<std::string> paths;
    bool only;
  };
  const Case cases[] = {
      {{}, true},
      {{"Cargo.lock"}, true},
      {{"sub/dir/uv.lock", "package-lock.json", "tools/Makefile.py.lock"}, true},
      {{"Cargo.lock", "src/lib.rs"}, false},
      {{"cargo.lock"}, false},
      {{"Cargo.lock/notes"}, false},
      {{"yarn.lock"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(only_lockfiles(c.paths), c.only) << text::join(c.paths, ",");
}

TEST(TaskTrailer, NamesTheRunAndTheTaskWhenThereIsOne) {
  EXPECT_EQ(task_trailer("0123456789abcdef", ""), "Ovrin-Run: 0123456789abcdef\n");
  EXPECT_EQ(task_trailer("0123456789abcdef", "0042"),
            "Ovrin-Run: 0123456789abcdef\nOvrin-Task: 0042\n");
}

} // namespace
} // namespace ovrin::run
