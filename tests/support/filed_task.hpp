#pragma once
// Filing a task into a scratch home and reading back the one task there:
// the opening of most tests of the task writers.

#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string_view>

namespace ovrin::testing {

// The moment the tests of the task writers pin the clock at; its fraction of
// a second shows that the stamps they write are cut to the second.
inline constexpr std::string_view pinned_at = "2026-08-24T19:00:00.750Z";

// Files a task titled `title` into repository "r" and returns it as filed.
inline tasks::Task file_new(const std::filesystem::path& home, std::string_view title,
                            std::string_view body = "") {
  tasks::Task task = tasks::new_task("", title, body);
  tasks::create_task(home, "r", task);
  return task;
}

// The one task of repository "r" as loaded, with no load warnings.
inline tasks::Task load_only_task(const std::filesystem::path& home) {
  const tasks::TaskList list = tasks::load_repo_tasks(home, "r");
  EXPECT_TRUE(list.warnings.empty()) << list.warnings.front();
  EXPECT_EQ(list.tasks.size(), 1u);
  return list.tasks.empty() ? tasks::Task{} : list.tasks.front();
}

} // namespace ovrin::testing
