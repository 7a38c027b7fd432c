#pragma once
// The expected texts of the run tests, byte for byte, in tests/unit/run/golden.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace ovrin::testing {

inline std::string run_golden(const std::string& name) {
  return read_text(std::filesystem::path(OVRIN_GOLDEN_DIR) / name);
}

} // namespace ovrin::testing
