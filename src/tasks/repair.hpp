#pragma once
// Mending task files the loader skips. The loader only warns about a file it
// cannot read; `task repair` turns those warnings into one problem per file
// and fixes the mechanical cases (a file with no front matter at all, front
// matter missing a defaulted key). Broken YAML inside a real front-matter
// block is never fixed here: only a person can tell what it was meant to say.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// A fix that needs no guessing.
struct TaskRepair {
  enum class Kind {
    // The whole current file becomes the body of a minimal new front matter.
    add_front_matter,
    // The listed keys (`assignee`, `created`) get their defaults.
    fill_in,
  };
  Kind kind = Kind::add_front_matter;
  std::vector<std::string> keys; // fill_in only, in the order above

  bool operator==(const TaskRepair&) const = default;
};

// One task file that does not load as it should.
struct TaskFileProblem {
  std::filesystem::path path;
  std::string message; // what is wrong, without the file's name
  std::optional<TaskRepair> repair;

  bool operator==(const TaskFileProblem&) const = default;
};

// The problems of a repository's task files, in path order, at most one per
// file (the first that applies: unreadable, no id in the name, does not
// parse, `assignee` or `created` empty). README.md is not a task. With `id`,
// only the files whose names start with "{id}-" are examined; the caller
// passes the id as the store spells it (0007, not 7). A missing directory has
// no problems; an unusable repository name fails with its message, another
// listing failure under "reading {dir}".
std::vector<TaskFileProblem> diagnose_task_files(const std::filesystem::path& home,
                                                 std::string_view repo,
                                                 std::optional<std::string_view> id);

// "add a minimal front-matter block; the whole current file becomes the body"
// or "fill in {keys}".
std::string describe_repair(const TaskRepair& repair);

// Describes each problem on one line, in order, handing each line to `emit`
// as soon as it is known. With `write`, each mechanical repair is applied:
// the old text is first kept in `<file>.bak` (created exclusively: an
// existing backup is never replaced, and the file is then left as it is, with
// a line saying why), then the repaired text replaces the file through a
// temporary sibling. A failure midway stops the call after the lines of the
// files already handled were emitted.
void recover_task_files(const std::vector<TaskFileProblem>& problems, bool write,
                        const std::function<void(const std::string&)>& emit);

// `<file>.md.bak` beside `<file>.md`.
std::filesystem::path backup_path(const std::filesystem::path& task_file);

} // namespace ovrin::tasks
