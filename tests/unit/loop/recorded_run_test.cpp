// A loop item's run step and a triage run end to end in process, the
// stand-in assistant playing the turn: the loop memory is written before the
// finished-run notice is sent, a run the engine refused sends none, and a
// triage run is never remembered.

#include "loop/unattended_run.hpp"
#include "loop/worker.hpp"
#include "run/notices.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tasks/writing.hpp"
#include "workspace/loop_memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::loop {
namespace {

namespace fs = std::filesystem;

// A registered `app` with one commit, task 0001 filed for it, and a stand-in
// whose one turn makes the gate `test -f done.txt` pass.
class RecordedRun : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("HOME", (dir_ / "home").string())
        .set("OVRIN_FAKE_CLAUDE_SCENARIO", scenario_.string())
        .set("OVRIN_CLAUDE_BIN", testing::stand_in_claude);
    testing::write_text(scenario_, R"({"turns": [[
        {"do": "write_file", "path": "done.txt", "text": "ok\n"},
        {"do": "result", "text": "Done.", "cost": 0.25}]]})");
    testing::init_repo(dir_ / "app");
    testing::commit_file(dir_ / "app", "README.md", "hello\n", "first");
    workspace::Workspace ws;
    ws.home = dir_ / "h";
    ws.registry.root = dir_.path().string();
    ws.registry.repos["app"] = {};
    fs::create_directories(workspace::runs_dir(ws.home));
    workspace_ = std::make_shared<const workspace::Workspace>(ws);
    config_ = workspace::parse_operator("[repos.app]\ngate = \"test -f done.txt\"\n");
    task_ = tasks::new_task("", "Make done.txt", "");
    tasks::create_task(ws.home, "app", task_);
  }

  // Records every notice, with the task's remembered attempts at that moment.
  run::RunControls recording() {
    run::RunControls controls;
    controls.notify = [this](std::string_view title, std::string_view body, bool good) {
      sent_.push_back({std::string(title), std::string(body), good});
      const auto memory = workspace::load_task_state(workspace_->home, "app");
      attempts_when_sent_.push_back(workspace::task_memory_entry(memory.tasks, "0001").attempts);
    };
    return controls;
  }

  testing::TempDir dir_;
  testing::GitConfigScope git_config_{dir_ / "no-config"};
  testing::ScopedEnv env_;
  fs::path scenario_ = dir_ / "scenario.json";
  std::shared_ptr<const workspace::Workspace> workspace_;
  workspace::Operator config_;
  tasks::Task task_;
  std::vector<run::Notice> sent_;
  std::vector<std::uint32_t> attempts_when_sent_;
};

TEST_F(RecordedRun, ATaskRunIsRememberedThenAnnounced) {
  const testing::LogCapture log("ovrin::loop");
  const auto record = run_loop_task(task_, {task_}, "00000000000000c1", workspace_, config_, "app",
                                    nullptr, recording());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "00000000000000c1");
  EXPECT_EQ(record->status, workspace::RunStatus::passed);
  EXPECT_EQ(sent_, std::vector<run::Notice>{run::finished_run_notice(*record)});
  EXPECT_EQ(sent_[0].title, "ovrin: app passed");
  EXPECT_EQ(sent_[0].body.rfind("1 commits, on ovrin in your checkout · $0.25\n", 0), 0u)
      << sent_[0].body;
  EXPECT_EQ(attempts_when_sent_, std::vector<std::uint32_t>{1});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO [00000000000000c1] app: task 0001 — Make done.txt"});
}

TEST_F(RecordedRun, RefusalsAndEngineErrorsSendNothing) {
  // No gate anywhere: refused before any run.
  const testing::LogCapture log("ovrin::loop");
  EXPECT_FALSE(run_loop_task(task_, {task_}, "00000000000000c2", workspace_, workspace::Operator{},
                             "app", nullptr, recording()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN [00000000000000c2] app: no gate could be "
                                                  "inferred — refusing an ungated unattended run"});
  // The engine refuses a repository that is not registered.
  workspace::Operator elsewhere = workspace::parse_operator("[repos.gone]\ngate = \"true\"\n");
  EXPECT_THROW(run_loop_task(task_, {task_}, "00000000000000c3", workspace_, elsewhere, "gone",
                             nullptr, recording()),
               Error);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(fs::exists(workspace::repo_memory_path(workspace_->home, "app")));
  EXPECT_FALSE(fs::exists(workspace::repo_memory_path(workspace_->home, "gone")));
}

TEST_F(RecordedRun, ATriageRunIsAnnouncedButNotRemembered) {
  std::vector<run::Notice> sent;
  const auto record = run_triage(workspace_, config_, "app", "  ", "", nullptr,
                                 [&](std::string_view title, std::string_view body, bool good) {
                                   sent.push_back({std::string(title), std::string(body), good});
                                 });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->mode.word(), "triage");
  EXPECT_EQ(sent, std::vector<run::Notice>{run::finished_run_notice(*record)});
  EXPECT_FALSE(fs::exists(workspace::repo_memory_path(workspace_->home, "app")));
}

} // namespace
} // namespace ovrin::loop
