// Publishing a run's branch into a person's repository that carries 10,000
// tags, reported as ratios in the same run:
//  - against `git push` of the same kind of commit from a twin work checkout
//    into the same repository (git's own way of getting a branch there);
//  - against publishing into a twin repository with the same history and no
//    tags, so the cost the tags add shows on its own.
// The history is 10,000 commits over 2,000 files with a tag on each commit.
// Every round makes one new commit in each work checkout (outside the
// timing), so each publish copies a commit, two trees and a blob.
// Usage: publish_bench [rounds]

#include "bench_git.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"
#include "git/publish.hpp"
#include "git/work_checkout.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ovrin::bench::median;
using ovrin::bench::ms_since;
using ovrin::bench::trimmed;

using ovrin::bench::git;

constexpr int files = 2000;
constexpr int commits = 10000;

fs::path scratch;

// main with `commits` commits, each changing one of `files` files, and a
// lightweight tag on every commit; refs packed as a clone leaves them.
fs::path make_source() {
  const fs::path source = scratch / "source";
  git(scratch, {"init", "-q", "-b", "main", source.string()});
  std::string stream = "blob\nmark :1\ndata 8\ncontent\n\ncommit refs/heads/main\nmark :2\n"
                       "committer Bench <bench@example.invalid> 1700000000 +0000\ndata 5\nmany\n";
  for (int i = 0; i < files; ++i)
    stream += fmt::format("M 100644 :1 d{:02}/f{:05}.txt\n", i / 100, i);
  stream += "\nreset refs/tags/v0\nfrom :2\n\n";
  for (int c = 1; c < commits; ++c) {
    const int mark = c + 2;
    stream += fmt::format("commit refs/heads/main\nmark :{}\n"
                          "committer Bench <bench@example.invalid> {} +0000\ndata 4\nnext\n"
                          "M 100644 inline d{:02}/f{:05}.txt\ndata {}\n{}\n\n"
                          "reset refs/tags/v{}\nfrom :{}\n\n",
                          mark, 1700000000 + c, (c % files) / 100, c % files,
                          fmt::formatted_size("{}", c) + 1, c, c, mark);
  }
  git(source, {"fast-import", "--quiet"}, stream);
  git(source, {"pack-refs", "--all"});
  return source;
}

// One new commit on the work checkout's current branch; returns its id.
std::string new_commit(const fs::path& work, int round) {
  std::ofstream(work / "d00" / "f00000.txt") << "round " << round << "\n";
  git(work, {"add", "-A"});
  git(work, {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q",
             "-m", fmt::format("round {}", round)});
  return trimmed(git(work, {"rev-parse", "HEAD"}));
}

struct Publisher {
  fs::path person;
  fs::path work;
  std::optional<std::string> published;

  double publish_once(int round) {
    const std::string tip = new_commit(work, round);
    const auto start = std::chrono::steady_clock::now();
    ovrin::git::publish_branch(work, person, "ovrin", published, "main");
    const double ms = ms_since(start);
    published = tip;
    return ms;
  }
};

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char pattern[] = "/tmp/ovrin-publish-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  scratch = pattern;
  const fs::path source = make_source();
  const fs::path tagged = scratch / "tagged.git";
  const fs::path untagged = scratch / "untagged.git";
  git(scratch, {"clone", "-q", "--bare", source.string(), tagged.string()});
  git(scratch, {"clone", "-q", "--bare", "--no-tags", source.string(), untagged.string()});

  Publisher ours{tagged, scratch / "work-tagged", std::nullopt};
  Publisher control{untagged, scratch / "work-untagged", std::nullopt};
  const fs::path git_work = scratch / "work-git";
  for (const auto& [person, work] :
       {std::pair{tagged, ours.work}, {untagged, control.work}, {tagged, git_work}})
    ovrin::git::create_run_checkout(person.string(), work, "ovrin", "refs/heads/main");
  const auto& env = ovrin::bench::git_env;

  std::vector<double> tagged_ms, untagged_ms, push_ms;
  for (int round = 0; round < rounds; ++round) {
    tagged_ms.push_back(ours.publish_once(round));
    untagged_ms.push_back(control.publish_once(round));
    new_commit(git_work, round);
    push_ms.push_back(ovrin::bench::run_once_ms(
        {"git push",
         {"git", "-C", git_work.string(), "push", "-q", tagged.string(), "ovrin:refs/heads/by-git"},
         env,
         scratch}));
  }

  std::printf("publishing one commit into a repository of %d commits and %d tags, %d rounds\n",
              commits, commits, rounds);
  std::printf("%-44s %10s\n", "", "median ms");
  std::printf("%-44s %10.1f\n", "publish_branch, 10,000 tags", median(tagged_ms));
  std::printf("%-44s %10.1f\n", "publish_branch, no tags", median(untagged_ms));
  std::printf("%-44s %10.1f\n", "git push, 10,000 tags", median(push_ms));
  std::printf("ratio (ours / git push): %.2f\n", median(tagged_ms) / median(push_ms));
  std::printf("ratio (10,000 tags / no tags): %.2f\n", median(tagged_ms) / median(untagged_ms));
  fs::remove_all(scratch);
  return 0;
}
