#pragma once
// Children that run a line of shell, for the tests of starting, reading and
// stopping processes.

#include "base/process.hpp"

#include <string>

namespace ovrin::testing {

// `/bin/sh -c <script>` in `/`, every other option at its default.
inline process::SpawnOptions shell_script(const std::string& script) {
  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.cwd = "/";
  return options;
}

} // namespace ovrin::testing
