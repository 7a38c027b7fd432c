#pragma once
// Turning the files of one repository's task directory into a consistent list
// of tasks. The directory is edited by people and other programs and may hold
// anything; loading never fails: every problem becomes one warning, and the
// tasks that could be read are repaired into a consistent graph (unique ids,
// parents that exist and end at a root, `after` edges that exist and form no
// cycle) and sorted into queue order.

#include "tasks/task.hpp"
#include "tasks/task_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// One file handed to the loader: its path as text (as messages and the task's
// `path` show it) and its whole text.
struct TaskEntry {
  std::string path;
  std::string text;
};

// One repository's tasks, at most one per id, in queue order, with one
// warning per problem met while reading them.
struct TaskList {
  std::vector<Task> tasks;
  std::vector<std::string> warnings;
};

// Parses, checks, links and sorts. The entries may come in any order; the same
// entries always give the same list and the same warnings. Files that are not
// `.md` and README-like names are skipped without a word. Linear in the number
// of tasks and edges, without recursion.
TaskList load_tasks(std::vector<TaskEntry> entries);

// The same loading for a caller that reads the files one at a time: each text
// is parsed as it is added and need not be kept, so a store's texts are never
// all in memory at once. `finish` gives what `load_tasks` gives for the same
// entries, whatever the order they were added in.
class TaskLoader {
public:
  explicit TaskLoader(Bodies bodies = Bodies::keep) : bodies_(bodies) {}

  // Room for `files` files, so that the tasks are never moved to grow.
  void reserve(std::size_t files);
  void add(std::string path, std::string_view text);
  TaskList finish();

private:
  // A file that gave no task: its path and the warning it gave.
  struct Refused {
    std::string path;
    std::string warning;
  };
  // The files in the order they were added: the position of the task each
  // gave in `tasks_` (which holds its path), or `refused_bit` and its
  // position in `refused_`. Most files give a task, so only the others get
  // room for a path and a warning.
  static constexpr std::size_t refused_bit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  std::vector<std::size_t> added_;
  std::vector<Refused> refused_;
  Bodies bodies_;
  std::vector<Task> tasks_;
};

// The first task whose id equals `id` exactly; the others are dropped.
std::optional<Task> take_task_with_id(std::vector<Task> tasks, std::string_view id);

// The titles of the tasks that are neither `done` nor `wontfix`, in list order.
std::vector<std::string> unsettled_task_titles(std::vector<Task> tasks);

// The next entry of `listing` whose extension is exactly `md` (README.md
// included: the caller decides about it), or nothing once the listing is
// exhausted or can be read no further. Other entries are skipped silently.
std::optional<std::filesystem::directory_entry>
next_markdown_entry(std::filesystem::directory_iterator& listing);

} // namespace ovrin::tasks
