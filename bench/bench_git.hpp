#pragma once
// git as the benchmarks run it to build their fixtures: no system or global
// configuration; a failure ends the benchmark.

#include "base/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

} // namespace ovrin::bench
