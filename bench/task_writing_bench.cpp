// Filing tasks and screening them. Every filing lists the whole task directory
// to find the ids in use, so its cost grows with what the directory holds; the
// intake screen runs once for every task the loop is about to start.
//  - FileTasksIntoCrowdedDirectory: 1,000 `create_task` calls into a directory
//    that already holds 10,000 entries: 1,000 task files (0001 to 1000, about
//    1 KB each) and 9,000 other files (`notes-N.txt`), the shape of a store
//    that people also keep notes in. The 1,000 filed tasks (ids 1001 to 2000)
//    are removed untimed after each round, so every round sees 10,000.
//  - IntakeScreen over a 64 KB body with 200 registered repositories and
//    three nested checkouts: once with prose that names none of them (every
//    search runs to the end of the text), once with prose that names every
//    repository without any of the patterns that hold a task.

#include "base/error.hpp"
#include "base/files.hpp"
#include "bench_support.hpp"
#include "tasks/intake.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"
#include "workspace/registry.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ovrin;

fs::path bench_root() {
  static const fs::path root = bench::make_scratch_directory("ovrin-writing-bench");
  return root;
}

constexpr int existing_tasks = 1000;
constexpr int other_entries = 9000;
constexpr int filings = 1000;

// The crowded home, made once.
fs::path crowded_home() {
  static const fs::path home = [] {
    const fs::path home = bench_root() / "crowded";
    const fs::path dir = home / "tasks" / "r";
    files::make_directories(dir);
    std::string body = "## Context\n\n";
    while (body.size() < 800)
      body += "The login test fails one run in ten when the session cache is cold.\n";
    for (int i = 1; i <= existing_tasks; ++i) {
      tasks::Task task =
          tasks::new_task(fmt::format("{:04}", i), fmt::format("Existing task {}", i), body);
      files::write_file(dir / tasks::task_file_name(task), tasks::task_file_text(task));
    }
    for (int i = 0; i < other_entries; ++i)
      files::write_file(dir / fmt::format("notes-{}.txt", i), "a note kept beside the tasks\n");
    return home;
  }();
  return home;
}

void FileTasksIntoCrowdedDirectory(benchmark::State& state) {
  const fs::path home = crowded_home();
  std::vector<fs::path> filed;
  filed.reserve(filings);
  for (auto _ : state) {
    for (int i = 0; i < filings; ++i) {
      tasks::Task task = tasks::new_task("", fmt::format("Filed task {}", i),
                                         "## Context\n\nFiled by the benchmark.\n");
      try {
        filed.push_back(tasks::create_task(home, "r", task));
      } catch (const Error& e) {
        state.SkipWithError(e.what());
        return;
      }
    }
    state.PauseTiming();
    for (const fs::path& path : filed)
      fs::remove(path);
    filed.clear();
    state.ResumeTiming();
  }
  state.counters["per_filing"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * filings,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FileTasksIntoCrowdedDirectory)->Iterations(3)->Unit(benchmark::kMillisecond);

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i)
    names.push_back(fmt::format("service-{:03}", i));
  return names;
}

// About 64 KB of prose; with `naming`, every registered name appears in it,
// but never in a form that holds the task.
std::string long_body(bool naming) {
  const std::vector<std::string> names = registered_names();
  std::string body;
  for (std::size_t i = 0; body.size() < 64 * 1024; ++i) {
    body += "The login test fails one run in ten when the session cache is cold, and the "
            "retry hides it from the summary. ";
    if (naming) body += fmt::format("Compare with {} before changing it. ", names[i % 200]);
    if (i % 4 == 3) body += "\n\n";
  }
  return body;
}

void IntakeScreen(benchmark::State& state) {
  tasks::Task task =
      tasks::new_task("0001", "Make the login test reliable", long_body(state.range(0) != 0));
  const std::vector<std::string> registered = registered_names();
  const std::vector<std::string> nested = {"vendor/lib/", "tools", "third_party/icu"};
  const std::string root = workspace::default_registry_root();
  for (auto _ : state) {
    auto hold = tasks::intake_screen(task, "service-000", root, registered, nested);
    if (hold) {
      state.SkipWithError(hold->message.c_str());
      break;
    }
    benchmark::DoNotOptimize(hold);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(task.body.size()));
}
BENCHMARK(IntakeScreen)->ArgName("names_every_repo")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
