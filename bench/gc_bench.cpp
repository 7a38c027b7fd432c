// The fixed cost the daemon pays at every tick, and the usage report over
// transcripts, both as whole commands against `cat` of the same files with
// one reused buffer, in the same run:
//  - `ovrin gc` over 10,000 realistic records (30 turns, a 4 KB final text,
//    16.6 KB each), all finished and already stripped; then with 50 of them
//    running with a live driver (a process this benchmark starts); then over
//    100,000 such records: the stale sweep and the clean-up read every
//    record whole and find nothing to do, as on most ticks;
//  - `ovrin usage` over 5,000 records, half of them with empty usage and a
//    100 KB transcript each (250 MB in all), in MB/s of transcript read.

#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "realistic_record.hpp"
#include "workspace/stripped_runs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string record(int i, const std::string& status, const std::string& driver, bool usage) {
  const std::string figures =
      usage ? R"({"input_tokens": 31000, "output_tokens": 55020, "cache_read_tokens": 3616590,
    "cache_creation_tokens": 273600, "list_usd": 3.25})"
            : R"({"input_tokens": 0, "output_tokens": 0, "cache_read_tokens": 0,
    "cache_creation_tokens": 0, "list_usd": 0.0})";
  std::string turns;
  for (int t = 1; t <= 10; ++t)
    turns += fmt::format(R"({}{{"n": {}, "model": "{}", "cost_usd": 0.1, "ok": true,
      "gate": "fail", "commits": 1, "usage": {}, "context_pressure": false}})",
                         t == 1 ? "" : ",\n    ", t, t < 5 ? "haiku" : "sonnet", figures);
  return fmt::format(R"({{
  "id": "{:016x}", "repo": "repo-{}", "mode": "task",
  "prompt": "Fix the flaky login test and make sure the session cookie survives a restart",
  "gate": "make test", "branch": "ovrin", "model": "haiku", "status": "{}",
  "iteration": 10, "cost_usd": 3.25, "commits": 10, "pushed": true, "detail": "",
  "created_at": "2026-12-{:02}T{:02}:{:02}:{:02}+00:00", "ended_at": null, {}
  "task": "{:04}", "task_kind": "bug", "task_effort": "small", "escalations": {},
  "final_text": "{}", "usage": {}, "turns": [{}]
}})",
                     i, i % 7, status, 1 + i % 28, i % 24, i % 60, (i / 60) % 60, driver, i % 10000,
                     i % 3, std::string(2048, 'x'), figures, turns);
}

// About 100 KB of the assistant's stream: messages, tool calls and their
// output (some of it with escapes, as terminal output has), then the result.
std::string transcript(int i) {
  std::string text;
  int line = 0;
  while (text.size() < 100 * 1024 - 400) {
    ++line;
    if (line % 3 == 1)
      text += fmt::format(
          R"({{"type":"assistant","message":{{"model":"claude-sonnet","content":[{{"type":"text","text":"Step {}: {}"}}]}}}})",
          line, std::string(300, 'a'));
    else if (line % 3 == 2)
      text += fmt::format(
          R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"t{}","name":"Bash","input":{{"command":"make test"}}}}]}}}})",
          line);
    else
      text += fmt::format(
          R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}\u001b[0m ok {}"}}]}}}})",
          line - 1, std::string(2000, 'o'), line);
    text += '\n';
  }
  text += fmt::format(
      R"({{"type":"result","subtype":"success","result":"done {}","modelUsage":{{"claude-sonnet":{{"inputTokens":1200,"outputTokens":3400,"cacheReadInputTokens":90000,"cacheCreationInputTokens":800,"costUSD":0.42}}}}}})",
      i);
  text += '\n';
  return text;
}

// The user and system time of the children reaped so far, in milliseconds.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The processor time one run of `command` takes, the mean of `runs` runs.
double cpu_ms_per_run(const ovrin::bench::TimedCommand& command, int runs) {
  const double before = children_cpu_ms();
  for (int i = 0; i < runs; ++i)
    ovrin::bench::run_once_ms(command);
  return (children_cpu_ms() - before) / runs;
}

// `ovrin gc` in `home`, after one pass that strips what there is to strip
// and notes the stripped directories: the passes timed find nothing to do.
// A directory changed less than the settling margin before a pass is not
// noted, and the next pass looks into it again: the records just written
// are let settle first, as the records of a daemon's tick have, else the
// first timed passes would still be noting them. `many` records are more
// than one `cat` command line can name.
void time_gc(const fs::path& home, const std::string& label, int rounds, bool many = false) {
  const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()}};
  std::vector<ovrin::bench::TimedCommand> commands = {
      many ? ovrin::bench::reused_buffer_cat_many("cat run.json", "runs/*/run.json", home)
           : ovrin::bench::reused_buffer_cat("cat run.json", "runs/*/run.json", home),
      {label, {OVRIN_BINARY, "gc"}, env, home},
  };
  std::this_thread::sleep_for(ovrin::workspace::settle_margin + std::chrono::seconds(1));
  ovrin::bench::run_once_ms(commands[1]);
  // Listed once the first pass has done what it does, so that the list
  // names the files the glob names in the timed passes.
  commands.push_back(
      ovrin::bench::listed_files_floor("one process, listed", "runs/*/run.json", home));
  // The records just written and stripped go to the disk first: the kernel
  // writing them back during the timed passes would slow whichever command
  // it fell on, floor or not.
  ::sync();
  const auto timings = ovrin::bench::time_commands(commands, rounds);
  ovrin::bench::print_ratios(commands, timings);
  ovrin::bench::print_ratios_to(commands, timings, commands.size() - 1);
  // The processor time beside the wall time: the records are read on a few
  // threads, so the wall time alone would hide work that grew.
  const double cpu = cpu_ms_per_run(commands[1], rounds);
  std::printf("%s: %.1f ms of processor time a pass, %.1f ms wall (median)\n\n", label.c_str(), cpu,
              timings[1].median_ms);
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char pattern[] = "/tmp/ovrin-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);

  {
    const fs::path home = scratch / "tick";
    const std::string final_text(4096, 'x');
    const auto write_record = [&](int i, const std::string& text) {
      const fs::path dir = home / "runs" / fmt::format("{:016x}", i);
      ovrin::bench::write_fixture_file(dir / "run.json", text);
      ovrin::bench::write_fixture_file(dir / "log.txt", "[10:00:00] started\n");
    };
    const auto add_finished = [&](int from, int to) {
      for (int i = from; i < to; ++i)
        write_record(i, realistic_record(i, final_text));
    };
    add_finished(0, 10000);
    time_gc(home, "ovrin gc (10000 runs)", rounds);

    {
      // The drivers of the running runs: one live process, as in a daemon.
      ovrin::process::SpawnOptions options;
      options.argv = {"sleep", "3600"};
      options.cwd = "/";
      ovrin::process::Child driver = ovrin::process::Child::spawn(options);
      const std::string started = ovrin::process::start_time(driver.pid()).value_or("");
      for (int i = 0; i < 10000; i += 200) // 50 of them
        write_record(i, realistic_running_record(i, final_text, driver.pid(), started));
      time_gc(home, "ovrin gc (10000, 50 live)", rounds);
    }

    for (int i = 0; i < 10000; i += 200)
      write_record(i, realistic_record(i, final_text));
    add_finished(10000, 100000);
    time_gc(home, "ovrin gc (100000 runs)", rounds, true);
    fs::remove_all(home);
  }

  {
    const fs::path home = scratch / "usage";
    std::uintmax_t bytes = 0;
    for (int i = 0; i < 5000; ++i) {
      const fs::path dir = home / "runs" / fmt::format("{:016x}", i);
      const bool empty = i % 2 == 0;
      ovrin::bench::write_fixture_file(dir / "run.json", record(i, "passed", "", !empty));
      if (empty) {
        const std::string text = transcript(i);
        bytes += text.size();
        ovrin::bench::write_fixture_file(dir / "transcript.jsonl", text);
      }
    }
    const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()}};
    const std::vector<ovrin::bench::TimedCommand> commands = {
        ovrin::bench::reused_buffer_cat("cat 2500 transcripts", "runs/*/transcript.jsonl", home),
        {"ovrin usage (5000 runs)", {OVRIN_BINARY, "usage"}, env, home},
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("%.0f MB of transcripts: cat %.0f MB/s, ovrin usage %.0f MB/s\n", mb,
                mb / (timings[0].median_ms / 1000.0), mb / (timings[1].median_ms / 1000.0));
  }
  fs::remove_all(scratch);
  return 0;
}
