#include "tasks/store.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "tasks/task_file.hpp"
#include "workspace/workspace.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace ovrin::tasks {

namespace fs = std::filesystem;

namespace {

// The last component of a path text, as a path library names it: trailing
// '/' and "." components do not count, and ".." or nothing is no name.
std::optional<std::string_view> last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/')
      path.remove_suffix(1);
    if (path == "." || (path.size() >= 2 && path.substr(path.size() - 2) == "/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::string_view name = file_name_of(path);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

} // namespace

TaskList load_repo_tasks(const fs::path& home, std::string_view repo) {
  TaskList list;
  fs::path dir;
  try {
    dir = workspace::repo_tasks_dir(home, repo);
  } catch (const Error& e) {
    list.warnings.push_back(e.render());
    return list;
  }

  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) {
    if (ec.value() != ENOENT)
      list.warnings.push_back(
          fmt::format("reading {}: {}", files::path_text(dir), os_error(ec.value()).render()));
    return list;
  }

  // The listing first, then the files: knowing their number lets the loader
  // make room for every task at once. Only names and types are kept from the
  // listing, to hold little memory.
  struct Found {
    std::string native;
    std::string problem; // why it is not read, if it is not
  };
  std::vector<Found> found;
  while (std::optional<fs::directory_entry> entry = next_markdown_entry(listing)) {
    const std::string path = files::path_text(entry->path());
    // README-like names are the loader's to skip, silently, whatever they are.
    if (is_readme_like_name(file_name_of(path))) continue;
    // The listing's own file type answers this for all but symbolic links,
    // which are followed: a link to a task file is a task file.
    std::error_code type_error;
    const bool regular = entry->is_regular_file(type_error);
    std::string problem;
    if (type_error && type_error.value() != ENOENT) {
      problem = os_error(type_error.value()).render();
    } else if (!type_error && !regular) {
      problem = "not a regular file";
    }
    found.push_back({entry->path().native(), std::move(problem)});
  }

  std::vector<std::string> read_warnings;
  TaskLoader loader;
  loader.reserve(found.size());
  std::string text; // one buffer for every file
  for (const Found& file : found) {
    const fs::path native(file.native);
    std::string path = files::path_text(native);
    if (!file.problem.empty()) {
      read_warnings.push_back(fmt::format("{}: {}", path, file.problem));
      continue;
    }
    // A dangling link falls through to the read, which names the error.
    try {
      files::read_file_into(native, text);
      files::require_utf8(text);
    } catch (const Error& e) {
      read_warnings.push_back(fmt::format("{}: {}", path, e.render()));
      continue;
    }
    loader.add(std::move(path), text);
  }

  list = loader.finish();
  read_warnings.insert(read_warnings.end(), std::make_move_iterator(list.warnings.begin()),
                       std::make_move_iterator(list.warnings.end()));
  list.warnings = std::move(read_warnings);
  return list;
}

fs::path task_file_path(const fs::path& home, std::string_view repo, const Task& task) {
  const fs::path dir = workspace::repo_tasks_dir(home, repo);
  if (const auto name = last_component(task.path)) return dir / std::string(*name);
  return dir / task_file_name(task);
}

std::string normalize_task_id(std::string_view typed) {
  const std::string_view id = text::trim(typed);
  if (id.size() > 3) return std::string(id);
  return std::string(4 - text::char_count(id), '0') + std::string(id);
}

} // namespace ovrin::tasks
