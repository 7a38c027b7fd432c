// The cost of one idle daemon tick (loop off, today's chores already done),
// paid every ten minutes for as long as the daemon runs, as a whole
// `ovrin daemon --once` against `cat` of the same records with one reused
// buffer (the floor) and against `ovrin gc`, its own sweep and clean-up
// alone, in the same run (gc_bench times gc over realistic records; these
// are small, so the tick's own cost shows). The home has 10,000 finished
// runs, 50 records still saying "running" for drivers that are gone, and 20
// repository stanzas. The first tick reaps those 50 and does
// the day's chores; it is timed once on its own.

#include "base/process.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string record(int i, bool running, long long dead_pid) {
  return fmt::format(R"({{
  "id": "{:016x}", "repo": "repo-{}", "mode": "task", "prompt": "Fix the flaky test",
  "gate": "make test", "branch": "ovrin", "model": "haiku", "status": "{}",
  "iteration": 3, "cost_usd": 0.5, "commits": 1, "pushed": false, "detail": "",
  "created_at": "2026-12-{:02}T10:00:00+00:00", "ended_at": null,{}
  "task": "{:04}", "task_kind": "bug", "task_effort": "small", "escalations": 0,
  "final_text": "", "turns": []
}})",
                     i, i % 20, running ? "running" : "passed", 1 + i % 28,
                     running ? fmt::format(R"( "pid": {},)", dead_pid) : "", i % 10000);
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char pattern[] = "/tmp/ovrin-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  const fs::path home = scratch / "h";

  // A pid that named a process a moment ago and names none now.
  ovrin::process::SpawnOptions options;
  options.argv = {"true"};
  options.cwd = "/";
  ovrin::process::Child gone = ovrin::process::Child::spawn(options);
  const long long dead_pid = gone.pid();
  gone.wait();

  for (int i = 0; i < 10000; ++i) {
    const fs::path dir = home / "runs" / fmt::format("{:016x}", i);
    ovrin::bench::write_fixture_file(dir / "run.json", record(i, i % 200 == 0, dead_pid));
    ovrin::bench::write_fixture_file(dir / "log.txt", "[10:00:00] started\n");
  }
  const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()},
                                                                {"HOME", scratch.string()}};
  ovrin::bench::run_once_ms({"init", {OVRIN_BINARY, "daemon", "--init"}, env, home});
  {
    std::ofstream config(home / "operator.toml", std::ios::app);
    for (int r = 0; r < 20; ++r)
      config << fmt::format("\n[repos.repo-{}]\nloop = false\n", r);
  }
  const ovrin::bench::TimedCommand tick{
      "ovrin daemon --once (idle)", {OVRIN_BINARY, "daemon", "--once"}, env, home};
  std::printf("first tick (50 dead runs to reap, the day's chores): %.1f ms\n\n",
              ovrin::bench::run_once_ms(tick));

  const std::vector<ovrin::bench::TimedCommand> commands = {
      ovrin::bench::reused_buffer_cat("cat 10000 run.json", "runs/*/run.json", home),
      {"ovrin gc (10000 small records)", {OVRIN_BINARY, "gc"}, env, home},
      tick,
  };
  const auto timings = ovrin::bench::time_commands(commands, rounds);
  ovrin::bench::print_ratios(commands, timings);
  fs::remove_all(scratch);
  return 0;
}
