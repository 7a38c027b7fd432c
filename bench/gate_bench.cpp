// The cost of running a gate beyond the shell itself. A turn runs the gate
// after every turn, and a loop pass runs many runs' gates, so what `run_gate`
// adds (the process group, pipes and poll loop, the environment filter, the
// slot, the output decoding) must stay small next to starting `/bin/sh`:
//  - RunTrueGate: `run_gate_command("true")`, with and without a gate slot;
//  - PosixSpawnTrue: `posix_spawn` of `/bin/sh -c true` and `waitpid`, no
//    pipes: the floor;
//  - SystemTrue: `system("true")`, the everyday peer (it also blocks signals
//    and forks the shell through the C library).
// The ratio gate / posix_spawn is printed at the end.

#include "base/semaphore.hpp"
#include "run/gate/gate.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ovrin;

const fs::path& checkout() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "ovrin-gate-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return fs::path(pattern);
  }();
  return dir;
}

void RunTrueGate(benchmark::State& state) {
  Semaphore slots(1);
  Semaphore* maybe = state.range(0) ? &slots : nullptr;
  for (auto _ : state) {
    run::GateResult result = run::run_gate_command("true", checkout(), 1800, maybe);
    if (!result.pass) {
      state.SkipWithError("the gate failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(RunTrueGate)
    ->ArgName("slot")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void PosixSpawnTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", dash_c[] = "-c", command[] = "true";
  char* argv[] = {sh, dash_c, command, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(PosixSpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void SystemTrue(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(std::system("true"));
}
BENCHMARK(SystemTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps the two times the ratio needs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      if (name.starts_with("RunTrueGate/slot:0")) gate_ = run.GetAdjustedRealTime();
      if (name.starts_with("PosixSpawnTrue")) spawn_ = run.GetAdjustedRealTime();
    }
  }
  void print_ratio() const {
    if (gate_ > 0 && spawn_ > 0)
      std::printf("\nrun_gate(true) / posix_spawn(/bin/sh -c true): %.2f\n", gate_ / spawn_);
  }

private:
  double gate_ = 0, spawn_ = 0;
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
  fs::remove_all(checkout(), ec);
  return 0;
}
