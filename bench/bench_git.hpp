#pragma once
// git as the benchmarks run it, to build and serve their fixtures and to time
// what ovrin is held against: no system or global configuration; a failure
// while building ends the benchmark.

#include "base/process.hpp"
#include "bench_support.hpp"
#include "command_timing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ovrin::bench {

// The environment every git the benchmarks start runs in, theirs and the
// one they compare against alike: no system or global configuration.
inline const std::vector<std::pair<std::string, std::string>> git_env = {
    {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};

inline std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                       const std::string& input = "") {
  process::SpawnOptions options;
  options.argv = {"git", "-C", repo.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = "/"; // -C names the repository; the cwd only has to exist
  options.env_set = git_env;
  options.in = process::Stdio::Pipe;
  const auto output = process::run(options, input);
  if (!output.status.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), output.err.c_str());
    std::exit(1);
  }
  return output.out;
}

// `git status --porcelain` in `checkout`, with the git environment above:
// what a look at a whole checkout is held against.
inline TimedCommand git_status_porcelain(const std::filesystem::path& checkout) {
  return {"git status", {"git", "status", "--porcelain"}, git_env, checkout};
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

// A `git daemon` serving every repository below a directory over loopback;
// it stops with this handle.
struct GitDaemon {
  process::Child child;
  int port;

  // The URL of the repository at `path` below the served directory.
  std::string url(std::string_view path) const {
    return fmt::format("git://127.0.0.1:{}/{}", port, path);
  }
};

// Serves the repositories below `base` on a free loopback port, accepting
// pushes when `pushes` says so; it is listening when this returns.
inline GitDaemon serve_over_git_daemon(const std::filesystem::path& base, bool pushes) {
  const int port = free_loopback_port();
  process::SpawnOptions options;
  options.argv = {"git", "daemon", "--reuseaddr", "--export-all"};
  if (pushes) options.argv.push_back("--enable=receive-pack");
  options.argv.insert(options.argv.end(), {"--base-path=" + base.string(), "--listen=127.0.0.1",
                                           fmt::format("--port={}", port), base.string()});
  options.cwd = base;
  options.env_set = git_env;
  options.out = process::Stdio::Null;
  options.err = process::Stdio::Null;
  GitDaemon daemon{process::Child::spawn(options), port};
  for (int i = 0; i < 250 && !listening(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return daemon;
}

// The same, checked out.
inline void make_repository_of_files(const std::filesystem::path& scratch,
                                     const std::filesystem::path& repo, int files) {
  make_commit_of_files(scratch, repo, files);
  git(repo, {"reset", "-q", "--hard", "main"});
}

} // namespace ovrin::bench
