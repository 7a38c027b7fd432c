// The whole-store views and the import. `task tree` and `task board` load the
// store and render it, so rendering must stay linear and small beside the
// load; `task import` reads a committed `tasks/` tree with one walk and one
// read per blob.
//  - LoadRepoTasks over 500 and 5,000 task files: the floor every view pays;
//  - TreeRows, MermaidMindmap, D2Tree, Board (cells, kanban and d2) over the
//    same lists in memory, a store of tracks with children and `after`
//    edges: the time per task should stay flat from 500 to 5,000, and the
//    ratio to the load is printed at the end;
//  - ReadCommittedFiles over 2,000 committed task files, against
//    ReadFileAtEach (the same files read one path at a time, opening the
//    repository for each) and `git cat-file --batch` of the same blobs;
//  - ImportIntoEmptyStore: reading, loading and filing the 2,000 tasks into
//    an empty store, against loading the store that results.

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "bench_git.hpp"
#include "bench_support.hpp"
#include "git/committed_files.hpp"
#include "git/revisions.hpp"
#include "tasks/board_diagrams.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/task_tree.hpp"
#include "tasks/tree_diagrams.hpp"
#include "tasks/writing.hpp"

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
  static const fs::path root = bench::make_scratch_directory("ovrin-diagrams-bench");
  return root;
}

// Tracks of ten tasks: a root and nine children, each child waiting for the
// one before it; statuses and priorities mixed as in a store in use.
tasks::Task generated_task(int i) {
  tasks::Task task = tasks::new_task(fmt::format("{:04}", i + 1),
                                     fmt::format("Fix the flaky login test number {}", i),
                                     "## Context\n\nThe login test fails one run in ten.\n");
  const int track = i - i % 10;
  if (i % 10 != 0) task.parent = fmt::format("{:04}", track + 1);
  if (i % 10 > 1) task.after = {fmt::format("{:04}", i)};
  const workspace::TaskStatus statuses[] = {
      workspace::TaskStatus::open, workspace::TaskStatus::done, workspace::TaskStatus::doing,
      workspace::TaskStatus::open, workspace::TaskStatus::review};
  task.status = statuses[i % 5];
  task.priority = static_cast<std::uint8_t>(1 + i % 4);
  task.updated = fmt::format("2026-08-{:02}T00:00:00Z", 1 + i % 28);
  return task;
}

fs::path store_home(int count) {
  static std::map<int, fs::path> made;
  if (const auto it = made.find(count); it != made.end()) return it->second;
  const fs::path home = bench_root() / fmt::format("home-{}", count);
  const fs::path dir = home / "tasks" / "r";
  files::make_directories(dir);
  for (int i = 0; i < count; ++i) {
    const tasks::Task task = generated_task(i);
    files::write_file(dir / tasks::task_file_name(task), tasks::task_file_text(task));
  }
  made.emplace(count, home);
  return home;
}

const tasks::TaskList& loaded(int count) {
  static std::map<int, tasks::TaskList> lists;
  auto [it, added] = lists.try_emplace(count);
  if (added) it->second = tasks::load_repo_tasks(store_home(count), "r");
  return it->second;
}

void per_task(benchmark::State& state, std::int64_t count) {
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void LoadRepoTasks(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path home = store_home(count);
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::load_repo_tasks(home, "r"));
  per_task(state, count);
}
BENCHMARK(LoadRepoTasks)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void TreeRows(benchmark::State& state) {
  const auto& list = loaded(static_cast<int>(state.range(0)));
  std::vector<const tasks::Task*> all;
  for (const auto& task : list.tasks)
    all.push_back(&task);
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::tree_rows(all));
  per_task(state, state.range(0));
}
BENCHMARK(TreeRows)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void MermaidMindmap(benchmark::State& state) {
  const auto& list = loaded(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::mermaid_mindmap("r", list.tasks, true));
  per_task(state, state.range(0));
}
BENCHMARK(MermaidMindmap)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void D2Tree(benchmark::State& state) {
  const auto& list = loaded(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::d2_tree("r", list.tasks, true));
  per_task(state, state.range(0));
}
BENCHMARK(D2Tree)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void Board(benchmark::State& state) {
  const auto& list = loaded(static_cast<int>(state.range(0)));
  std::map<std::string, std::string, std::less<>> reasons;
  for (const auto& task : list.tasks)
    if (!task.after.empty()) reasons.emplace(task.id, "waiting on " + task.after.front());
  for (auto _ : state) {
    const auto cells = tasks::board_cells(list.tasks, reasons);
    benchmark::DoNotOptimize(tasks::mermaid_kanban("r", cells, 8));
    benchmark::DoNotOptimize(tasks::d2_board("r", cells, 8));
  }
  per_task(state, state.range(0));
}
BENCHMARK(Board)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// A repository whose `main` holds `count` task files under tasks/ (and a
// README beside them), written in one fast-import.
fs::path committed_repo(int count) {
  static std::map<int, fs::path> made;
  if (const auto it = made.find(count); it != made.end()) return it->second;
  const fs::path repo = bench_root() / fmt::format("repo-{}", count);
  files::make_directories(repo);
  bench::git(repo, {"init", "-q", "-b", "main"});
  std::string stream = "commit refs/heads/main\ncommitter b <b@e> 0 +0000\ndata 4\nall\n";
  const auto add = [&](const std::string& path, const std::string& text) {
    stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", path, text.size(), text);
  };
  add("README.md", "# r\n");
  for (int i = 0; i < count; ++i) {
    const tasks::Task task = generated_task(i);
    add("tasks/" + tasks::task_file_name(task), tasks::task_file_text(task));
  }
  bench::git(repo, {"fast-import", "--quiet"}, stream);
  made.emplace(count, repo);
  return repo;
}

void ReadCommittedFiles(benchmark::State& state) {
  const fs::path repo = committed_repo(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(git::read_committed_files(repo, "main", "tasks", ".md"));
  per_task(state, state.range(0));
}
BENCHMARK(ReadCommittedFiles)->Arg(2000)->Unit(benchmark::kMillisecond);

void ReadFileAtEach(benchmark::State& state) {
  const fs::path repo = committed_repo(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const auto& path : git::read_tree_files(repo, "main", "tasks"))
      benchmark::DoNotOptimize(git::read_file_at(repo, "main", path));
  per_task(state, state.range(0));
}
BENCHMARK(ReadFileAtEach)->Arg(2000)->Unit(benchmark::kMillisecond);

void GitCatFileBatch(benchmark::State& state) {
  const fs::path repo = committed_repo(static_cast<int>(state.range(0)));
  std::string names;
  for (const auto& path : git::read_tree_files(repo, "main", "tasks"))
    names += "main:" + path + "\n";
  process::SpawnOptions options;
  options.argv = {"git", "-C", repo.string(), "cat-file", "--batch"};
  options.cwd = "/";
  options.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  options.in = process::Stdio::Pipe;
  for (auto _ : state)
    benchmark::DoNotOptimize(process::run(options, names));
  per_task(state, state.range(0));
}
BENCHMARK(GitCatFileBatch)->Arg(2000)->Unit(benchmark::kMillisecond);

// What `task import` does into an empty store, without printing.
void ImportIntoEmptyStore(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path repo = committed_repo(count);
  const fs::path home = bench_root() / "import-home";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(home);
    state.ResumeTiming();
    std::vector<tasks::TaskEntry> entries;
    for (auto& file : git::read_committed_files(repo, "main", "tasks", ".md"))
      entries.push_back({std::move(file.path), std::move(file.text)});
    tasks::TaskList list = tasks::load_tasks(std::move(entries));
    for (tasks::Task& task : list.tasks) {
      task.path = std::string(text::file_name_of(task.path));
      tasks::create_task(home, "r", task, tasks::FileNaming::keep);
    }
  }
  per_task(state, count);
}
BENCHMARK(ImportIntoEmptyStore)->Arg(2000)->Unit(benchmark::kMillisecond);

void LoadImportedStore(benchmark::State& state) {
  const fs::path home = bench_root() / "import-home";
  for (auto _ : state)
    benchmark::DoNotOptimize(tasks::load_repo_tasks(home, "r"));
  per_task(state, state.range(0));
}
BENCHMARK(LoadImportedStore)->Arg(2000)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each view's time over the load's at 5,000
// tasks and the import's readings over their peers.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void print_ratios() const {
    std::printf("\n");
    for (const char* view : {"TreeRows", "MermaidMindmap", "D2Tree", "Board"})
      ratio(fmt::format("{}/5000", view), "LoadRepoTasks/5000");
    ratio("ReadCommittedFiles/2000", "ReadFileAtEach/2000");
    ratio("ReadCommittedFiles/2000", "GitCatFileBatch/2000");
    ratio("ImportIntoEmptyStore/2000", "LoadImportedStore/2000");
  }

private:
  void ratio(const std::string& a, const std::string& b) const {
    const auto x = times_.find(a), y = times_.find(b);
    if (x != times_.end() && y != times_.end() && y->second > 0)
      std::printf("%s / %s: %.3f\n", a.c_str(), b.c_str(), x->second / y->second);
  }
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ignored;
  fs::remove_all(bench_root(), ignored);
  return 0;
}
