#include "tasks/store.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "tasks/task_file.hpp"
#include "workspace/workspace.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <vector>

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
  const std::string_view name = text::file_name_of(path);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

} // namespace

TaskList load_repo_tasks(const fs::path& home, std::string_view repo, Bodies bodies) {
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
  // make room for every task at once. Only the names are kept from the
  // listing, end to end in one buffer: every entry sits in the same
  // directory, and one small string per file would hold twice their bytes.
  struct Found {
    std::size_t name_end; // where its name ends in `names`
    std::size_t problem;  // its reason not to be read in `problems`, or `npos`
  };
  std::string names;
  std::vector<Found> found;
  std::vector<std::string> problems;
  while (std::optional<fs::directory_entry> entry = next_markdown_entry(listing)) {
    const std::string& native = entry->path().native();
    const std::string_view name = text::file_name_of(native);
    // README-like names are the loader's to skip, silently, whatever they are.
    if (is_readme_like_name(name)) continue;
    // The listing's own file type answers this for all but symbolic links,
    // which are followed: a link to a task file is a task file.
    std::error_code type_error;
    const bool regular = entry->is_regular_file(type_error);
    std::size_t problem = std::string::npos;
    if (type_error && type_error.value() != ENOENT) {
      problem = problems.size();
      problems.push_back(os_error(type_error.value()).render());
    } else if (!type_error && !regular) {
      problem = problems.size();
      problems.emplace_back("not a regular file");
    }
    names.append(name);
    found.push_back({names.size(), problem});
  }

  std::vector<std::string> read_warnings;
  TaskLoader loader(bodies);
  loader.reserve(found.size());
  std::string text; // one buffer for every file
  // Each entry's path as the listing gave it: the directory joined with the
  // name.
  std::string native_text = (dir / "").native();
  const std::size_t dir_length = native_text.size();
  std::size_t name_start = 0;
  for (const Found& file : found) {
    native_text.resize(dir_length);
    native_text.append(names, name_start, file.name_end - name_start);
    name_start = file.name_end;
    const fs::path native(native_text);
    std::string path = files::path_text(native);
    if (file.problem != std::string::npos) {
      read_warnings.push_back(fmt::format("{}: {}", path, problems[file.problem]));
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
  names = {};
  found = {};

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

namespace {

// The task files of `dir` whose names carry `id`.
std::vector<fs::path> files_carrying_id(const fs::path& dir, std::string_view id) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) return found;
  while (std::optional<fs::directory_entry> entry = next_markdown_entry(listing))
    if (task_id_from_file_name(text::file_name_of(entry->path().native())) == id)
      found.push_back(entry->path());
  return found;
}

// Where the task's file is now: where it was loaded from, else the one file
// that carries its id.
fs::path current_file_of(const fs::path& home, std::string_view repo, const Task& task) {
  const fs::path named = task_file_path(home, repo, task);
  if (files::path_exists(named) || files::is_symlink(named)) return named;
  const std::vector<fs::path> carrying = files_carrying_id(named.parent_path(), task.id);
  if (carrying.size() > 1)
    throw Error(fmt::format("task {} is in {} files of {}", task.id, carrying.size(),
                            files::path_text(named.parent_path())));
  return carrying.empty() ? named : carrying.front();
}

} // namespace

CurrentTaskFile read_current_task_file(const fs::path& home, std::string_view repo,
                                       const Task& task) {
  const fs::path file = current_file_of(home, repo, task);
  const std::string path = files::path_text(file);
  std::string text;
  try {
    text = files::read_text_file(file);
  } catch (Error& e) {
    if (e.os_code() == ENOENT || e.os_code() == ENOTDIR)
      throw Error(fmt::format("{} is gone — a deleted task is not filed again", path));
    throw Error(fmt::format("reading {}", path), std::move(e));
  }
  ParsedTaskFile parsed = parse_task_file(text, path);
  if (!parsed.task) throw Error(std::move(parsed.error));
  if (parsed.task->id != task.id)
    throw Error(fmt::format("{} holds task {}, not {}", path, parsed.task->id, task.id));
  return {file, std::move(*parsed.task)};
}

std::string normalize_task_id(std::string_view typed) {
  const std::string_view id = text::trim(typed);
  if (id.size() > 3) return std::string(id);
  return std::string(4 - text::char_count(id), '0') + std::string(id);
}

} // namespace ovrin::tasks
