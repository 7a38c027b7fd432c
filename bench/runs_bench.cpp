// `ovrin runs --limit 20`, `ovrin usage` and `ovrin gc` over 1,000 and 10,000 realistic
// run records (30 turns, a 4 KB final text each, 16.6 KB), against reading the
// same files with `cat` and one reused buffer in the same run: the listing is
// the hot path of `runs`, `log` and `watch`; `usage`, `metrics`, `gc` and
// every daemon tick read every record whole. Also peak memory.

#include "command_timing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string realistic_record(int i) {
  std::string turns;
  for (int t = 1; t <= 30; ++t) {
    if (!turns.empty()) turns += ",\n";
    turns += fmt::format(R"(    {{
      "n": {},
      "model": "{}",
      "cost_usd": 0.0{},
      "ok": true,
      "gate": "{}",
      "commits": {},
      "usage": {{
        "input_tokens": {},
        "output_tokens": 1834,
        "cache_read_tokens": 120553,
        "cache_creation_tokens": 9120,
        "list_usd": 0.0{}
      }},
      "context_pressure": false
    }})",
                         t,
                         t < 10   ? "haiku"
                         : t < 20 ? "sonnet"
                                  : "opus",
                         100 + t, t % 3 ? "fail" : "pass", t / 3, 1000 + t, 100 + t);
  }
  const std::string final_text(4096, 'x');
  return fmt::format(R"({{
  "id": "{:016x}",
  "repo": "repo-{}",
  "mode": "task",
  "prompt": "Fix the flaky login test and make sure the session cookie survives a restart",
  "gate": "cargo test --workspace",
  "branch": "ovrin",
  "model": "haiku",
  "status": "passed",
  "iteration": 30,
  "cost_usd": 3.25,
  "commits": 10,
  "pushed": true,
  "detail": "gate passed",
  "created_at": "2026-12-{:02}T{:02}:{:02}:{:02}.125+00:00",
  "ended_at": "2026-12-12T10:00:00+00:00",
  "pid": 4242,
  "pid_started": "Sat Dec 12 08:00:00 2026",
  "remote_pushed": true,
  "pr_url": null,
  "task": "{:04}",
  "task_kind": "bug",
  "task_effort": "small",
  "escalations": 2,
  "context_pressure_turns": 0,
  "verdict": "",
  "final_text": "{}",
  "next_filed": [],
  "subtasks_filed": [],
  "usage": {{
    "input_tokens": 31000,
    "output_tokens": 55020,
    "cache_read_tokens": 3616590,
    "cache_creation_tokens": 273600,
    "list_usd": 3.25
  }},
  "turns": [
{}
  ],
  "claude_pid": null,
  "claude_pid_started": null
}})",
                     i, i % 7, 1 + i % 28, i % 24, i % 60, (i / 60) % 60, i % 10000, final_text,
                     turns);
}

void make_runs(const fs::path& home, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path dir = home / "runs" / fmt::format("{:016x}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "run.json") << realistic_record(i);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char pattern[] = "/tmp/ovrin-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  for (const int count : {1000, 10000}) {
    const fs::path home = scratch / fmt::format("h{}", count);
    make_runs(home, count);
    const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()}};
    const std::vector<ovrin::bench::TimedCommand> commands = {
        ovrin::bench::reused_buffer_cat(fmt::format("cat {} run.json", count), "runs/*/run.json",
                                        home),
        {fmt::format("ovrin runs ({} runs)", count),
         {OVRIN_BINARY, "runs", "--limit", "20"},
         env,
         home},
        {fmt::format("ovrin usage ({} runs)", count), {OVRIN_BINARY, "usage"}, env, home},
        // Every daemon tick: the stale sweep and the clean-up each read every
        // record; these runs have nothing to strip, as on most ticks.
        {fmt::format("ovrin gc ({} runs)", count), {OVRIN_BINARY, "gc"}, env, home},
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
    std::printf("peak memory of `ovrin runs` over %d runs: %ld KB\n\n", count,
                ovrin::bench::peak_rss_kb(commands[1]));
  }
  fs::remove_all(scratch);
  return 0;
}
