#pragma once
// Turning a final message's SUBTASK and NEXT lines into tasks. Children are
// filed under the run's task, each after the one filed before it, so they are
// worked in order and the parent runs last as their integration pass;
// proposals are filed for a person to accept, unless the `[proposals]` policy
// promotes them to the loop. Everything goes through the task store's own
// writer, and nothing here fails a run: a line that cannot be filed is a line
// in the run log, and the others are still filed.

#include "run/verbs.hpp"
#include "tasks/task.hpp"
#include "workspace/run_record.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// Where a run files its tasks and tells what it did.
struct FilingContext {
  std::filesystem::path home;
  std::string repo;
  // One line of the run's log per message.
  std::function<void(std::string_view)> log;
  // Files one task and sets its id; the store's `create_task`. Tests put a
  // failing one in its place.
  std::function<std::filesystem::path(const std::filesystem::path&, std::string_view, tasks::Task&)>
      create;
  // The repository's tasks, read once when the filing begins, after the
  // turns. Not the list the run started from: a person may have filed or
  // edited tasks while the run worked, and a line that repeats one of theirs
  // is skipped. The filing keeps it current: children it files join it, and
  // `refresh_task` puts the run's task in as its outcome left it.
  std::vector<tasks::Task> tasks;
};

// A context that files through `tasks::create_task`, logs into the run log
// of `run_dir` and holds the repository's tasks as the store has them now.
FilingContext filing_context(const std::filesystem::path& home, std::string_view repo,
                             const std::filesystem::path& run_dir);

// Puts `task` in place of the context's copy of it (the same id), or adds
// it: the filing steps after this see the task as it now is.
void refresh_task(FilingContext& context, const tasks::Task& task);

// The SUBTASK lines of `final_text` that may be filed under `task`: none when
// the task already sits at the hierarchy's depth cap (a chain that cannot be
// followed to a root counts as depth 1), which is logged as "SUBTASK: lines
// ignored — task {} is already at depth {} (cap {})".
std::vector<MarkerLine> kept_subtask_lines(const FilingContext& context, const tasks::Task& task,
                                           std::string_view final_text);

// Files `lines` as children of `parent`, in order, each `after` the last
// child this call really filed; a line whose slug matches a child of the
// parent that is not `done` is skipped. Author and assignee `ovrin`. Returns
// the ids filed, in filing order, and logs "task {} now waits on its
// subtasks" when there are any. The children filed join `context.tasks`.
std::vector<std::string> file_subtasks(FilingContext& context, std::string_view run_id,
                                       const tasks::Task& parent,
                                       const std::vector<MarkerLine>& lines);

// Files the NEXT lines of `final_text` as proposals of the run `record`:
// author `ovrin`, assignee `human`, or `ovrin` with a note when the
// `[proposals]` policy of `operator.toml` (the defaults when it does not
// load) promotes the line's kind and effort. A line whose slug matches any
// task of the repository that is not `done` is skipped. Returns the ids
// filed, in filing order.
std::vector<std::string> file_next_proposals(const FilingContext& context,
                                             const workspace::RunRecord& record,
                                             std::string_view final_text);

} // namespace ovrin::run
