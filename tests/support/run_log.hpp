#pragma once
// What the tests of a run read back: the run log's messages and the
// stand-in assistant they drive.

#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::testing {

// The stand-in assistant, by absolute path (a run's child starts in the work
// checkout, where a relative path would not resolve).
inline const std::string stand_in_claude = std::string(OVRIN_FAKES_DIR) + "/claude";

// The messages of the run log in `run_dir`, without their "[HH:MM:SS] "
// stamps.
std::vector<std::string> run_log_messages(const std::filesystem::path& run_dir);

} // namespace ovrin::testing
