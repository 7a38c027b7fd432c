#pragma once
// Running a program to its end and reading how much memory it held at its
// peak, from the kernel's own account of the reaped child (wait4): for tests
// that bound a command's memory as a share of the data it handled, never by
// the clock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::testing {

struct MeasuredRun {
  int status = -1;            // exit code, or 128 + signal when killed
  std::uint64_t peak_rss = 0; // the child's largest resident set, in bytes
};

// Runs `argv` in `cwd` with this process's environment less `env_remove`
// and with `env_set` added, standard input closed and its output discarded,
// and waits for it.
MeasuredRun run_measuring_memory(const std::vector<std::string>& argv,
                                 const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env_remove,
                                 const std::vector<std::pair<std::string, std::string>>& env_set);

} // namespace ovrin::testing
