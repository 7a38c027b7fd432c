/*
 * Builds a run's starting spec, with the assistant's executable taken from the environment.
 */
#include "run/run_spec.hpp"

#include "base/text.hpp"

#include <cstdlib>

namespace ovrin::run {

std::string claude_bin_from(const char* value) {
  // Null is tested first, since the other checks read the string.
  if (value == nullptr || !text::is_valid_utf8(value) || text::is_blank(value)) return "claude";
  return value;
}

RunSpec default_run_spec() {
  RunSpec spec;
  spec.claude_bin = claude_bin_from(std::getenv("OVRIN_CLAUDE_BIN"));
  return spec;
}

} // namespace ovrin::run
