/*
 * Loads a repository's tasks anew on each call and reduces them to ids or "id title" lines, the
 * lines in the order the load gives. `drop_listed_tasks` loads nothing: it filters the tasks it is
 * given against a set of ids, such as the one `load_task_ids` returns.
 */
#include "tasks/planning.hpp"

#include "tasks/store.hpp"
#include "workspace/vocabulary.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ovrin::tasks {

std::set<std::string> load_task_ids(const std::filesystem::path& home, std::string_view repo) {
  std::set<std::string> ids;
  for (Task& task : load_repo_tasks(home, repo).tasks)
    ids.insert(std::move(task.id));
  return ids;
}

std::vector<std::string> done_task_lines(const std::filesystem::path& home, std::string_view repo) {
  std::vector<std::string> lines;
  for (const Task& task : load_repo_tasks(home, repo).tasks)
    if (task.status == TaskStatus::done) lines.push_back(fmt::format("{} {}", task.id, task.title));
  return lines;
}

std::vector<std::string> work_list_lines(const std::filesystem::path& home, std::string_view repo) {
  std::vector<std::string> lines;
  // Only `done` is left out; tasks of every other status stay in the list.
  for (const Task& task : load_repo_tasks(home, repo).tasks)
    if (task.status != TaskStatus::done) lines.push_back(fmt::format("{} {}", task.id, task.title));
  return lines;
}

std::vector<Task> drop_listed_tasks(const std::set<std::string>& ids, std::vector<Task> tasks) {
  std::erase_if(tasks, [&](const Task& task) { return ids.contains(task.id); });
  // Ids compare as text, so "10" sorts before "9"; tasks with equal ids keep their given order.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.id < b.id; });
  return tasks;
}

} // namespace ovrin::tasks
