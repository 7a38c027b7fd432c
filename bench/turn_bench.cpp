// What the turn loop costs per turn beyond the two processes a turn cannot do
// without, in a checkout of 100,000 files, reported as a ratio:
//  - the engine: `run_turns` with an instant stand-in assistant (a shell
//    script that leaves an empty file behind to mark when it started, reads
//    its prompt and prints one `result` event) and the gate `false` (as cheap
//    as `true`, and it keeps the loop turning where `true` would end the run
//    after one turn; the ladder's patience is set so high that it never stops
//    it). Per turn: the time from the second turn's start of the stand-in to
//    the last one's in a run of 21 turns, divided by the 19 turns between.
//    That is all a turn does from one start of the assistant to the next: the
//    child's pipes and stream reading, the log lines, the three saves of
//    run.json, the sweep's look at all 100,000 files, the commit count, the
//    gate and the next turn's set-up. The checkout's preparation, the first
//    turn and the run's last look (which reads every file) lie outside it.
//    Taken as the difference between a run of 21 turns and a run of 1, the
//    variation of those from one run to the next (writing 100,000 files
//    varies by a second or more) fell on the figure for a turn;
//  - the floor: `posix_spawn` and `waitpid` of the same stand-in (standard
//    input from /dev/null) and of `/bin/sh -c false`, nothing else;
//  - the target: `git status --porcelain` in the run's checkout after its
//    last turn, which looks at the same 100,000 files. A turn that changed
//    nothing costs ovrin no more than that: the sweep sees, on a few threads,
//    that every entry of the checkout is as it was at its last look and
//    answers from it.
// Rounds alternate between the runs and the floor so the machine's noise
// falls on all.
// Usage: turn_bench [rounds]

#include "base/log.hpp"
#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "run/ladder.hpp"
#include "run/turn_loop.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace ovrin;
using bench::median;
using bench::ms_since;

namespace {

constexpr int kFiles = 100000;
constexpr std::uint32_t kTurns = 21;
constexpr int kStatusSamples = 3;

fs::path scratch;

// Where the stand-in marks each of its starts: an empty file named after its
// pid, written when it starts.
fs::path starts_dir() {
  return scratch / "stand-in-starts";
}

fs::path write_stand_in() {
  const fs::path path = scratch / "instant-claude";
  std::ofstream(path) << "#!/bin/sh\n: >'" << starts_dir().string()
                      << "'/$$\ncat >/dev/null\n"
                         "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                         "\"result\":\"nothing to do\",\"total_cost_usd\":0}'\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The milliseconds from the second start the stand-in marked to the last,
// divided by the turns between them. A file's time is good to a few
// milliseconds; the span is some seconds.
double ms_per_turn_between_starts() {
  std::vector<fs::file_time_type> starts;
  for (const fs::directory_entry& mark : fs::directory_iterator(starts_dir()))
    starts.push_back(mark.last_write_time());
  if (starts.size() != kTurns) {
    std::fprintf(stderr, "the stand-in marked %zu starts in a run of %u turns\n", starts.size(),
                 kTurns);
    std::exit(1);
  }
  std::sort(starts.begin(), starts.end());
  const std::chrono::duration<double, std::milli> span = starts.back() - starts[1];
  return span.count() / (kTurns - 2);
}

// Milliseconds of `git status --porcelain` in `checkout`, once per sample.
void time_git_status(const fs::path& checkout, std::vector<double>& samples) {
  const bench::TimedCommand status = bench::git_status_porcelain(checkout);
  for (int i = 0; i < kStatusSamples; ++i)
    samples.push_back(bench::run_once_ms(status));
}

// Milliseconds a turn took in one run of `kTurns` turns, its checkout
// prepared anew; the git status samples of its checkout afterwards go to
// `status_samples`.
double time_turns(const std::shared_ptr<const workspace::Workspace>& ws, const fs::path& stand_in,
                  int round, std::vector<double>& status_samples) {
  run::RunContext c;
  c.spec.mode = run::RunMode::prompt;
  c.spec.prompt = "do nothing";
  c.spec.gate = "false";
  c.spec.claude_bin = stand_in.string();
  c.spec.max_iterations = kTurns;
  c.spec.budget_usd = 100;
  c.repo = "big";
  const std::string id = fmt::format("{:016x}", round);
  c.run_dir = workspace::run_dir(ws->home, id);
  c.checkout = c.run_dir / "big";
  c.record = workspace::new_run_record(id, "big", c.spec.mode, c.spec.prompt, c.spec.gate, "x");
  c.ladder = run::ladder_for_run(c.spec.ladder, "unknown", "");
  c.ladder.config.patience = 1000000;
  c.workspace = ws;
  fs::create_directories(c.run_dir);
  fs::remove_all(starts_dir());
  fs::create_directories(starts_dir());
  const run::RunStatus status = run::run_turns(c);
  if (status != run::RunStatus::exhausted || c.iteration != kTurns) {
    std::fprintf(stderr, "the run ended %s after %u turns\n",
                 std::string(workspace::name_of(status)).c_str(), c.iteration);
    std::exit(1);
  }
  const double ms = ms_per_turn_between_starts();
  time_git_status(c.checkout, status_samples);
  fs::remove_all(c.run_dir);
  return ms;
}

void spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char pattern[] = "/tmp/ovrin-turn-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  scratch = pattern;
  // The guard keeps the assistant out of the registry's roots, read from HOME.
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  // The runs' log lines would drown the results.
  ::setenv("OVRIN_LOG", "warn", 0);
  log::init_from_environment();
  const fs::path repo = scratch / "src" / "big";
  bench::make_repository_of_files(scratch, repo, kFiles);
  const fs::path stand_in = write_stand_in();
  workspace::Registry registry;
  registry.root = (scratch / "src").string();
  registry.repos["big"] = {};
  const auto ws = std::make_shared<const workspace::Workspace>(
      workspace::Workspace{scratch / "ovrin-home", std::move(registry)});

  std::vector<double> per_turn, floor, status;
  for (int round = 0; round < rounds; ++round) {
    per_turn.push_back(time_turns(ws, stand_in, round, status));
    std::vector<double> spawns;
    for (std::uint32_t i = 0; i < kTurns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      spawn_and_wait({stand_in.string()});
      spawn_and_wait({"/bin/sh", "-c", "false"});
      spawns.push_back(ms_since(start));
    }
    floor.push_back(median(spawns));
  }

  std::printf("turns in a checkout of %d files, %d rounds\n", kFiles, rounds);
  std::printf("%-48s %10s\n", "", "median ms");
  std::printf("%-48s %10.1f\n", "run_turns, per turn", median(per_turn));
  std::printf("%-48s %10.1f\n", "posix_spawn of the stand-in and of the gate", median(floor));
  std::printf("%-48s %10.1f\n", "git status --porcelain in the checkout", median(status));
  std::printf("ratio (engine / spawns): %.2f\n", median(per_turn) / median(floor));
  const double to_status = median(per_turn) / median(status);
  std::printf("ratio (engine / git status): %.2f\n", to_status);
  bench::note_for_summary(fmt::format("ovrin turn in a checkout of {} files", kFiles), to_status);
  fs::remove_all(scratch);
  return 0;
}
