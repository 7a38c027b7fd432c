#include "support/bwrap_check.hpp"

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <chrono>
#include <filesystem>

namespace ovrin::testing {

std::optional<std::string> bwrap_cannot_run() {
  process::SpawnOptions options;
  options.argv = {"bwrap", "--ro-bind", "/", "/", "true"};
  options.cwd = "/";
  try {
    const process::Output output = process::run(options, {}, std::chrono::seconds(60));
    if (output.status.success()) return std::nullopt;
    return std::string(text::trim(output.err)) + " (" + output.status.describe() + ")";
  } catch (const Error& e) {
    return "`bwrap` could not be started: " + e.render();
  }
}

} // namespace ovrin::testing
