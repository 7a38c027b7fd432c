// `ovrin runs --limit 20` and `ovrin usage` over 1,000 and 10,000 realistic
// run records (30 turns, a 4 KB final text each, 16.6 KB), against reading the
// same files with `cat` and one reused buffer in the same run: the listing is
// the hot path of `runs`, `log` and `watch`; `usage` and `metrics` read every
// record whole (`gc` and the daemon tick too: gc_bench times them). Also peak
// memory.

#include "command_timing.hpp"
#include "realistic_record.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void make_runs(const fs::path& home, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path dir = home / "runs" / fmt::format("{:016x}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "run.json") << realistic_record(i, std::string(4096, 'x'));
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
        ovrin::bench::listed_files_floor("one process, listed", "runs/*/run.json", home),
    };
    const auto timings = ovrin::bench::time_commands(commands, rounds);
    ovrin::bench::print_ratios(commands, timings);
    ovrin::bench::print_ratios_to(commands, timings, commands.size() - 1);
    std::printf("peak memory of `ovrin runs` over %d runs: %ld KB\n\n", count,
                ovrin::bench::peak_rss_kb(commands[1]));
  }
  fs::remove_all(scratch);
  return 0;
}
