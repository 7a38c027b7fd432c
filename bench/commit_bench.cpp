// Sweeping a work checkout against git doing the same, in the same run,
// reported as a ratio (ours / git's): `commit_worktree` of 3 changes (one
// file edited, one added, one deleted) in a checkout of 50,000 files,
// against `git add -A && git commit` of the same changes in a twin checkout.
// Rounds alternate between the two so the machine's noise falls on both;
// the changes are made outside the timing.
// Usage: commit_bench [rounds]

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "git/commit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ovrin::bench::median;

using ovrin::bench::git;

constexpr int files = 50000;

fs::path scratch;

// A checkout of one commit holding 50,000 small files, with an identity.
fs::path make_checkout(const fs::path& source, const std::string& name) {
  const fs::path checkout = scratch / name;
  git(scratch, {"clone", "-q", source.string(), checkout.string()});
  git(checkout, {"config", "user.name", "Bench"});
  git(checkout, {"config", "user.email", "bench@example.invalid"});
  return checkout;
}

fs::path make_source() {
  const fs::path source = scratch / "source";
  ovrin::bench::make_commit_of_files(scratch, source, files);
  return source;
}

// Edits one file, adds one and deletes one.
void change(const fs::path& checkout, int round) {
  std::ofstream(checkout / "d000" / "f000000.txt") << "round " << round << "\n";
  std::ofstream(checkout / "d049" / fmt::format("new{:03}.txt", round)) << "new\n";
  fs::remove(checkout / fmt::format("d{:03}", 10 + round) /
             fmt::format("f{:06}.txt", (10 + round) * 1000));
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = std::min(30, argc > 1 ? std::max(1, std::atoi(argv[1])) : 7);
  char pattern[] = "/tmp/ovrin-commit-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  scratch = pattern;
  const fs::path source = make_source();
  const fs::path ours = make_checkout(source, "ours");
  const fs::path theirs = make_checkout(source, "theirs");
  // Files written in the same second as the index are re-read by both sides
  // until the index is written again; let that second pass, then refresh.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  git(ours, {"update-index", "-q", "--refresh"});
  git(theirs, {"update-index", "-q", "--refresh"});
  const auto& env = ovrin::bench::git_env;

  std::vector<double> ours_ms, git_ms;
  for (int round = 0; round < rounds; ++round) {
    change(ours, round);
    const auto start = std::chrono::steady_clock::now();
    if (!ovrin::git::commit_worktree(ours, fmt::format("round {}\n", round))) {
      std::fprintf(stderr, "commit_worktree found nothing to commit\n");
      return 1;
    }
    ours_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());

    change(theirs, round);
    const ovrin::bench::TimedCommand add{
        "git add -A", {"git", "-C", theirs.string(), "add", "-A"}, env, scratch};
    const ovrin::bench::TimedCommand commit{
        "git commit",
        {"git", "-C", theirs.string(), "commit", "-q", "-m", fmt::format("round {}", round)},
        env,
        scratch};
    git_ms.push_back(ovrin::bench::run_once_ms(add) + ovrin::bench::run_once_ms(commit));
  }

  std::printf("sweeping 3 changes in a checkout of %d files, %d rounds\n", files, rounds);
  std::printf("%-40s %10s\n", "", "median ms");
  std::printf("%-40s %10.1f\n", "commit_worktree", median(ours_ms));
  std::printf("%-40s %10.1f\n", "git add -A && git commit", median(git_ms));
  std::printf("ratio (ours / git's): %.2f\n", median(ours_ms) / median(git_ms));
  fs::remove_all(scratch);
  return 0;
}
