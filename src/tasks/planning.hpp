#pragma once
// What the attended planning command needs from the store to report which
// tasks its session filed: the ids present before it ran, the done work it
// hands the session as context, and the difference afterwards.

#include "tasks/task.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// The ids of the repository's loaded tasks (load warnings ignored).
std::set<std::string> load_task_ids(const std::filesystem::path& home, std::string_view repo);

// "{id} {title}" of every `done` task, in queue order.
std::vector<std::string> done_task_lines(const std::filesystem::path& home, std::string_view repo);

// "{id} {title}" of every task not `done`, in queue order: the work list a
// planning session is shown so that it files nothing twice.
std::vector<std::string> work_list_lines(const std::filesystem::path& home, std::string_view repo);

// The tasks whose id is not in `ids`, sorted by id bytewise.
std::vector<Task> drop_listed_tasks(const std::set<std::string>& ids, std::vector<Task> tasks);

} // namespace ovrin::tasks
