// What the last gate adds to a passing run besides running the gate once
// more: a clean checkout of the commit the run publishes, made from the work
// checkout's objects and removed afterwards. Reported as a ratio in the same
// run against git's own cheap way to the same files, `git worktree add
// --detach` of that commit followed by `git worktree remove --force`.
// The commit holds 10,000 files in 100 directories.
// Usage: final_gate_bench [rounds]

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "git/clean_checkout.hpp"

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

using ovrin::bench::git;
using ovrin::bench::median;
using ovrin::bench::ms_since;
using ovrin::bench::trimmed;

constexpr int files = 10000;

// A repository whose main holds `files` small files in one commit.
fs::path make_source(const fs::path& scratch) {
  const fs::path source = scratch / "source";
  git(scratch, {"init", "-q", "-b", "main", source.string()});
  std::string stream = "commit refs/heads/main\n"
                       "committer Bench <bench@example.invalid> 1700000000 +0000\ndata 5\nmany\n";
  for (int i = 0; i < files; ++i) {
    const std::string text = fmt::format("file {}\n", i);
    stream += fmt::format("M 100644 inline d{:02}/f{:05}.txt\ndata {}\n{}", i / 100, i, text.size(),
                          text);
  }
  stream += "\n";
  git(source, {"fast-import", "--quiet"}, stream);
  return source;
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path scratch = ovrin::bench::make_scratch_directory("ovrin-final-gate-bench");
  const fs::path source = make_source(scratch);
  const std::string tip = trimmed(git(source, {"rev-parse", "main"}));
  const std::vector<fs::path> objects = {source / ".git" / "objects"};

  std::vector<double> ours_ms, git_ms;
  for (int round = 0; round < rounds; ++round) {
    const fs::path ours = scratch / fmt::format("ours-{}", round) / "app";
    auto start = std::chrono::steady_clock::now();
    ovrin::git::create_clean_checkout(ours, objects, "ovrin", tip);
    fs::remove_all(ours.parent_path());
    ours_ms.push_back(ms_since(start));

    const fs::path theirs = scratch / fmt::format("git-{}", round);
    start = std::chrono::steady_clock::now();
    git(source, {"worktree", "add", "-q", "--detach", theirs.string(), tip});
    git(source, {"worktree", "remove", "--force", theirs.string()});
    git_ms.push_back(ms_since(start));
  }

  const double ratio = median(ours_ms) / median(git_ms);
  std::printf("a clean checkout of a commit of %d files, made and removed, %d rounds\n", files,
              rounds);
  std::printf("%-44s %10s\n", "", "median ms");
  std::printf("%-44s %10.1f\n", "create_clean_checkout + removal", median(ours_ms));
  std::printf("%-44s %10.1f\n", "git worktree add + remove", median(git_ms));
  std::printf("ratio (ours / git worktree): %.2f\n", ratio);
  ovrin::bench::note_for_summary("clean checkout for the last gate (10000 files)", ratio);
  fs::remove_all(scratch);
  return 0;
}
