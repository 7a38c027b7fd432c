#pragma once
// The loop memory: what the work loop remembers about each task between
// passes and processes, one file per repository (`memory/<repo>.json`). A
// missing or damaged file reads as an empty memory; it is only ever replaced
// whole, so a reader never sees half of one.

#include "workspace/run_record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ovrin::workspace {

// What is remembered about one task. Empty (0 and empty texts) for a task
// never recorded.
struct TaskMemory {
  std::uint32_t attempts = 0;         // runs that counted against the task
  std::string last_run;               // id of the last recorded run
  workspace::StoredRunStatus last_status; // that run's status; "" before any
  std::string last_at;                // when it was recorded (RFC 3339, UTC)
  std::string branch;                 // run branch still waiting to be merged, or ""
  std::string verdict;                // the last run's verdict
  std::string last_model;             // the model the last run ended on

  bool operator==(const TaskMemory&) const = default;
};

using TaskMemories = std::map<std::string, TaskMemory, std::less<>>;

// One repository's memory, and the file it came from and is saved to.
struct TaskState {
  std::string repo;
  TaskMemories tasks; // by task id, byte order
  std::filesystem::path path;
};

// The memory of repository `repo` under `home`. Never fails: a missing,
// unreadable or malformed file (a duplicate key, a wrong type, trailing text)
// gives the empty state. `repo` is always the name asked for. An unusable
// repository name gives an empty state without a file, which cannot be saved.
TaskState load_task_state(const std::filesystem::path& home, std::string_view repo);

// Replaces the state's file (creating its directory). Failures are the bare
// operating-system error; the previous file then stays whole.
void save_task_state(const TaskState& state);

// A copy of the task's entry, or the empty one. Does not add the id.
TaskMemory task_memory_entry(const TaskMemories& tasks, std::string_view task_id);

// Records a finished run of a task: re-reads the file, counts an attempt
// (unless the run ended "misconfigured"), notes the run, its status, time,
// waiting branch, verdict and final model, and saves. Never fails: a failed
// save is logged as a warning, and the attempt is then not counted.
void remember_run(const std::filesystem::path& home, std::string_view repo,
                  std::string_view task_id, const RunRecord& record);

} // namespace ovrin::workspace
