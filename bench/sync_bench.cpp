// Advancing a person's checkout and syncing, against git doing the same in
// the same run, reported as ratios (ours / git's):
//  - `advance_checkout` of a one-file change in a checkout of 100,000 files,
//    against `git merge --ff-only` of the same change in a twin checkout;
//  - the first sync of a repository of 100,000 files into an empty one over
//    a loopback `git daemon`, against `git fetch` of the same branch.
// Rounds alternate between the two so the machine's noise falls on both;
// each round is reset outside the timing.
// Usage: sync_bench [rounds]

#include "base/process.hpp"
#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "git/advance.hpp"
#include "git/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ovrin::bench::median;
using ovrin::bench::ms_since;
using ovrin::bench::trimmed;

using ovrin::bench::git;

constexpr int files = 100000;

fs::path scratch;

// main at `from` (100,000 small files) and then `to` (one of them changed).
fs::path make_source(std::string& from, std::string& to) {
  const fs::path source = scratch / "source";
  git(scratch, {"init", "-q", "-b", "main", source.string()});
  std::string stream = "blob\nmark :1\ndata 8\ncontent\n\ncommit refs/heads/main\nmark :2\n"
                       "committer Bench <bench@example.invalid> 1700000000 +0000\ndata 5\nmany\n";
  for (int i = 0; i < files; ++i)
    stream += fmt::format("M 100644 :1 d{:03}/f{:06}.txt\n", i / 1000, i);
  stream += "\nblob\nmark :3\ndata 8\nchanged\n\ncommit refs/heads/main\n"
            "committer Bench <bench@example.invalid> 1700000001 +0000\ndata 4\none\nfrom :2\n"
            "M 100644 :3 d050/f050000.txt\n";
  git(source, {"fast-import", "--quiet"}, stream + "\n");
  git(source, {"gc", "-q"});
  to = trimmed(git(source, {"rev-parse", "main"}));
  from = trimmed(git(source, {"rev-parse", "main~1"}));
  return source;
}

fs::path make_checkout(const fs::path& source, const std::string& name, const std::string& at) {
  const fs::path checkout = scratch / name;
  git(scratch, {"clone", "-q", source.string(), checkout.string()});
  git(checkout, {"reset", "-q", "--hard", at});
  return checkout;
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  scratch = ovrin::bench::make_scratch_directory("ovrin-sync-bench");
  std::string from, to;
  const fs::path source = make_source(from, to);
  const fs::path ours_checkout = make_checkout(source, "ours", from);
  const fs::path git_checkout = make_checkout(source, "theirs", from);
  const auto& env = ovrin::bench::git_env;

  std::vector<double> advance_ours, advance_git;
  for (int round = 0; round < rounds; ++round) {
    git(ours_checkout, {"reset", "-q", "--hard", from});
    auto start = std::chrono::steady_clock::now();
    if (ovrin::git::advance_checkout(ours_checkout, "main", from, to, "bench")) {
      std::fprintf(stderr, "advance_checkout refused\n");
      return 1;
    }
    advance_ours.push_back(ms_since(start));

    git(git_checkout, {"reset", "-q", "--hard", from});
    advance_git.push_back(ovrin::bench::run_once_ms(
        {"git merge --ff-only",
         {"git", "-C", git_checkout.string(), "merge", "-q", "--ff-only", to},
         env,
         scratch}));
  }

  // The first sync: an empty repository whose origin is the daemon's copy.
  const ovrin::bench::GitDaemon daemon =
      ovrin::bench::serve_over_git_daemon(scratch, /*pushes=*/false);
  const std::string url = daemon.url("source");

  std::vector<double> sync_ours, sync_git;
  for (int round = 0; round < rounds; ++round) {
    const fs::path mine = scratch / fmt::format("sync-ours-{}", round);
    git(scratch, {"init", "-q", "-b", "main", mine.string()});
    git(mine, {"remote", "add", "origin", url});
    auto start = std::chrono::steady_clock::now();
    ovrin::git::sync_repo(mine, url);
    sync_ours.push_back(ms_since(start));
    fs::remove_all(mine);

    const fs::path theirs = scratch / fmt::format("sync-git-{}", round);
    git(scratch, {"init", "-q", "-b", "main", theirs.string()});
    git(theirs, {"remote", "add", "origin", url});
    sync_git.push_back(
        ovrin::bench::run_once_ms({"git fetch",
                                   {"git", "-C", theirs.string(), "fetch", "-q", "--no-tags",
                                    "origin", "+refs/heads/main:refs/remotes/origin/main"},
                                   env,
                                   scratch}));
    fs::remove_all(theirs);
  }

  std::printf("advance of a one-file change among %d files; first sync of %d files over "
              "git daemon; %d rounds\n",
              files, files, rounds);
  std::printf("%-40s %10s\n", "", "median ms");
  std::printf("%-40s %10.1f\n", "advance_checkout", median(advance_ours));
  std::printf("%-40s %10.1f\n", "git merge --ff-only", median(advance_git));
  std::printf("ratio (ours / git's): %.2f\n", median(advance_ours) / median(advance_git));
  std::printf("%-40s %10.1f\n", "sync_repo (first sync)", median(sync_ours));
  std::printf("%-40s %10.1f\n", "git fetch", median(sync_git));
  std::printf("ratio (ours / git's): %.2f\n", median(sync_ours) / median(sync_git));
  fs::remove_all(scratch);
  return 0;
}
