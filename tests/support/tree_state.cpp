#include "support/tree_state.hpp"

#include "support/temp_dir.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace ovrin::testing {

namespace fs = std::filesystem;

namespace {

std::string state_of(const fs::path& dir, bool object_times) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::file_status status = e.symlink_status();
    const fs::path relative = fs::relative(e.path(), dir);
    const bool untimed =
        fs::is_symlink(status) || (!object_times && relative.string().starts_with(".git/objects/"));
    std::string line =
        fmt::format("{} {} {:o} {}", relative.string(), static_cast<int>(status.type()),
                    static_cast<unsigned>(status.permissions()),
                    untimed ? 0 : fs::last_write_time(e.path()).time_since_epoch().count());
    if (fs::is_regular_file(status)) {
      line += '\n';
      line += read_text(e.path());
    }
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const std::string& entry : entries)
    all += entry + "\n";
  return all;
}

} // namespace

std::string tree_state(const fs::path& dir) {
  return state_of(dir, true);
}

std::string repository_state(const fs::path& dir) {
  return state_of(dir, false);
}

} // namespace ovrin::testing
