// Loading a repository's tasks from disk. Every `task` command, every loop
// pass and the status screen load the whole store, so loading must stay
// linear and close to the cost of merely reading the files:
//  - LoadRepoTasks over 500 and 5,000 generated task files of about 1 KB: the
//    per-task time should stay flat;
//  - `ovrin task list r --all` over 5,000 and 10,000 such files, against
//    `cat` of the same files with one reused buffer (the floor), printed as
//    ratios at the end with the listing's peak memory;
//  - the two pathological stores at the largest size four-digit ids allow
//    (10,000 tasks): one `after` cycle through every task, and one parent
//    chain 10,000 deep;
//  - the cycle finders alone on 50,000-long graphs, beyond any store's size.

#include "base/files.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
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
  static const fs::path root = bench::make_scratch_directory("ovrin-tasks-bench");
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
  // A registered repository, so that `ovrin task list r` runs over the store.
  files::write_file(home / "repos.toml",
                    fmt::format("root = \"{}\"\n\n[repos.r]\n", (home / "src").string()));
  const std::string init = fmt::format("git init -q '{}'", (home / "src" / "r").string());
  if (std::system(init.c_str()) != 0) std::exit(1);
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

// `ovrin task list r --all` over 5,000 and 10,000 files against reading them
// with `cat` and one reused buffer, in one interleaved run; and the command's
// peak memory beyond what it holds without a store, against the store's bytes.
void compare_with_the_floor(int rounds) {
  for (const int count : {5000, 10000}) {
    const fs::path home = store_home(Shape::plain, count);
    std::uintmax_t store_bytes = 0;
    for (const auto& entry : fs::directory_iterator(home / "tasks" / "r"))
      store_bytes += entry.file_size();
    const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()}};
    const std::vector<bench::TimedCommand> commands = {
        bench::reused_buffer_cat(fmt::format("cat {} task files", count), "tasks/r/*.md", home),
        {fmt::format("ovrin task list ({})", count),
         {OVRIN_BINARY, "task", "list", "r", "--all"},
         env,
         home},
    };
    bench::print_ratios(commands, bench::time_commands(commands, rounds));
    const long without_store =
        bench::peak_rss_kb({"ovrin --version", {OVRIN_BINARY, "--version"}, env, home});
    const long with_store = bench::peak_rss_kb(commands[1]);
    const double memory_ratio =
        static_cast<double>(with_store - without_store) * 1024 / static_cast<double>(store_bytes);
    std::printf("peak memory of the listing beyond start-up: %ld KB for a %ju KB store "
                "(ratio %.2f)\n\n",
                with_store - without_store, store_bytes / 1024, memory_ratio);
    bench::note_for_summary("peak memory of " + commands[1].name, memory_ratio);
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  compare_with_the_floor(15);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
