// A turn's sweep of a checkout of 100,000 files against `git status
// --porcelain` in the same checkout, reported as ratios (ours / git's); the
// sweep alone, with none of a turn's processes around it (turn_bench has
// those). Each round:
//  - one file edited, then the look that finds and commits it;
//  - the next look, which finds nothing, but the commit moved the index;
//  - the look after that, nothing having moved since: the one most turns
//    take;
//  - a run's last look, which must find even a write through a shared
//    mapping (reading every file where pages are not written back): the
//    bulk of a run's end (its settling and publishing after it move a few
//    refs), held against the same `git status`;
//  - `git status --porcelain`, last, as it may rewrite the index;
//  - then another file edited, its look, and a run's last look right after
//    it: a run whose last turn changed files ends this way, and no walk
//    unchanged since a look that found nothing answers for it.
// A short pause before each look lets the clock pass the last write, as a
// turn's own processes do. Each look goes as a run's does: skipped before
// anything is opened when nothing moved since a look that found nothing,
// else the checkout opened through its pin (which reads the index) and
// swept; the opening is timed with the look.
// Wall-clock time decides the ratio; the processor time beside it (every
// thread's, user and system) shows the work done, which a loaded machine
// changes less.
// Usage: look_bench [rounds]

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "git/look_memory.hpp"
#include "git/repository.hpp"
#include "git/work_checkout.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace ovrin;
using bench::median;
using bench::ms_since;

namespace {

constexpr int kFiles = 100000;

// Processor milliseconds spent so far by this process's threads, or by its
// children that ended.
double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Samples {
  std::vector<double> wall, cpu;
};

// Milliseconds of one remembered look; `found` says whether it must find
// work, which it commits.
void time_look(const git::CheckoutPin& pin, git::CheckoutMemory& memory, bool found,
               Samples& samples, git::LookDepth depth = git::LookDepth::remembered) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double cpu_start = cpu_ms(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  git::SweepOutcome outcome;
  if (!git::nothing_moved_since_last_look(pin, memory, depth)) {
    const git::Repository handle = git::open_pinned_checkout(pin);
    outcome = git::sweep_checkout(
        *handle, memory, depth,
        [](const std::vector<std::string>&) -> std::optional<std::string> { return "swept\n"; },
        git::CheckoutIdentity{"Bench", "bench@example.invalid"});
  }
  samples.wall.push_back(ms_since(start));
  samples.cpu.push_back(cpu_ms(RUSAGE_SELF) - cpu_start);
  if (outcome.changed.empty() == found) {
    std::fprintf(stderr, "a look found %zu changes where it should have found %s\n",
                 outcome.changed.size(), found ? "some" : "none");
    std::exit(1);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path scratch = bench::make_scratch_directory("ovrin-look-bench");
  const fs::path repo = scratch / "big";
  bench::make_repository_of_files(scratch, repo, kFiles);
  const git::CheckoutPin pin = git::pin_checkout(repo);
  git::CheckoutMemory memory = git::remember_fresh_checkout(*git::open_pinned_checkout(pin));
  const bench::TimedCommand status = bench::git_status_porcelain(repo);

  Samples edited, after_commit, unchanged, last, git_status, edited_again, last_after_commit;
  for (int round = 0; round < rounds; ++round) {
    std::ofstream(repo / "d050" / "f050000.txt") << "round " << round << "\n";
    time_look(pin, memory, true, edited);
    time_look(pin, memory, false, after_commit);
    time_look(pin, memory, false, unchanged);
    time_look(pin, memory, false, last, git::LookDepth::full);
    const double cpu_start = cpu_ms(RUSAGE_CHILDREN);
    git_status.wall.push_back(bench::run_once_ms(status));
    git_status.cpu.push_back(cpu_ms(RUSAGE_CHILDREN) - cpu_start);
    std::ofstream(repo / "d051" / "f051000.txt") << "round " << round << "\n";
    time_look(pin, memory, true, edited_again);
    time_look(pin, memory, false, last_after_commit, git::LookDepth::full);
  }

  const double git_ms = median(git_status.wall);
  std::printf("a turn's sweep in a checkout of %d files, %d rounds\n", kFiles, rounds);
  std::printf("%-44s %10s %8s %14s\n", "", "median ms", "/ git", "processor ms");
  const auto row = [&](const char* what, const Samples& samples) {
    std::printf("%-44s %10.1f %8.2f %14.1f\n", what, median(samples.wall),
                median(samples.wall) / git_ms, median(samples.cpu));
  };
  row("look that commits one edited file", edited);
  row("look right after that commit", after_commit);
  row("look with nothing moved since the last", unchanged);
  row("a run's last look", last);
  row("git status --porcelain", git_status);
  row("a run's last look right after a commit", last_after_commit);
  bench::note_for_summary(fmt::format("sweep of an unchanged checkout of {} files", kFiles),
                          median(unchanged.wall) / git_ms);
  bench::note_for_summary(fmt::format("last look of a run in a checkout of {} files", kFiles),
                          median(last.wall) / git_ms);
  bench::note_for_summary(
      fmt::format("last look right after a commit in a checkout of {} files", kFiles),
      median(last_after_commit.wall) / git_ms);
  fs::remove_all(scratch);
  return 0;
}
