#pragma once
// The task record: one unit of work in one repository, a Markdown brief under a
// block of YAML front matter that the runner owns. The record is plain data;
// every change works on a copy that the writers then save. Nothing here touches
// the file system.

#include "workspace/vocabulary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// The closed sets a task's fields and a run's outcome take live below the
// task store, where the operator configuration checks against them too; the
// task store speaks them as its own.
using workspace::effort_rank;
using workspace::is_task_effort;
using workspace::is_task_kind;
using workspace::is_task_status;
using workspace::joined_task_efforts;
using workspace::joined_task_kinds;
using workspace::joined_task_statuses;
using workspace::name_of;
using workspace::parse_run_status;
using workspace::parse_task_effort;
using workspace::parse_task_kind;
using workspace::parse_task_status;
using workspace::parse_verdict;
using workspace::RunStatus;
using workspace::StoredRunStatus;
using workspace::StoredTaskEffort;
using workspace::StoredTaskKind;
using workspace::TaskEffort;
using workspace::TaskKind;
using workspace::TaskStatus;
using workspace::Verdict;

// The 19 front-matter fields in the order they are written, then `body` and
// `path`, which live only in memory. The member initialisers are the values a
// missing key reads as, so a default-constructed Task is an empty front matter.
struct Task {
  std::string id;
  std::string title;
  TaskStatus status = TaskStatus::open;
  StoredTaskKind kind = TaskKind::chore;
  std::uint8_t priority = 3; // 1 highest .. 4 lowest; hand-edited files may hold 0..255
  StoredTaskEffort effort = TaskEffort::unknown;
  std::string author = "human";
  std::string assignee = "ovrin";
  std::string parent;
  std::vector<std::string> after; // ids this task waits for, order kept
  std::string created;            // RFC 3339 text, compared as text
  std::string updated;
  std::vector<std::string> labels;
  std::string gate;
  std::string model;
  std::uint32_t attempts = 0;
  std::string run;
  std::string branch;
  std::string note;
  // Everything after the front matter, owned by whoever filed the task.
  std::string body;
  // The file the task was read from, as text; empty for a task not yet filed.
  std::string path;

  bool operator==(const Task&) const = default;
};

// Titles longer than this many characters are cut when a task is made, to
// this many followed by "…".
inline constexpr std::size_t max_title_chars = 120;

// A task not filed yet: the title's white-space runs (any Unicode white space)
// collapsed to one space, ends trimmed, cut to 120 characters and "…"; the body without
// leading and trailing '\n'; the defaults of a new task; `created` and
// `updated` both the current time as whole-second UTC ending in "Z".
Task new_task(std::string_view id, std::string_view title, std::string_view body);

// `s` without the newline characters ('\n' only) at either end: how a task's
// body is kept and written.
std::string_view trim_newlines(std::string_view s);

// `done` and `wontfix`: the task holds nothing up any more.
bool is_settled_status(TaskStatus status);
// `open` and `doing`: the loop may start a run on the task.
bool is_claimable_status(TaskStatus status);

// The loop may work the task: status exactly `open` or `doing`, and the
// assignee (trimmed, ASCII lower-cased) `ovrin`, the legacy `skav`, or empty.
bool is_loop_work(const Task& task);

// The note that `task`, related to the held task as `word` ("dependency",
// "child"), holds things up until a person acts: only for `blocked` and
// `paused` tasks.
std::optional<std::string> hold_note(std::string_view word, const Task& task);

} // namespace ovrin::tasks
