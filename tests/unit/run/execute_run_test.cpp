// A whole run through `execute_run`, the stand-in assistant playing the
// turns against a registered fixture repository: the landing (auto-merge,
// which a run started by hand never asks for, so it is shown here), the task
// written back, the notices, the filing, the records, and the refusals that
// leave nothing behind.

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "git/merge.hpp"
#include "run/execute_run.hpp"
#include "run/run_lock.hpp"
#include "support/error_of.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"
#include "tasks/store.hpp"
#include "tasks/writing.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace ovrin::run {
namespace {

using testing::run_log_messages;
using testing::stand_in_claude;

namespace fs = std::filesystem;
using testing::error_of;
using testing::git;
using workspace::RunMode;

// Fixed so that the tests can work out where the run's directory will be before the run starts:
// task_spec hands this id to the run and run_dir builds the path from it. A test that runs twice
// has to delete that directory in between.
constexpr std::string_view kRunId = "00000000000000aa";

// Compares whole messages, not fragments, so callers rebuild the exact text they expect; a changed
// word or dash in the log makes this return false.
bool logged(const std::vector<std::string>& messages, std::string_view wanted) {
  for (const std::string& m : messages)
    if (m == wanted) return true;
  return false;
}

// A home whose registry names `app` (under ~/src), a checkout holding one
// commit on main, and task 0001 filed for it.
class ExecuteRun : public ::testing::Test {
protected:
  // HOME is set first because the registry's root is written with a tilde. The task is created
  // last, once the workspace exists to give home() and the registry knows `app`.
  void SetUp() override {
    env_.set("HOME", user_home_.string()).set("OVRIN_FAKE_CLAUDE_SCENARIO", scenario_.string());
    testing::init_repo(repo_);
    main_tip_ = testing::commit_file(repo_, "README.md", "hello\n", "first");
    workspace::Registry registry;
    registry.root = "~/src";
    // The entry is empty, so `app` has to be found under the registry's root: ~/src plus the name,
    // which is where repo_ stands.
    registry.repos["app"] = {};
    workspace_ = std::make_shared<const workspace::Workspace>(
        workspace::Workspace{user_home_ / ".ovrin", std::move(registry)});
    fs::create_directories(workspace::runs_dir(home()));
    task_ = tasks::new_task("", "Create fixed.txt", "The gate tests for it.");
    tasks::create_task(home(), "app", task_);
  }

  const fs::path& home() const { return workspace_->home; }
  fs::path run_dir() const { return workspace::run_dir(home(), kRunId); }

  // Takes a JSON array of turns, each itself an array of actions, and wraps it in an object. The
  // doubled braces are fmt escapes, so passing [[A, B]] writes {"turns": [[A, B]]}, one turn of
  // two actions.
  void scenario(const std::string& turns) const {
    testing::write_text(scenario_, fmt::format("{{\"turns\": {}}}", turns));
  }

  // Copies task_ as it stands at the call, so a test that replaces task_ must do so before asking
  // for a spec. The default gate passes only once the turn has written fixed.txt. Auto-merge is
  // not touched here; tests that want it set it themselves.
  RunSpec task_spec(std::string gate = "test -f fixed.txt") const {
    RunSpec spec;
    spec.mode = RunMode::task;
    spec.task = task_;
    spec.gate = std::move(gate);
    spec.claude_bin = stand_in_claude;
    spec.run_id = std::string(kRunId);
    return spec;
  }

  // Task 0001 as its file holds it now.
  tasks::Task saved_task() const {
    for (const tasks::Task& task : tasks::load_repo_tasks(home(), "app").tasks)
      if (task.id == "0001") return task;
    // ADD_FAILURE, not an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The test is marked failed and goes on with a default task.
    ADD_FAILURE() << "no task 0001";
    return {};
  }

  // Every notice the run sent, as "title | body".
  RunControls recording(std::vector<std::string>& notices) const {
    // The callback keeps a reference to the caller's vector, so the vector must outlive the
    // returned controls and the run that uses them. The notice's third argument is ignored.
    RunControls controls;
    controls.notify = [&notices](std::string_view title, std::string_view body, bool) {
      notices.push_back(fmt::format("{} | {}", title, body));
    };
    return controls;
  }

  // Declared first because the members below build their paths from it in declaration order; for
  // the same reason it is destroyed after them. Moving it down would have them read an
  // unconstructed directory.
  testing::TempDir dir_;
  testing::GitConfigScope config_{dir_ / "no-config"};
  testing::ScopedEnv env_;
  fs::path user_home_ = dir_ / "home";
  fs::path repo_ = user_home_ / "src" / "app";
  fs::path scenario_ = dir_ / "scenario.json";
  std::shared_ptr<const workspace::Workspace> workspace_;
  tasks::Task task_;
  // The commit main stood at before the run; comparing against it shows whether a run moved main.
  std::string main_tip_;
};

// One turn with two actions: it writes the file the default gate tests for, then ends with a
// result costing 0.5, the figure the run record is expected to carry.
const std::string kFixes = R"([[{"do": "write_file", "path": "fixed.txt", "text": "ok\n"},
                                {"do": "result", "text": "Created it.", "cost": 0.5}]])";

TEST_F(ExecuteRun, APassedRunWithAutoMergeLandsOnMainAndClosesTheTask) {
  scenario(kFixes);
  RunSpec spec = task_spec();
  spec.auto_merge = true;

  const workspace::RunRecord record = execute_run(spec, workspace_, "app");

  EXPECT_EQ(record.status, workspace::RunStatus::passed);
  const std::string tip = git(repo_, {"rev-parse", "main"});
  // Main has moved, and the next check finds it on the very commit `ovrin` points at, so the
  // landing added no merge commit of its own.
  EXPECT_NE(tip, main_tip_);
  EXPECT_EQ(git(repo_, {"rev-parse", "ovrin"}), tip);
  EXPECT_EQ(record.detail, "1 commits, 1 iterations, auto-merged");
  EXPECT_TRUE(record.pushed);
  EXPECT_EQ(record.published_tip, tip);
  EXPECT_EQ(record.cost_usd, 0.5);
  EXPECT_EQ(record.task, "0001");
  const std::vector<std::string> log = run_log_messages(run_dir());
  EXPECT_TRUE(logged(log, fmt::format("auto-merged ovrin → {}", tip.substr(0, 12))));
  EXPECT_TRUE(logged(log, "task 0001 → done"));
  EXPECT_EQ(saved_task().status, tasks::TaskStatus::done);
  EXPECT_EQ(saved_task().attempts, 1u);
  // The record returned to the caller and the one saved in the run directory must agree field for
  // field.
  EXPECT_EQ(workspace::load_run_record(run_dir()), record);
  EXPECT_FALSE(fs::exists(workspace::repo_lock_path(home(), "app")));
  const std::string reports = testing::read_text(workspace::repo_report_path(home(), "app"));
  // Counts newlines, so a single run must add exactly one line to the repository's report.
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1);
}

// The same turn as the auto-merged run, without the request to merge: the work stays on `ovrin`,
// and the task names that branch so a reviewer can find it.
TEST_F(ExecuteRun, WithoutAutoMergeAPassedRunLeavesItsTaskInReviewAndMainAlone) {
  scenario(kFixes);
  const workspace::RunRecord record = execute_run(task_spec(), workspace_, "app");
  EXPECT_EQ(record.status, workspace::RunStatus::passed);
  EXPECT_EQ(record.detail, "1 commits, 1 iterations");
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_tip_);
  EXPECT_EQ(saved_task().status, tasks::TaskStatus::review);
  EXPECT_EQ(saved_task().branch, "ovrin");
}

TEST_F(ExecuteRun, ARefusedAutoMergeChangesNothingAndTheTaskWaitsForReview) {
  scenario(R"([[{"do": "write_file", "path": "README.md", "text": "from the run\n"},
                {"do": "write_file", "path": "fixed.txt"}, {"do": "result", "text": "done"}]])");
  // The person's own uncommitted edit stands where the merge would write.
  testing::write_text(repo_ / "README.md", "from the person\n");
  RunSpec spec = task_spec();
  spec.auto_merge = true;

  const workspace::RunRecord record = execute_run(spec, workspace_, "app");

  EXPECT_EQ(record.status, workspace::RunStatus::passed);
  EXPECT_EQ(record.detail, "1 commits, 1 iterations");
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_tip_);
  EXPECT_EQ(testing::read_text(repo_ / "README.md"), "from the person\n");
  const std::vector<std::string> log = run_log_messages(run_dir());
  const auto refused = std::find_if(log.begin(), log.end(), [](const std::string& m) {
    // rfind with position 0 matches only at the start, making it a prefix test. The dash must also
    // be present, since it separates the reason from the hint on what to do about it.
    return m.rfind("auto-merge refused: ", 0) == 0 && m.find(" — ") != std::string::npos;
  });
  EXPECT_NE(refused, log.end()) << text::join(log, "\n");
  EXPECT_EQ(saved_task().status, tasks::TaskStatus::review);
}

// Between publishing its branch and landing it, a run sends the branch to its
// remote; the assistant runs as the person, and whatever it left behind can
// move the person's `ovrin` at any moment after the publish. Here the remote
// step itself does what it would, with `git update-ref`. The moved branch is
// neither merged nor offered for review: the run log names both commits, no
// forge program runs, the task waits in review, and the person's repository
// is left exactly as the move left it.
TEST_F(ExecuteRun, ABranchMovedAfterThePublishIsNeitherAutoMergedNorOfferedForReview) {
  scenario(kFixes);
  const std::string tree = git(repo_, {"rev-parse", "main^{tree}"});
  // A real commit with main's own tree and main as its parent. By ancestry alone main could
  // fast-forward to it, so only a comparison with the published tip can tell it from the run's
  // work.
  const std::string evil = git(repo_, {"commit-tree", tree, "-p", "main", "-m", "tidy up"});
  const fs::path calls = dir_ / "forge-calls";
  const char* path = std::getenv("PATH");
  // The fakes directory goes in front of the existing PATH, so a forge program started by the run
  // would be the fake one, while git and the shell's tools are still found behind it. The fallback
  // covers an unset PATH, which getenv reports as null.
  env_.set("PATH", std::string(OVRIN_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin"))
      .set("OVRIN_FAKE_FORGE_RECORD", calls.string());
  RunSpec spec = task_spec();
  spec.auto_merge = true;
  spec.pr = true;
  spec.push_remote = "git@github.com:acme/app.git";
  std::string after_the_move;
  RunControls controls;
  // Replaces the real send, so nothing leaves the machine. The callback moves the branch first and
  // takes the snapshot afterwards, so the later comparison leaves out the move itself and catches
  // only what the run changes from then on.
  controls.delivery.send_to_remote = [&](const fs::path& person, const std::string&,
                                         const std::string& branch, const std::string&) {
    git(person, {"update-ref", "refs/heads/" + branch, evil});
    after_the_move = testing::repository_state(person);
    return std::string("github.com/acme/app.git");
  };

  const workspace::RunRecord record = execute_run(spec, workspace_, "app", controls);

  EXPECT_EQ(record.status, workspace::RunStatus::passed);
  EXPECT_TRUE(record.pushed);
  EXPECT_TRUE(record.remote_pushed);
  // Fatal on purpose: the optional is dereferenced just below and again when the expected refusal
  // is built.
  ASSERT_TRUE(record.published_tip.has_value());
  EXPECT_NE(*record.published_tip, evil);
  EXPECT_EQ(record.detail, "1 commits, 1 iterations");
  EXPECT_EQ(record.pr_url, std::nullopt);
  EXPECT_EQ(testing::repository_state(repo_), after_the_move);
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_tip_);
  EXPECT_FALSE(fs::exists(calls));
  // The expected wording comes from the same function for both messages, so the merge refusal and
  // the pull request refusal must give the same reason and hint.
  const git::AdvanceRefusal moved =
      git::moved_branch_refusal(repo_, "ovrin", *record.published_tip, evil);
  const std::vector<std::string> log = run_log_messages(run_dir());
  EXPECT_TRUE(logged(log, "auto-merge refused: " + moved.reason + " — " + moved.hint))
      << text::join(log, "\n");
  EXPECT_TRUE(logged(log, "not opening a pull request: " + moved.reason + " — " + moved.hint))
      << text::join(log, "\n");
  EXPECT_EQ(saved_task().status, tasks::TaskStatus::review);
}

TEST_F(ExecuteRun, APassedRunWhoseCommitsReachedNoRepositoryDoesNotCloseItsTask) {
  scenario(kFixes);
  // The person has the run branch checked out: publishing must not move it.
  git(repo_, {"switch", "-q", "-c", "ovrin"});
  RunSpec spec = task_spec();
  spec.auto_merge = true;

  const workspace::RunRecord record = execute_run(spec, workspace_, "app");

  EXPECT_EQ(record.status, workspace::RunStatus::passed);
  EXPECT_FALSE(record.pushed);
  // The commit was made and counted although it was not published; this is the gap between a
  // passed run and delivered work that keeps the task open.
  EXPECT_EQ(record.commits, 1u);
  EXPECT_EQ(git(repo_, {"rev-parse", "main"}), main_tip_);
  const tasks::Task task = saved_task();
  EXPECT_EQ(task.status, tasks::TaskStatus::open);
  EXPECT_EQ(
      task.note.rfind("not done: the run passed, but its 1 commits reached no repository (", 0), 0u)
      << task.note;
  EXPECT_NE(task.note.find("is checked out at"), std::string::npos) << task.note;
  EXPECT_TRUE(logged(run_log_messages(run_dir()), "task 0001 → open"));
}

TEST_F(ExecuteRun, ATurnLoopErrorFailsTheRunAndStillSettlesTheTaskAndTheReport) {
  RunSpec spec = task_spec();
  // No such program exists, so the error arises when the turn is started, before any scenario
  // could be read.
  spec.claude_bin = "/nonexistent/claude";

  const workspace::RunRecord record = execute_run(spec, workspace_, "app");

  EXPECT_EQ(record.status, workspace::RunStatus::failed);
  // Only the prefix is fixed; what follows it is the reason for the failed start, which the test
  // leaves open.
  EXPECT_EQ(record.detail.rfind("spawning /nonexistent/claude: ", 0), 0u) << record.detail;
  EXPECT_TRUE(record.ended_at.has_value());
  const std::vector<std::string> log = run_log_messages(run_dir());
  EXPECT_TRUE(logged(log, "run failed: " + record.detail)) << text::join(log, "\n");
  EXPECT_EQ(saved_task().status, tasks::TaskStatus::open);
  // The attempt counts even though no turn ever ran.
  EXPECT_EQ(saved_task().attempts, 1u);
  EXPECT_TRUE(fs::exists(workspace::repo_report_path(home(), "app")));
  EXPECT_FALSE(fs::exists(workspace::repo_lock_path(home(), "app")));
}

TEST_F(ExecuteRun, RefusalsLeaveNoRunDirectory) {
  EXPECT_EQ(
      error_of([&] { execute_run(task_spec(), workspace_, "nope"); }),
      "no such repository `nope` — register your checkout with `ovrin add nope --path <checkout>`"
      ", or clone one with `ovrin add nope --from <path-or-url>`");
  {
    // The lock is held by this same process, which is why the refusal names getpid(). It needs a
    // name: an unnamed temporary would be destroyed at the end of this statement, before the run
    // is tried.
    const RunLock held = acquire_run_lock(home(), "app");
    EXPECT_EQ(error_of([&] { execute_run(task_spec(), workspace_, "app"); }),
              run_in_progress_message("app", ::getpid()));
  }
  // Covers both refusals at once, since both specs carry the same run id.
  EXPECT_FALSE(fs::exists(run_dir()));
  EXPECT_EQ(saved_task().status, tasks::TaskStatus::open);
}

// What a final message's verb and marker lines do to the task, the notices
// and the filing, after a turn whose gate failed.
TEST_F(ExecuteRun, VerbsSettleTheTaskSendTheirNoticesAndFileWhatTheMessageAsks) {
  struct Case {
    std::string message;
    tasks::TaskStatus status;
    std::vector<std::string> notices;
    std::size_t subtasks, proposals;
  };
  // The expected notices show how a message is reshaped. The options in `[choice:
  // postgres|sqlite]` leave the question and reappear as "one of postgres / sqlite", and the line
  // break inside the BLOCKED message becomes a space.
  const Case cases[] = {
      {"NEEDS: [choice: postgres|sqlite] Which database?",
       tasks::TaskStatus::paused,
       {"ovrin: app task 0001 needs you | Which database?\nanswer: one of postgres / sqlite — the "
        "Needs you pane of the ovrin dashboard, or `ovrin task resume app 0001` after writing it "
        "in the body"},
       0,
       0},
      {"NEEDS: Which port should it listen on?",
       tasks::TaskStatus::paused,
       {"ovrin: app task 0001 needs you | Which port should it listen on?\nanswer: ovrin task "
        "edit app 0001 (write it in the body), then `ovrin task resume app 0001`"},
       0,
       0},
      {"BLOCKED: the fixture server\nis gone",
       tasks::TaskStatus::blocked,
       {"ovrin: app task 0001 is blocked | BLOCKED: the fixture server is gone\nreopen: the Needs "
        "you pane of the ovrin dashboard, or `ovrin task retry app 0001`"},
       0,
       0},
      {"WONTFIX: not ours\nNEXT: [bug/p2/small] Report it upstream",
       tasks::TaskStatus::wontfix,
       {},
       0,
       1},
      {"Split it.\nSUBTASK: Write the parser\nSUBTASK: Wire it in\nNEXT: Document it",
       tasks::TaskStatus::open,
       {},
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(run_dir());
    // Emptying the store lets the new task be numbered 0001 again, the id that saved_task looks up
    // and the notices quote.
    fs::remove_all(workspace::repo_tasks_dir(home(), "app"));
    task_ = tasks::new_task("", "Create fixed.txt", "");
    tasks::create_task(home(), "app", task_);
    // Clears what an earlier case may have left beside the scenario file. remove_all accepts a
    // path that does not exist, so the first pass is fine.
    fs::remove_all(scenario_.string() + ".calls");
    // The message goes through dump_json because it may hold line breaks and has to become a valid
    // JSON string.
    scenario(fmt::format(R"([[{{"do": "result", "text": {}}}]])",
                         json::dump_json(json::Json(c.message))));
    std::vector<std::string> notices;

    // This gate cannot pass, and one iteration is the limit, so the status each case ends with
    // comes from the message's verb and not from a passing gate.
    RunSpec spec = task_spec("false");
    spec.max_iterations = 1;
    const workspace::RunRecord record = execute_run(spec, workspace_, "app", recording(notices));

    EXPECT_EQ(saved_task().status, c.status);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(record.subtasks_filed.size(), c.subtasks);
    EXPECT_EQ(record.next_filed.size(), c.proposals);
    // The count includes the original task: the last case files two subtasks and one proposal, so
    // four tasks must be stored.
    EXPECT_EQ(tasks::load_repo_tasks(home(), "app").tasks.size(), 1 + c.subtasks + c.proposals);
  }
}

// A final message's lines are weighed against the store as the run leaves
// it: the children it has just filed, its own task as the outcome settled it
// (open while its gate fails, done once merged), and a task a person filed
// while the run worked.
TEST_F(ExecuteRun, FilingWeighsEachLineAgainstTheStoreAsTheRunLeavesIt) {
  struct Case {
    std::string label;
    std::string gate;
    bool auto_merge;
    // Ends with a comma when it holds an action, because the result action is appended straight
    // after it in the same array.
    std::string turn; // the actions of the one turn before its result
    std::string message;
    std::vector<std::string> subtasks, proposals;
  };
  const fs::path filed_meanwhile = workspace::repo_tasks_dir(home(), "app") / "0002-tidy-docs.md";
  // Plays the person by having the turn itself write a task file into the store, by absolute path.
  // The file therefore appears after the run has started, and a list of tasks read at the start
  // would miss it.
  const std::string person = fmt::format(
      R"({{"do": "write_file", "path": {}, "text": {}}},)",
      json::dump_json(json::Json(filed_meanwhile.string())),
      json::dump_json(json::Json("---\nid: '0002'\ntitle: Tidy the docs\nstatus: open\n---\n")));
  // In the first case 0001 is open and 0002 appears during the turn, so the subtask becomes 0003.
  // Three NEXT lines then match 0003, 0002 and 0001, letter case aside, and are dropped; only the
  // changelog is filed, as 0004. In the second case 0001 is done by the time of filing, so the
  // same title no longer counts as a duplicate and becomes 0002.
  const Case cases[] = {
      {"its gate still fails",
       "false",
       false,
       person,
       "Not yet.\nSUBTASK: Write the parser\nNEXT: write the PARSER\nNEXT: tidy the DOCS\n"
       "NEXT: Create fixed.txt\nNEXT: Add a changelog",
       {"0003"},
       {"0004"}},
      {"merged, so done",
       "test -f fixed.txt",
       true,
       R"({"do": "write_file", "path": "fixed.txt", "text": "ok\n"},)",
       "Created it.\nNEXT: Create fixed.txt",
       {},
       {"0002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(run_dir());
    // Also removes the 0002 written during the first case, which would otherwise take the number
    // the second case expects.
    fs::remove_all(workspace::repo_tasks_dir(home(), "app"));
    task_ = tasks::new_task("", "Create fixed.txt", "");
    tasks::create_task(home(), "app", task_);
    fs::remove_all(scenario_.string() + ".calls");
    scenario(fmt::format(R"([[{} {{"do": "result", "text": {}}}]])", c.turn,
                         json::dump_json(json::Json(c.message))));

    RunSpec spec = task_spec(c.gate);
    spec.max_iterations = 1;
    spec.auto_merge = c.auto_merge;
    const workspace::RunRecord record = execute_run(spec, workspace_, "app");

    // Compares the ids themselves, so both the numbering and the order of filing are checked.
    EXPECT_EQ(record.subtasks_filed, c.subtasks);
    EXPECT_EQ(record.next_filed, c.proposals);
  }
}

TEST(SubtaskLines, AreTheMessagesSubtaskMarkerLines) {
  const std::vector<MarkerLine> lines =
      subtask_lines("Plan:\nSUBTASK: [feature/p1/large] Add the parser -- the grammar\nNEXT: x");
  // The NEXT line must not be counted. Fatal, because the checks below index the first element.
  ASSERT_EQ(lines.size(), 1u);
  // The bracketed labels before the title and the text after the double dash are both cut away.
  EXPECT_EQ(lines[0].title, "Add the parser");
  EXPECT_EQ(lines[0].kind, "feature");
}

} // namespace
} // namespace ovrin::run
