// The loop pass over stand-in workers that wait until the test lets them end
// and a load sampler the test scripts: which repositories start, when, and
// what the pass logs and counts.

#include "base/error.hpp"
#include "loop/pass.hpp"
#include "support/git_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sorted.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace ovrin::loop {
namespace {

using testing::LogCapture;

// Registered repositories a, b and c, each a git repository with one commit.
struct ThreeRepos {
  testing::TempDir dir;
  workspace::Workspace ws;
  ThreeRepos() {
    ws.home = dir / "h";
    ws.registry.root = dir.path().string();
    for (const char* name : {"a", "b", "c"}) {
      testing::init_repo(dir / name);
      testing::commit_file(dir / name, "f", "x");
      ws.registry.repos[name] = {};
    }
  }
};

// Workers that note their start and end only when the test opens their gate,
// and a load sampler that counts its calls. The test waits on these events;
// it never sleeps on a clock.
class Stage {
public:
  explicit Stage(double load = 0.0) : load_(load) {}

  PassHooks hooks(WorkerResult result = {1, false}) {
    PassHooks h;
    h.notify = nullptr;
    h.sweep = [](const std::filesystem::path&) { return std::vector<std::string>{}; };
    h.load = [this] {
      std::lock_guard lock(mutex_);
      ++samples_;
      changed_.notify_all();
      return load_;
    };
    h.worker = [this, result](const std::string& repo, const PassShared&) {
      std::unique_lock lock(mutex_);
      started_.push_back(repo);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_.count(repo) != 0; });
      return result;
    };
    return h;
  }

  // Waits until `repos` have started and the pass has asked for the load
  // `samples` times. Workers admitted together start in any order.
  void wait_for(const std::vector<std::string>& repos, int samples) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= repos.size() && samples_ >= samples; });
    EXPECT_EQ(testing::sorted(started_), testing::sorted(repos));
  }
  void open(const std::string& repo) {
    std::lock_guard lock(mutex_);
    open_.insert(repo);
    changed_.notify_all();
  }
  void open_all() {
    for (const char* repo : {"a", "b", "c"})
      open(repo);
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> open_;
  int samples_ = 0;
  double load_;
};

workspace::Operator config_of(std::size_t parallel, double high_water) {
  workspace::Operator config;
  config.loop.parallel = parallel;
  config.loop.cpu_high_water = high_water;
  return config;
}

// Runs the pass on its own thread while the test directs the workers.
struct PassThread {
  std::uint32_t total = 0;
  std::jthread thread;
  PassThread(const ThreeRepos& r, const workspace::Operator& config, std::vector<std::string> names,
             PassHooks hooks)
      : thread([this, &r, config, names = std::move(names), hooks = std::move(hooks)] {
          total = run_loop_pass(r.ws, config, {names, std::nullopt, false}, hooks);
        }) {}
  std::uint32_t join() {
    thread.join();
    return total;
  }
};

TEST(LoopPass, AdmitsWorkersByCountAndLoad) {
  struct Case {
    const char* label;
    std::size_t parallel;
    double high_water;
    double load;
    // Started before any worker may end, and the load samples taken by then.
    std::vector<std::string> first;
    int samples;
  };
  const Case cases[] = {
      {"parallel 0 acts as 1", 0, 10.0, 0.0, {"a"}, 2},
      {"a load above the limit works one at a time", 2, 0.75, 5.0, {"a"}, 2},
      {"a load equal to the limit admits", 3, 0.75, 0.75, {"a", "b", "c"}, 3},
      {"parallel 2 starts two of three", 2, 0.75, 0.1, {"a", "b"}, 3},
      {"a NaN limit admits nothing beside a running worker", 3, std::nan(""), 0.0, {"a"}, 2},
      {"a negative limit likewise", 3, -1.0, 0.0, {"a"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ThreeRepos r;
    Stage stage(c.load);
    PassThread pass(r, config_of(c.parallel, c.high_water), {"a", "b", "c"}, stage.hooks());
    stage.wait_for(c.first, c.samples);
    // The first to end lets the next in line start; the rest follow.
    stage.open("a");
    if (c.first.size() < 3) {
      std::vector<std::string> next = c.first;
      next.push_back(c.first.size() == 1 ? "b" : "c");
      stage.wait_for(next, c.samples + 1);
    }
    stage.open_all();
    EXPECT_EQ(pass.join(), 3u);
    EXPECT_EQ(testing::sorted(stage.started()), (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST(LoopPass, ARepeatedNameGetsOneWorkerAndUnusableNamesNone) {
  ThreeRepos r;
  Stage stage;
  stage.open_all();
  EXPECT_EQ(run_loop_pass(r.ws, config_of(1, 1.0), {{"a", "a", "x", "b"}, std::nullopt, false},
                          stage.hooks()),
            2u);
  EXPECT_EQ(stage.started(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(select_loop_repos(r.ws, {}, {"b", "zz", "a", "b"}),
            (std::vector<std::string>{"b", "a"}));
}

TEST(LoopPass, WithoutNamesTakesTheLoopStanzasInNameOrder) {
  ThreeRepos r;
  workspace::Operator config;
  config.repos["c"].loop = true;
  config.repos["a"].loop = true;
  config.repos["b"].loop = false;
  config.repos["gone"].loop = true;
  EXPECT_EQ(select_loop_repos(r.ws, config, {}), (std::vector<std::string>{"a", "c"}));

  // None selected: the sweep still runs and the pass counts nothing.
  Stage stage;
  int swept = 0;
  PassHooks hooks = stage.hooks();
  hooks.sweep = [&](const std::filesystem::path& runs) {
    ++swept;
    EXPECT_EQ(runs, r.ws.home / "runs");
    return std::vector<std::string>{};
  };
  const LogCapture log("ovrin::loop");
  EXPECT_EQ(run_loop_pass(r.ws, workspace::Operator{}, {}, hooks), 0u);
  EXPECT_EQ(swept, 1);
  EXPECT_EQ(stage.started(), std::vector<std::string>{});
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(LoopPass, SaysWhichStaleRunsItReaped) {
  ThreeRepos r;
  Stage stage;
  PassHooks hooks = stage.hooks();
  hooks.sweep = [](const std::filesystem::path&) {
    return std::vector<std::string>{"00000000000000b2", "00000000000000a1"};
  };
  const LogCapture log("ovrin::loop");
  EXPECT_EQ(run_loop_pass(r.ws, workspace::Operator{}, {}, hooks), 0u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO loop: checked for stale runs, found 2 to reap",
                             "INFO loop: reaped stale run 00000000000000b2",
                             "INFO loop: reaped stale run 00000000000000a1",
                         }));
}

TEST(LoopPass, ACapUsedUpStartsNoFurtherWorker) {
  ThreeRepos r;
  // The real worker: with a cap of 0, each admitted worker stops at its first
  // item. Two are admitted before either ends; the third never starts.
  PassHooks hooks;
  hooks.load = [] { return 0.0; };
  hooks.sweep = [](const std::filesystem::path&) { return std::vector<std::string>{}; };
  const LogCapture log("ovrin::loop");
  EXPECT_EQ(run_loop_pass(r.ws, config_of(2, 1.0), {{"a", "b", "c"}, 0, true}, hooks), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, "INFO loop: the day's run cap is reached — "
                                                     "stopping this pass"));
}

TEST(LoopPass, AWorkerThatThrowsIsLoggedAndCountsNothing) {
  ThreeRepos r;
  PassHooks hooks;
  hooks.load = [] { return 0.0; };
  hooks.sweep = [](const std::filesystem::path&) { return std::vector<std::string>{}; };
  hooks.worker = [](const std::string& repo, const PassShared&) -> WorkerResult {
    if (repo == "a") throw Error("bad \"news\"\n");
    if (repo == "b") throw 42;
    return {2, false};
  };
  const LogCapture log("ovrin::loop");
  EXPECT_EQ(run_loop_pass(r.ws, config_of(1, 1.0), {{"a", "b", "c"}, std::nullopt, false}, hooks),
            2u);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          R"(WARN loop: a repo worker did not finish cleanly: task 1 panicked with message "bad \"news\"\n")",
          "WARN loop: a repo worker did not finish cleanly: task 2 panicked",
      }));
}

TEST(LoopPass, GivesEveryWorkerTheSameSharedState) {
  ThreeRepos r;
  workspace::Operator config = config_of(3, 10.0);
  config.loop.gate_slots = 0;
  std::mutex mutex;
  std::vector<const PassShared*> seen;
  std::vector<std::uint64_t> slots;
  PassHooks hooks;
  hooks.sweep = [](const std::filesystem::path&) { return std::vector<std::string>{}; };
  hooks.worker = [&](const std::string&, const PassShared& shared) {
    std::lock_guard lock(mutex);
    seen.push_back(&shared);
    slots.push_back(shared.gate_slots->available());
    EXPECT_FALSE(shared.run_cap);
    EXPECT_TRUE(shared.triage_allowed);
    return WorkerResult{};
  };
  run_loop_pass(r.ws, config, {{"a", "b", "c"}, std::nullopt, true}, hooks);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  // No gate slots configured still lets one gate run at a time.
  EXPECT_EQ(slots, std::vector<std::uint64_t>(3, 1));
}

} // namespace
} // namespace ovrin::loop
