#pragma once
// `ovrin task edit | close | retry | resume | repair`: a person changing filed
// tasks by hand. None of them may lose what the person wrote, nor what a run
// wrote into the task meanwhile.

#include "cli/commands.hpp"
#include "tasks/task.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <string_view>

namespace ovrin::cli {

// Rewrites a task's fields from the flags, or in the person's editor when no
// flag is given (an empty flag is not given).
void edit_task(const workspace::Workspace& workspace, const task_command::Edit& command);

// Sets a task's status (and note) by hand.
void close_task(const workspace::Workspace& workspace, const task_command::Close& command);

// Gives the loop another go at a task: clears its loop memory (keeping the
// branch to resume from), undoes an intake hold, resets attempts, reopens it.
void retry_task(const workspace::Workspace& workspace, const task_command::Retry& command);

// Reopens a paused task, forgetting its loop memory.
void resume_task(const workspace::Workspace& workspace, const task_command::Resume& command);

// Describes the task files that do not load, and with `--write` mends the
// mechanical cases.
void repair_tasks(const workspace::Workspace& workspace, const task_command::Repair& command);

// Whether any of the edit flags is given.
bool has_edit_flags(const task_command::Edit& command);

// Applies the given edit flags to `task`, in the order title, priority,
// assignee, kind, effort, gate, model. A priority must be digits (an optional
// '+' first) up to 255 and is then held to 1-4; kind and effort are trimmed
// and must name one of their words exactly. The first bad flag fails and
// leaves the rest unapplied.
void apply_edit_flags(tasks::Task& task, const task_command::Edit& command);

} // namespace ovrin::cli
