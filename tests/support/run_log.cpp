/*
 * Reads a run's log whole and cuts each line down to its message.
 */
#include "support/run_log.hpp"

#include "base/text.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>

namespace ovrin::testing {

std::vector<std::string> run_log_messages(const std::filesystem::path& run_dir) {
  std::vector<std::string> messages;
  const std::string log = workspace::read_run_log(run_dir);
  // The stamp takes 11 characters; a shorter line gives an empty message, where `substr(11)` would
  // throw.
  for (const std::string_view line : text::split_lines(log))
    messages.emplace_back(line.substr(std::min<std::size_t>(11, line.size())));
  return messages;
}

} // namespace ovrin::testing
