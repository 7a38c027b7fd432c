/*
 * Walks a directory tree and turns it into one string, so that two states can be compared with a
 * plain equality check. The three public functions share one walk and differ in whether times
 * under `.git/objects/` count and which paths are left out.
 */
#include "support/tree_state.hpp"

#include "support/temp_dir.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <vector>

namespace ovrin::testing {

namespace fs = std::filesystem;

namespace {

std::string state_of(const fs::path& dir, bool object_times,
                     const std::function<bool(const fs::path&)>& skip = {}) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Describes a link itself, not what it points to.
    const fs::file_status status = e.symlink_status();
    const fs::path relative = fs::relative(e.path(), dir);
    // Leaves out this entry alone: the walk still goes into a skipped directory, and each entry
    // below is tested by itself.
    if (skip && skip(relative)) continue;
    // `last_write_time` follows links and would throw on a dangling one, so links get 0.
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
  // The walk's order is unspecified, and two looks must agree.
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

std::string person_repository_state(const fs::path& dir, std::string_view run_branch) {
  const fs::path objects = ".git/objects";
  const fs::path ref = fs::path(".git/refs/heads") / run_branch;
  const fs::path log = fs::path(".git/logs/refs/heads") / run_branch;
  return state_of(dir, false, [&](const fs::path& relative) {
    // Compares component by component: `.git/objects/ab` is under `.git/objects`, and so is that
    // directory itself, but `.git/objects2` is not. A shorter path such as `.git` runs out first
    // and is not under it.
    const auto under = [&](const fs::path& top) {
      auto r = relative.begin();
      for (auto t = top.begin(); t != top.end(); ++t, ++r)
        if (r == relative.end() || *r != *t) return false;
      return true;
    };
    // The directories that hold the branch's ref and log change their time
    // when it is added; what else they hold is still compared.
    return under(objects) || relative == ref || relative == log || relative == ref.parent_path() ||
           relative == log.parent_path();
  });
}

} // namespace ovrin::testing
