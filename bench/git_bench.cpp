// The git layer's hot queries against the git command doing the same work,
// in the same run, reported as ratios (ours / git's):
//  - `list_run_branches` over 2,000 legacy run branches, each with a commit
//    the default branch lacks, against `git for-each-ref --no-merged`;
//  - `read_tree_files` over a 100,000-file tree against `git ls-tree -r`;
//  - `default_branch` cached and uncached against `git show-ref --verify`
//    of the branch the search ends on.
// The git side pays a process start that ours does not; the ratios show what
// running in-process buys, and a regression in our code moves them.

#include "base/process.hpp"
#include "bench_git.hpp"
#include "command_timing.hpp"
#include "git/branches.hpp"
#include "git/default_branch.hpp"
#include "git/revisions.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ovrin::bench::git;

constexpr int run_branches = 2000;
constexpr int tree_files = 100000;
constexpr const char* committer = "committer Bench <bench@example.invalid> 1700000000 +0000\n";

struct Fixture {
  fs::path scratch;
  fs::path runs;  // main plus 2,000 unmerged skav/run-N branches
  fs::path large; // one commit whose tree holds 100,000 files
};

Fixture fixture;

std::string data(const std::string& text) {
  return fmt::format("data {}\n{}\n", text.size(), text);
}

void make_runs_repo() {
  git(fixture.scratch, {"init", "-q", "-b", "main", fixture.runs.string()});
  // The commits come from one fast-import on a scratch branch; the 2,000
  // branches then appear in one reference transaction, as loose references.
  std::string stream = "blob\nmark :1\n" + data("base") + "commit refs/heads/main\nmark :2\n" +
                       committer + data("base") + "M 100644 :1 README\n\n";
  for (int i = 0; i < run_branches; ++i)
    stream += fmt::format("commit refs/heads/scratch\nmark :{}\n{}{}from :2\n"
                          "M 100644 :1 run-{}.txt\n\n",
                          i + 3, committer, data(fmt::format("run {}", i)), i);
  const fs::path marks = fixture.scratch / "runs.marks";
  git(fixture.runs, {"fast-import", "--quiet", "--export-marks=" + marks.string()}, stream);
  std::map<int, std::string> commits;
  std::FILE* file = std::fopen(marks.c_str(), "r");
  int mark;
  char sha[41];
  while (file != nullptr && std::fscanf(file, ":%d %40s\n", &mark, sha) == 2)
    commits[mark] = sha;
  if (file != nullptr) std::fclose(file);
  std::string updates;
  for (int i = 0; i < run_branches; ++i)
    updates += fmt::format("create refs/heads/skav/run-{} {}\n", i, commits.at(i + 3));
  updates += "delete refs/heads/scratch\n";
  git(fixture.runs, {"update-ref", "--stdin"}, updates);
}

void make_large_repo() {
  git(fixture.scratch, {"init", "-q", "-b", "main", fixture.large.string()});
  std::string stream =
      "blob\nmark :1\n" + data("content") + "commit refs/heads/main\n" + committer + data("tree");
  for (int i = 0; i < tree_files; ++i)
    stream += fmt::format("M 100644 :1 d{:03}/f{:06}.txt\n", i / 1000, i);
  git(fixture.large, {"fast-import", "--quiet"}, stream + "\n");
}

void run_git_command(benchmark::State& state, std::vector<std::string> argv) {
  const ovrin::bench::TimedCommand command{argv.front(), argv, {}, fixture.scratch};
  for (auto _ : state)
    ovrin::bench::run_once_ms(command);
}

void ListRunBranches(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state)
    found = ovrin::git::list_run_branches(fixture.runs).size();
  if (found != run_branches) state.SkipWithError("not every run branch was listed");
}
BENCHMARK(ListRunBranches)->Unit(benchmark::kMillisecond)->UseRealTime();

void GitForEachRefNoMerged(benchmark::State& state) {
  run_git_command(state, {"git", "-C", fixture.runs.string(), "for-each-ref", "--no-merged=main",
                          "--format=%(refname:short)", "refs/heads/ovrin", "refs/heads/skav/"});
}
BENCHMARK(GitForEachRefNoMerged)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadTreeFiles(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state)
    found = ovrin::git::read_tree_files(fixture.large, "main", "").size();
  if (found != tree_files) state.SkipWithError("not every file was listed");
}
BENCHMARK(ReadTreeFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void GitLsTree(benchmark::State& state) {
  run_git_command(state,
                  {"git", "-C", fixture.large.string(), "ls-tree", "-r", "--name-only", "main"});
}
BENCHMARK(GitLsTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void DefaultBranchUncached(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ovrin::git::read_default_branch(fixture.runs));
}
BENCHMARK(DefaultBranchUncached)->Unit(benchmark::kMicrosecond)->UseRealTime();

void DefaultBranchCached(benchmark::State& state) {
  ovrin::git::default_branch(fixture.runs);
  for (auto _ : state)
    benchmark::DoNotOptimize(ovrin::git::default_branch(fixture.runs));
}
BENCHMARK(DefaultBranchCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

void GitShowRef(benchmark::State& state) {
  run_git_command(
      state, {"git", "-C", fixture.runs.string(), "show-ref", "--verify", "-q", "refs/heads/main"});
}
BENCHMARK(GitShowRef)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints Google Benchmark's table as usual and keeps each real time, so the
// ratios can be printed once everything ran.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        seconds_[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"ListRunBranches", "GitForEachRefNoMerged"},     {"ReadTreeFiles", "GitLsTree"},
        {"DefaultBranchUncached", "GitShowRef"},          {"DefaultBranchCached", "GitShowRef"},
        {"DefaultBranchCached", "DefaultBranchUncached"},
    };
    std::printf("\n%-24s %-24s %10s\n", "ours", "against", "ratio");
    for (const auto& [ours, theirs] : pairs) {
      const auto a = seconds_.find(ours);
      const auto b = seconds_.find(theirs);
      if (a == seconds_.end() || b == seconds_.end()) continue;
      std::printf("%-24s %-24s %10.3g\n", ours, theirs, a->second / b->second);
    }
  }

private:
  // Seconds per iteration: the benchmarks print in units of their own.
  std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/ovrin-git-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fixture = {pattern, fs::path(pattern) / "runs", fs::path(pattern) / "large"};
  make_runs_repo();
  make_large_repo();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  fs::remove_all(fixture.scratch);
  return 0;
}
