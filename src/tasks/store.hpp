#pragma once
// The task store on disk: `<home>/tasks/<repo>/NNNN-slug.md`. This is its
// reading side and the names the writers share with it.

#include "tasks/loading.hpp"
#include "tasks/task.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::tasks {

// Reads a repository's task directory into a TaskList. Never fails:
//  - an unusable repository name gives an empty list whose only warning is
//    that error;
//  - a missing directory is an empty list without warnings; any other listing
//    error is the one warning "reading {dir}: {error}";
//  - of the entries with the extension `md`, one that is not a regular file
//    (a directory, a FIFO, a socket) is skipped with "{path}: not a regular
//    file" and never opened, so a FIFO cannot block the load; a file that
//    cannot be read, or is not UTF-8, becomes "{path}: {error}".
// These read warnings come first, then the loader's. With `Bodies::skip` the
// tasks come without their bodies (see `Bodies`).
TaskList load_repo_tasks(const std::filesystem::path& home, std::string_view repo,
                         Bodies bodies = Bodies::keep);

// Where a task's file is: the repository's task directory joined with the last
// component of the task's `path` when it has one (a loaded task keeps its file
// name when its title changes), else with `task_file_name`. Throws the
// unusable-name error of the repository's directory.
std::filesystem::path task_file_path(const std::filesystem::path& home, std::string_view repo,
                                     const Task& task);

// One task's file as it is on disk now, read for a writer that changes a few
// fields of a task it loaded earlier and must keep whatever a person changed
// in the file since. The file is the one `task_file_path` names or, when
// nothing is there any more, the one task file of the directory whose name
// carries the task's id (a person renamed it). Read and parsed as the loader
// reads a file (UTF-8 text, `parse_task_file`); the task's `path` is the
// file's. Throws, and nothing is written, when the file is gone ("{file} is
// gone — a deleted task is not filed again"), when several files carry the
// id ("task {id} is in {n} files of {dir}"), when it cannot be read
// ("reading {file}"), does not parse (the parser's message), or holds
// another id ("{file} holds task {other}, not {id}").
struct CurrentTaskFile {
  std::filesystem::path file;
  Task task;
};
CurrentTaskFile read_current_task_file(const std::filesystem::path& home, std::string_view repo,
                                       const Task& task);

// An id as typed on the command line: trimmed; up to three bytes are padded
// on the left with '0' to four characters ("7" gives "0007", "" gives "0000");
// anything longer is returned as it is. Digits are not checked.
std::string normalize_task_id(std::string_view typed);

} // namespace ovrin::tasks
