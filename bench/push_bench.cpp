// Pushing a branch that brings 20,000 objects the remote lacks (one commit
// of 19,980 distinct small files in 20 directories) to an empty repository
// over a loopback `git daemon`, against `git push` of the same branch to a
// twin of that repository, reported as a ratio (ours / git's). Rounds
// alternate between the two so the machine's noise falls on both; every
// round pushes into a fresh empty repository made outside the timing.
// Usage: push_bench [rounds]

#include "base/process.hpp"
#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "git/libgit.hpp"
#include "git/network/push.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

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

constexpr int files = 19980;
constexpr int directories = 20;

fs::path scratch;

// `ovrin` holds one commit whose tree brings `files` blobs, `directories`
// subtrees and a root tree: 20,002 objects with the commit.
fs::path make_source(std::string& tip) {
  const fs::path source = scratch / "source";
  git(scratch, {"init", "-q", "-b", "ovrin", source.string()});
  std::string stream;
  for (int i = 0; i < files; ++i) {
    const std::string content = fmt::format("file {} of the run\n", i);
    stream += fmt::format("blob\nmark :{}\ndata {}\n{}\n", i + 1, content.size(), content);
  }
  stream += "commit refs/heads/ovrin\ncommitter Bench <bench@example.invalid> 1700000000 +0000\n"
            "data 4\nrun\n";
  for (int i = 0; i < files; ++i)
    stream += fmt::format("M 100644 :{} d{:02}/f{:05}.txt\n", i + 1, i % directories, i);
  git(source, {"fast-import", "--quiet"}, stream + "\n");
  git(source, {"gc", "-q"});
  tip = trimmed(git(source, {"rev-parse", "ovrin"}));
  return source;
}

// A fresh empty bare repository `served/<name>`.
void make_empty_remote(const std::string& name) {
  const fs::path path = scratch / "served" / name;
  fs::remove_all(path);
  git(scratch, {"init", "-q", "--bare", path.string()});
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  scratch = ovrin::bench::make_scratch_directory("ovrin-push-bench");
  fs::create_directories(scratch / "served");
  std::string tip;
  const fs::path source = make_source(tip);
  const auto& env = ovrin::bench::git_env;
  // The benchmark's own environment too: ovrin's push reads the same
  // configuration levels.
  for (const auto& [name, value] : env)
    ::setenv(name.c_str(), value.c_str(), 1);

  const ovrin::bench::GitDaemon daemon =
      ovrin::bench::serve_over_git_daemon(scratch / "served", /*pushes=*/true);
  const std::string ours_url = daemon.url("ours.git");
  const std::string git_url = daemon.url("theirs.git");

  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    make_empty_remote("ours.git");
    auto start = std::chrono::steady_clock::now();
    const auto outcomes = ovrin::git::run_git_operation([&] {
      ovrin::git::Repository repo = ovrin::git::open_repository(source);
      return ovrin::git::push_branch(
          *repo, ours_url,
          {{"refs/heads/ovrin", ovrin::git::parse_object_id(tip), ovrin::git::NoLease{}}});
    });
    ours.push_back(ms_since(start));
    if (ovrin::git::push_outcome_line(outcomes) != "refs/heads/ovrin: updated") {
      std::fprintf(stderr, "push_branch: %s\n", ovrin::git::push_outcome_line(outcomes).c_str());
      return 1;
    }

    make_empty_remote("theirs.git");
    theirs.push_back(ovrin::bench::run_once_ms(
        {"git push",
         {"git", "-C", source.string(), "push", "-q", git_url, "ovrin:refs/heads/ovrin"},
         env,
         scratch}));
  }
  // What the remote received from ovrin's last push, to show the size of the work.
  const std::string counts = git(scratch / "served" / "ours.git", {"count-objects", "-v"});
  const std::size_t in_pack = counts.find("in-pack: ");
  const std::string received =
      in_pack == std::string::npos
          ? "?"
          : counts.substr(in_pack + 9, counts.find('\n', in_pack) - in_pack - 9);

  std::printf("push of a new branch bringing %s objects to an empty repository over "
              "git daemon; %d rounds\n",
              received.c_str(), rounds);
  std::printf("%-40s %10s\n", "", "median ms");
  std::printf("%-40s %10.1f\n", "push_branch", median(ours));
  std::printf("%-40s %10.1f\n", "git push", median(theirs));
  std::printf("ratio (ours / git's): %.2f\n", median(ours) / median(theirs));
  fs::remove_all(scratch);
  return 0;
}
