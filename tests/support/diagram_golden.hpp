#pragma once
// The expected diagram texts, byte for byte, in tests/unit/tasks/golden: the
// unit tests of the renderers and the end-to-end tests of `task tree` and
// `task board` compare against the same files, and `make diagram-check`
// hands every one of them to the real renderers.

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ovrin::testing {

inline std::filesystem::path diagram_golden_path(const std::string& name) {
  return std::filesystem::path(OVRIN_DIAGRAM_GOLDEN_DIR) / name;
}

// The golden text; with OVRIN_UPDATE_GOLDEN set, `actual` is written there
// first, so a deliberate change of the output is one run and a reviewed diff.
inline std::string diagram_golden(const std::string& name, const std::string& actual) {
  if (std::getenv("OVRIN_UPDATE_GOLDEN")) write_text(diagram_golden_path(name), actual);
  return read_text(diagram_golden_path(name));
}

} // namespace ovrin::testing
