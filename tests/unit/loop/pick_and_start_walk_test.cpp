// Task selection over a real task store: the side-effect-free walk, the
// reconcile of what earlier runs left behind, and an item whose candidates
// the intake screen hands to a person.

#include "base/time.hpp"
#include "loop/pick_and_start.hpp"
#include "support/git_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/reaped_pid.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "tasks/store.hpp"
#include "tasks/writing.hpp"
#include "workspace/run_id.hpp"

#include <gtest/gtest.h>

namespace ovrin::loop {
namespace {

using testing::commit_file;
using testing::git;
using testing::LogCapture;
using testing::TempDir;
using workspace::TaskStatus;

// A registered repository `r` with one commit on `main`, a branch `unmerged`
// one commit ahead, and an empty task store.
struct Store {
  TempDir dir;
  workspace::Workspace ws;
  workspace::Operator config;
  Store() {
    const auto repo = dir / "r";
    testing::init_repo(repo);
    commit_file(repo, "a.txt", "a");
    git(repo, {"checkout", "-q", "-b", "unmerged"});
    commit_file(repo, "b.txt", "b");
    git(repo, {"checkout", "-q", "main"});
    ws.home = dir / "h";
    ws.registry = {dir.path().string(), {{"r", {}}}};
  }

  // Files a task; `change` sets what the case is about.
  template <class F> std::string file(const std::string& title, F change) {
    tasks::Task t = tasks::new_task("", title, "");
    change(t);
    tasks::create_task(ws.home, "r", t);
    return t.id;
  }
  std::string file(const std::string& title) {
    return file(title, [](tasks::Task&) {});
  }

  tasks::Task read(const std::string& id) const {
    for (const tasks::Task& t : tasks::load_repo_tasks(ws.home, "r").tasks)
      if (t.id == id) return t;
    throw std::runtime_error("no task " + id);
  }

  // A run directory holding `record` under a fresh id; returns the id.
  std::string run(workspace::RunRecord record) const {
    record.id = workspace::new_run_id();
    const auto path = workspace::run_dir(ws.home, record.id);
    std::filesystem::create_directories(path);
    workspace::write_run_record(record, path);
    return record.id;
  }
};

TEST(NextTask, TakesTheFirstFreeLoopWorkAndNamesWhatItPassedOver) {
  Store s;
  const std::string first = s.file("first");
  s.file("for a person", [](auto& t) { t.assignee = "human"; });
  const std::string waiting = s.file("waits", [&](auto& t) {
    t.priority = 1;
    t.after = {first};
  });
  const std::string free = s.file("free");
  const tasks::TaskList list = tasks::load_repo_tasks(s.ws.home, "r");
  const std::filesystem::path before = s.read(free).path;

  const NextTask found = next_task(s.ws, "r", list, {}, s.config);
  ASSERT_TRUE(found.task);
  EXPECT_EQ(found.task->id, first);
  EXPECT_EQ(found.skipped, std::vector<std::string>{waiting + ": waiting on " + first});

  // Held tasks only: no candidate, one entry each, nothing written.
  workspace::TaskMemories memory;
  memory[first].last_status = workspace::RunStatus::misconfigured;
  memory[free].last_status = workspace::RunStatus::misconfigured;
  const NextTask none = next_task(s.ws, "r", list, memory, s.config);
  EXPECT_FALSE(none.task);
  EXPECT_EQ(none.skipped.size(), 3u);
  EXPECT_EQ(s.read(free).path, before.string());
  EXPECT_EQ(s.read(free).updated, list.tasks.back().updated);
}

TEST(Reconcile, PutsRightWhatEndedRunsLeftBehind) {
  Store s;
  struct Case {
    const char* label;
    TaskStatus status;
    std::string run;    // "" or a run id made by the case
    std::string branch; // for review tasks
    TaskStatus after;
    std::string message; // "{id}" stands for the task's id
  };
  const std::string passed =
      s.run(testing::RunRecordBuilder().status(workspace::RunStatus::passed).build());
  // This process drives it: alive.
  auto live_record =
      workspace::new_run_record("x", "r", workspace::RunMode::task, "", "true", "haiku");
  const std::string live = s.run(live_record);
  auto dead_record = live_record;
  dead_record.pid = static_cast<std::uint32_t>(testing::reaped_pid());
  dead_record.pid_started.reset();
  const std::string dead = s.run(dead_record);
  git(s.dir / "r", {"branch", "merged", "main"});
  const Case cases[] = {
      {"doing without a run", TaskStatus::doing, "", "", TaskStatus::open,
       "{id}: doing → open (run ? is not alive)"},
      {"doing whose record passed", TaskStatus::doing, passed, "", TaskStatus::open,
       "{id}: doing → open (run " + passed + " is not alive)"},
      {"doing whose driver is gone", TaskStatus::doing, dead, "", TaskStatus::open,
       "{id}: doing → open (run " + dead + " is not alive)"},
      {"doing with garbage for a run", TaskStatus::doing, "../../x", "", TaskStatus::open,
       "{id}: doing → open (run ../../x is not alive)"},
      {"doing whose run is alive", TaskStatus::doing, live, "", TaskStatus::doing, ""},
      {"review whose branch was deleted", TaskStatus::review, "", "gone", TaskStatus::done,
       "{id}: review → done (branch gone landed)"},
      {"review whose branch landed", TaskStatus::review, "", "merged", TaskStatus::done,
       "{id}: review → done (branch merged landed)"},
      {"review still waiting", TaskStatus::review, "", "unmerged", TaskStatus::review, ""},
      {"review without a branch", TaskStatus::review, "", "", TaskStatus::review, ""},
      {"open stays open", TaskStatus::open, "", "", TaskStatus::open, ""},
  };
  std::vector<std::string> ids, expected;
  for (const Case& c : cases) {
    ids.push_back(s.file(c.label, [&](auto& t) {
      t.status = c.status;
      t.run = c.run;
      t.branch = c.branch;
    }));
    if (!c.message.empty()) {
      std::string message = c.message;
      message.replace(message.find("{id}"), 4, ids.back());
      expected.push_back(message);
    }
  }
  EXPECT_EQ(reconcile_tasks(s.ws, "r"), expected);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(s.read(ids[i]).status, cases[i].after) << cases[i].label;
  // Nothing is left to put right.
  EXPECT_EQ(reconcile_tasks(s.ws, "r"), std::vector<std::string>{});
}

TEST(Reconcile, ReviewWaitsWhileTheDefaultBranchCannotBeResolved) {
  Store s;
  // On `main` already, but nothing says `main` is where work lands.
  git(s.dir / "r", {"branch", "landed", "main"});
  git(s.dir / "r", {"config", "ovrin.defaultBranch", "gone"});
  const std::string id = s.file("t", [](auto& t) {
    t.status = TaskStatus::review;
    t.branch = "landed";
  });
  EXPECT_EQ(reconcile_tasks(s.ws, "r"), std::vector<std::string>{});
  EXPECT_EQ(s.read(id).status, TaskStatus::review);
}

TEST(WorkNextTask, HandsIntakeFindingsToAPersonAndRunsNothingWhenNoneIsLeft) {
  Store s;
  // Two tasks only a person can do, and one held by its dependency on the
  // first: every walk hands one over, and the last finds nothing free.
  const std::string a = s.file("Deploy to production", [](auto& t) { t.priority = 1; });
  const std::string b = s.file("Rotate the secrets", [](auto& t) {
    t.priority = 2;
    t.body = "Log in to the production server and rotate the secrets.";
  });
  const std::string c = s.file("after a", [&](auto& t) { t.after = {a}; });
  const LogCapture log("ovrin::loop");

  const auto record = work_next_task(std::make_shared<const workspace::Workspace>(s.ws), s.config,
                                     "r", nullptr, {});
  EXPECT_FALSE(record);
  EXPECT_EQ(s.read(a).assignee, "human");
  EXPECT_EQ(s.read(a).note.rfind("intake: ", 0), 0u) << s.read(a).note;
  EXPECT_EQ(s.read(b).assignee, "human");
  EXPECT_EQ(s.read(c).assignee, "ovrin");
  EXPECT_FALSE(std::filesystem::exists(workspace::runs_dir(s.ws.home)));

  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  const std::string tag = lines[0].substr(5, lines[0].find(':') + 1 - 5);
  EXPECT_EQ(tag.size(), std::string("[0123456789abcdef] r:").size()) << tag;
  EXPECT_EQ(lines[0].rfind("INFO " + tag + " task " + a +
                               " handed to a person before a run — human-power: ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("INFO " + tag + " task " + b + " handed to a person before a run — ", 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "INFO " + tag + " skipped " + c + ": waiting on " + a);
}

} // namespace
} // namespace ovrin::loop
