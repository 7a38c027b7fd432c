#pragma once
// Hints are commands a person copies out of a message and pastes into a
// shell: these take one out of a text and run it that way, so a test shows
// the hint does what it says rather than that it reads as expected.

#include "support/ovrin_runner.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::testing {

// The text between the first pair of backticks that follows `after` in
// `message` (from the start when `after` is empty); empty, with a test
// failure, when there is none.
inline std::string backticked_command(const std::string& message, const std::string& after = "") {
  const std::size_t from = after.empty() ? 0 : message.find(after);
  const std::size_t open = from == std::string::npos ? from : message.find('`', from);
  const std::size_t close = open == std::string::npos ? open : message.find('`', open + 1);
  if (close == std::string::npos) {
    ADD_FAILURE() << "no backticked command after \"" << after << "\" in: " << message;
    return "";
  }
  return message.substr(open + 1, close - open - 1);
}

// Runs `command` as written with `/bin/sh` in the scratch directory, where
// `ovrin` is the built binary against the scratch home.
inline CommandResult
paste_into_shell(const Scratch& s, const std::string& command,
                 std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  const std::filesystem::path script = s.dir() / "pasted.sh";
  write_text(script, "ovrin() { \"$OVRIN\" \"$@\"; }\n" + command + "\n");
  return s.shell("/bin/sh \"$SCRATCH/pasted.sh\"", std::move(extra_env));
}

} // namespace ovrin::testing
