#pragma once
// What a read-only command must leave as it found: a whole directory tree,
// written down so that two looks can be compared.

#include <filesystem>
#include <string>

namespace ovrin::testing {

// One line per entry under `dir`, sorted by path: its kind, permissions and
// modification time, and, for a regular file, its bytes. Any write shows up,
// even one that puts the same bytes back.
std::string tree_state(const std::filesystem::path& dir);

} // namespace ovrin::testing
