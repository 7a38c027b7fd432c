// Loading a repository's tasks from disk. Every `task` command, every loop
// pass and the status screen load the whole store, so loading must stay
// linear and close to the cost of merely reading the files:
//  - LoadRepoTasks over 500 and 5,000 generated task files of about 1 KB: the
//    per-task time should stay flat;
//  - CatTaskFiles: `cat` of the same 5,000 files, spawned the usual way, as
//    the floor; the ratio of the two is printed at the end;
//  - the two pathological stores at the largest size four-digit ids allow
//    (10,000 tasks): one `after` cycle through every task, and one parent
//    chain 10,000 deep;
//  - the cycle finders alone on 50,000-long graphs, beyond any store's size.

#include "base/files.hpp"
#include "base/process.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/task_graph.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ovrin;

fs::path bench_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "ovrin-tasks-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return fs::path(pattern);
  }();
  return root;
}

// A task of about 1 KB, like a filed brief with a few paragraphs.
tasks::Task generated_task(int i) {
  tasks::Task task = tasks::new_task(fmt::format("{:04}", i),
                                     fmt::format("Fix the flaky login test number {}", i), "");
  task.kind = i % 3 == 0 ? workspace::TaskKind::bug : workspace::TaskKind::feature;
  task.priority = static_cast<std::uint8_t>(1 + i % 4);
  task.labels = {"backend", "auth"};
  task.note = i % 7 == 0 ? "blocked: waits for the new session store\nsee the thread" : "";
  std::string body = "## Context\n\n";
  while (body.size() < 700)
    body += fmt::format("Paragraph about task {}: the login test fails one run in ten when the "
                        "session cache is cold.\n",
                        i);
  body += "\n## Acceptance\n\n- the test passes 100 times in a row\n";
  task.body = body;
  return task;
}

// The home of a generated store, made once per shape.
enum class Shape { plain, after_cycle, parent_chain };

fs::path store_home(Shape shape, int count) {
  static std::map<std::pair<Shape, int>, fs::path> made;
  const auto key = std::make_pair(shape, count);
  if (const auto it = made.find(key); it != made.end()) return it->second;
  const fs::path home = bench_root() / fmt::format("home-{}-{}", static_cast<int>(shape), count);
  const fs::path dir = home / "tasks" / "r";
  files::make_directories(dir);
  for (int i = 0; i < count; ++i) {
    tasks::Task task = generated_task(i);
    if (shape == Shape::after_cycle) task.after = {fmt::format("{:04}", (i + 1) % count)};
    if (shape == Shape::parent_chain && i > 0) task.parent = fmt::format("{:04}", i - 1);
    files::write_file(dir / tasks::task_file_name(task), tasks::task_file_text(task));
  }
  made.emplace(key, home);
  return home;
}

void per_task(benchmark::State& state, int count) {
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void load(benchmark::State& state, Shape shape, int count) {
  const fs::path home = store_home(shape, count);
  for (auto _ : state) {
    tasks::TaskList list = tasks::load_repo_tasks(home, "r");
    if (list.tasks.size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("not every task loaded");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  per_task(state, count);
}

void LoadRepoTasks(benchmark::State& state) {
  load(state, Shape::plain, static_cast<int>(state.range(0)));
}
BENCHMARK(LoadRepoTasks)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// The same work without the file system: parsing, checks and linking only.
void LoadTasksInMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<tasks::TaskEntry> entries;
  for (int i = 0; i < count; ++i) {
    const tasks::Task task = generated_task(i);
    entries.push_back({"r/" + tasks::task_file_name(task), tasks::task_file_text(task)});
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::load_tasks(entries));
  per_task(state, count);
}
BENCHMARK(LoadTasksInMemory)->Arg(500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void CatTaskFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path dir = store_home(Shape::plain, count) / "tasks" / "r";
  process::SpawnOptions options;
  options.argv = {"cat"};
  for (const auto& entry : fs::directory_iterator(dir))
    options.argv.push_back(entry.path().string());
  options.cwd = dir;
  for (auto _ : state) {
    process::Output output = process::run(options);
    if (!output.status.success()) {
      state.SkipWithError("cat failed");
      break;
    }
    benchmark::DoNotOptimize(output);
  }
  per_task(state, count);
}
BENCHMARK(CatTaskFiles)->Arg(5000)->Unit(benchmark::kMillisecond);

void LoadAfterCycleStore(benchmark::State& state) {
  load(state, Shape::after_cycle, 10000);
}
BENCHMARK(LoadAfterCycleStore)->Unit(benchmark::kMillisecond);

void LoadParentChainStore(benchmark::State& state) {
  load(state, Shape::parent_chain, 10000);
}
BENCHMARK(LoadParentChainStore)->Unit(benchmark::kMillisecond);

void AfterCycleMembers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::size_t>> edges(n);
  for (std::size_t i = 0; i < n; ++i)
    edges[i] = {(i + 1) % n};
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::after_cycle_members(edges));
  per_task(state, static_cast<int>(n));
}
BENCHMARK(AfterCycleMembers)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void ParentCycleMembers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::size_t> parent(n);
  parent[0] = tasks::no_task;
  for (std::size_t i = 1; i < n; ++i)
    parent[i] = i - 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::parent_cycle_members(parent));
  per_task(state, static_cast<int>(n));
}
BENCHMARK(ParentCycleMembers)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps the two times the ratio needs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      if (name == "LoadRepoTasks/5000") load_ = run.GetAdjustedRealTime();
      if (name == "CatTaskFiles/5000") cat_ = run.GetAdjustedRealTime();
    }
  }
  void print_ratio() const {
    if (load_ > 0 && cat_ > 0)
      std::printf("\nload_repo_tasks / cat over 5,000 task files: %.2f\n", load_ / cat_);
  }

private:
  double load_ = 0, cat_ = 0;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
