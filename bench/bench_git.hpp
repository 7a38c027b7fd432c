#pragma once
// git as the benchmarks run it to build their fixtures: no system or global
// configuration; a failure ends the benchmark.

#include "base/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace ovrin::bench {

inline std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                       const std::string& input = "") {
  process::SpawnOptions options;
  options.argv = {"git", "-C", repo.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = "/"; // -C names the repository; the cwd only has to exist
  options.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  options.in = process::Stdio::Pipe;
  const auto output = process::run(options, input);
  if (!output.status.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), output.err.c_str());
    std::exit(1);
  }
  return output.out;
}

// `repo`, made in `scratch`: main with one commit of `files` small files in
// directories of a thousand, not checked out.
inline void make_commit_of_files(const std::filesystem::path& scratch,
                                 const std::filesystem::path& repo, int files) {
  git(scratch, {"init", "-q", "-b", "main", repo.string()});
  std::string stream = "blob\nmark :1\ndata 8\ncontent\n\ncommit refs/heads/main\n"
                       "committer Bench <bench@example.invalid> 1700000000 +0000\ndata 5\nmany\n";
  for (int i = 0; i < files; ++i)
    stream += fmt::format("M 100644 :1 d{:03}/f{:06}.txt\n", i / 1000, i);
  git(repo, {"fast-import", "--quiet"}, stream + "\n");
}

// The same, checked out.
inline void make_repository_of_files(const std::filesystem::path& scratch,
                                     const std::filesystem::path& repo, int files) {
  make_commit_of_files(scratch, repo, files);
  git(repo, {"reset", "-q", "--hard", "main"});
}

} // namespace ovrin::bench
