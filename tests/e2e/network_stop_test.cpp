// A run held by a remote that accepts the connection and then says nothing:
// SIGTERM or `ovrin cancel` ends it within moments (the default limits would
// take a minute), the run is recorded cancelled, and its lock is released
// for the next run.

#include "base/process.hpp"
#include "support/contains.hpp"
#include "support/git_fixture.hpp"
#include "support/loopback.hpp"
#include "support/ovrin_runner.hpp"
#include "support/run_log.hpp"
#include "tasks/task.hpp"
#include "tasks/writing.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <thread>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `tool` registered with a silent remote, and a stand-in that makes one
// commit in its one turn.
struct SilentRemoteSetup {
  Scratch s;
  fs::path repo = s.dir() / "tool";
  fs::path scenario = s.dir() / "scenario.json";
  StallingServer server;

  explicit SilentRemoteSetup(bool sync) {
    init_repo(repo);
    commit_file(repo, "README.md", "hello\n", "first");
    const CommandResult added = s.ovrin({"add", "tool", "--path", repo.string()});
    EXPECT_EQ(added.status, 0) << added.err;
    s.write_operator(fmt::format("[remote]\nsync = {}\n\n[repos.tool]\nremote = "
                                 "\"git://127.0.0.1:{}/tool.git\"\n",
                                 sync ? "true" : "false", server.port()));
    write_text(scenario,
               R"({"turns": [[{"do": "write_file", "path": "one.txt", "text": "one\n"},
                              {"do": "result", "text": "one"}]]})");
  }

  // `ovrin run tool` in the background; its output goes to `output`.
  process::Child start_run(const std::vector<std::string>& flags) const {
    process::SpawnOptions options;
    options.argv = {OVRIN_BINARY, "run",  "tool",         "work",
                    "--gate",     "true", "--claude-bin", stand_in_claude};
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    options.cwd = s.dir();
    options.env_remove = {"OVRIN_HOME", "HOME", "NO_COLOR", "OVRIN_LOG"};
    options.env_set = s.env({{"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()}});
    options.out = options.err = process::Stdio::Null;
    return process::Child::spawn(options);
  }

  // Waits until the remote has `count` connections: the run hangs on it.
  void wait_for_connection(int count) {
    ASSERT_GE(server.connections(count, 60s), count);
    // Well into its wait, past anything that would end it by itself.
    std::this_thread::sleep_for(300ms);
  }

  std::vector<std::string> run_ids() const {
    std::vector<std::string> ids;
    if (!fs::exists(s.home() / "runs")) return ids;
    for (const auto& entry : fs::directory_iterator(s.home() / "runs"))
      ids.push_back(entry.path().filename().string());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  fs::path lock() const { return s.home() / "locks" / "tool.lock"; }
};

// The default limits would hold the run for a minute and more; the stop
// must end it long before.
constexpr auto prompt_end = 15s;

TEST(NetworkStop, SigtermThenCancelEndARunHeldBySilentSyncs) {
  SilentRemoteSetup t(/*sync=*/true);

  // The first run hangs in its sync; a SIGTERM to the ovrin this test
  // started ends it.
  process::Child first = t.start_run({});
  t.wait_for_connection(1);
  first.kill_group(SIGTERM);
  const std::optional<process::ExitStatus> first_end = first.wait_until(Clock::now() + prompt_end);
  ASSERT_TRUE(first_end.has_value()) << "the run did not end after SIGTERM";
  EXPECT_TRUE(first_end->success()) << first_end->describe();
  ASSERT_EQ(t.run_ids().size(), 1u);
  const fs::path first_dir = t.s.home() / "runs" / t.run_ids()[0];
  EXPECT_EQ(workspace::load_run_record(first_dir).status, workspace::RunStatus::cancelled);
  EXPECT_TRUE(has_line(run_log_messages(first_dir),
                       "remote sync failed, using the local base: fetching main from "
                       "git://127.0.0.1:" +
                           std::to_string(t.server.port()) +
                           "/tool.git: stopped — a stop was requested"))
      << fmt::format("{}", fmt::join(run_log_messages(first_dir), "\n"));
  EXPECT_FALSE(fs::exists(t.lock()));

  // The lock is free: a second run starts, hangs the same way, and `ovrin
  // cancel` ends it.
  process::Child second = t.start_run({});
  t.wait_for_connection(2);
  ASSERT_EQ(t.run_ids().size(), 2u);
  const std::string second_id =
      t.run_ids()[0] == first_dir.filename().string() ? t.run_ids()[1] : t.run_ids()[0];
  const CommandResult cancelled = t.s.ovrin({"cancel", second_id});
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  const std::optional<process::ExitStatus> second_end =
      second.wait_until(Clock::now() + prompt_end);
  ASSERT_TRUE(second_end.has_value()) << "the run did not end after `ovrin cancel`";
  EXPECT_EQ(workspace::load_run_record(t.s.home() / "runs" / second_id).status,
            workspace::RunStatus::cancelled);
  EXPECT_FALSE(fs::exists(t.lock()));
}

TEST(NetworkStop, SigtermEndsAPushToASilentRemoteAndTheRunIsCancelled) {
  SilentRemoteSetup t(/*sync=*/false);
  process::Child run = t.start_run({"--push-remote"});
  t.wait_for_connection(1);
  run.kill_group(SIGTERM);
  const std::optional<process::ExitStatus> end = run.wait_until(Clock::now() + prompt_end);
  ASSERT_TRUE(end.has_value()) << "the run did not end after SIGTERM";
  ASSERT_EQ(t.run_ids().size(), 1u);
  const fs::path dir = t.s.home() / "runs" / t.run_ids()[0];
  const workspace::RunRecord record = workspace::load_run_record(dir);
  EXPECT_EQ(record.status, workspace::RunStatus::cancelled);
  // Its commit still reached the person's repository; only the remote was cut short.
  EXPECT_TRUE(record.pushed);
  EXPECT_FALSE(record.remote_pushed);
  EXPECT_TRUE(has_line(run_log_messages(dir), "remote push failed: stopped — a stop was requested"))
      << fmt::format("{}", fmt::join(run_log_messages(dir), "\n"));
  EXPECT_FALSE(fs::exists(t.lock()));
}

// The daemon lets the tick in flight finish, but a network step of it gives
// up at the signal: `daemon --stop` is not held by a remote that never
// answers.
TEST(NetworkStop, DaemonStopIsNotHeldByASilentRemote) {
  SilentRemoteSetup t(/*sync=*/true);
  t.s.write_operator(fmt::format("[loop]\nenabled = true\n\n[repos.tool]\nloop = true\n"
                                 "gate = \"true\"\nremote = \"git://127.0.0.1:{}/tool.git\"\n",
                                 t.server.port()));
  tasks::Task task = tasks::new_task("", "A", "");
  tasks::create_task(t.s.home(), "tool", task);
  process::SpawnOptions options;
  options.argv = {OVRIN_BINARY, "daemon"};
  options.cwd = t.s.dir();
  options.env_remove = {"OVRIN_HOME", "HOME", "NO_COLOR", "OVRIN_LOG"};
  options.env_set = t.s.env(
      {{"OVRIN_CLAUDE_BIN", stand_in_claude}, {"OVRIN_FAKE_CLAUDE_SCENARIO", t.scenario.string()}});
  options.out = options.err = process::Stdio::Null;
  process::Child daemon = process::Child::spawn(options);
  t.wait_for_connection(1);

  const CommandResult stopped = t.s.ovrin({"daemon", "--stop"});
  EXPECT_NE(stopped.out.find("daemon stopped\n"), std::string::npos) << stopped.out;
  ASSERT_TRUE(daemon.wait_until(Clock::now() + prompt_end).has_value());
  ASSERT_EQ(t.run_ids().size(), 1u);
  const fs::path dir = t.s.home() / "runs" / t.run_ids()[0];
  EXPECT_NE(workspace::load_run_record(dir).status, workspace::RunStatus::running);
  EXPECT_FALSE(fs::exists(t.lock()));
}

// A stop that comes while a loop's run is still preparing (its sync held by
// the silent remote) ends that run before its first turn, for `loop` as for
// the daemon: no turn starts after the signal, and the run is recorded
// cancelled rather than carried on to its gate and push.
TEST(NetworkStop, AStopDuringTheSyncOfALoopRunStartsNoTurn) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"loop --once", {"loop", "tool", "--once"}},
      {"daemon", {"daemon"}},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    SilentRemoteSetup t(/*sync=*/true);
    t.s.write_operator(fmt::format("[loop]\nenabled = true\n\n[repos.tool]\nloop = true\n"
                                   "gate = \"true\"\nremote = \"git://127.0.0.1:{}/tool.git\"\n",
                                   t.server.port()));
    tasks::Task task = tasks::new_task("", "A", "");
    tasks::create_task(t.s.home(), "tool", task);
    const fs::path calls = t.s.dir() / "calls";
    process::SpawnOptions options;
    options.argv = {OVRIN_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = t.s.dir();
    options.env_remove = {"OVRIN_HOME", "HOME", "NO_COLOR", "OVRIN_LOG"};
    options.env_set = t.s.env({{"OVRIN_CLAUDE_BIN", stand_in_claude},
                               {"OVRIN_FAKE_CLAUDE_SCENARIO", t.scenario.string()},
                               {"OVRIN_FAKE_CLAUDE_RECORD", calls.string()}});
    options.out = options.err = process::Stdio::Null;
    process::Child ovrin = process::Child::spawn(options);
    t.wait_for_connection(1);

    // The child this test spawned, by its own handle.
    ovrin.kill_group(SIGTERM);
    const std::optional<process::ExitStatus> end = ovrin.wait_until(Clock::now() + prompt_end);
    ASSERT_TRUE(end.has_value()) << "it did not end after SIGTERM";
    ASSERT_EQ(t.run_ids().size(), 1u);
    const fs::path dir = t.s.home() / "runs" / t.run_ids()[0];
    const workspace::RunRecord record = workspace::load_run_record(dir);
    EXPECT_EQ(record.status, workspace::RunStatus::cancelled);
    EXPECT_EQ(record.iteration, 0u);
    // The stand-in records every call before it does anything.
    EXPECT_TRUE(!fs::exists(calls) || fs::is_empty(calls)) << "a turn started after the signal";
    const std::vector<std::string> log = run_log_messages(dir);
    EXPECT_TRUE(has_line(log, "cancelled")) << fmt::format("{}", fmt::join(log, "\n"));
    EXPECT_FALSE(fs::exists(t.lock()));
  }
}

} // namespace
} // namespace ovrin::testing
