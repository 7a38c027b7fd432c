// Creating a work checkout against what git does for the same result, in
// the same run, reported as a ratio (ours / git's):
//  - ours: `create_run_checkout` of a repository with 50,000 files and 5,000
//    branches (alternates file, identity, origin, 5,000 remote-tracking
//    branches, the run branch, the working tree and index);
//  - git's: `git clone --shared --no-checkout` of the same repository, then
//    `git checkout -b ovrin main` in it.
// Rounds alternate between the two so the machine's noise falls on both;
// each round starts from a fresh destination, removed outside the timing.
// Usage: checkout_bench [rounds]

#include "base/process.hpp"
#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "git/work_checkout.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ovrin::bench::median;

using ovrin::bench::git;

constexpr int files = 50000;
constexpr int branches = 5000;

fs::path scratch;

// main with one commit of 50,000 small files, and 5,000 more branches at it,
// packed as a clone leaves them.
fs::path make_source() {
  const fs::path source = scratch / "source";
  ovrin::bench::make_commit_of_files(scratch, source, files);
  std::string tip = git(source, {"rev-parse", "main"});
  while (!tip.empty() && tip.back() == '\n')
    tip.pop_back();
  std::string updates;
  for (int i = 0; i < branches; ++i)
    updates += fmt::format("create refs/heads/topic/b{:04} {}\n", i, tip);
  git(source, {"update-ref", "--stdin"}, updates);
  git(source, {"pack-refs", "--all"});
  return source;
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/ovrin-checkout-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  scratch = pattern;
  const fs::path source = make_source();

  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    const fs::path mine = scratch / fmt::format("ours-{}", round);
    const auto start = std::chrono::steady_clock::now();
    ovrin::git::create_run_checkout(source.string(), mine, "ovrin", "refs/heads/main");
    ours.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    fs::remove_all(mine);

    const fs::path other = scratch / fmt::format("git-{}", round);
    const auto& env = ovrin::bench::git_env;
    const ovrin::bench::TimedCommand clone{
        "git clone --shared",
        {"git", "clone", "-q", "--shared", "--no-checkout", source.string(), other.string()},
        env,
        scratch};
    const ovrin::bench::TimedCommand checkout{
        "git checkout",
        {"git", "-C", other.string(), "checkout", "-q", "-b", "ovrin", "main"},
        env,
        scratch};
    theirs.push_back(ovrin::bench::run_once_ms(clone) + ovrin::bench::run_once_ms(checkout));
    fs::remove_all(other);
  }

  std::printf("work checkout of %d files and %d branches, %d rounds\n", files, branches, rounds);
  std::printf("%-40s %10s\n", "", "median ms");
  std::printf("%-40s %10.1f\n", "create_run_checkout", median(ours));
  std::printf("%-40s %10.1f\n", "git clone --shared + git checkout", median(theirs));
  std::printf("ratio (ours / git's): %.2f\n", median(ours) / median(theirs));
  ovrin::bench::note_for_summary(fmt::format("work checkout of {} files", files),
                                 median(ours) / median(theirs));
  fs::remove_all(scratch);
  return 0;
}
