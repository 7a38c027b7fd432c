#pragma once
// The store's writers: every change to a task file goes through here. The
// front matter belongs to the runner and is rewritten from memory; the body
// belongs to whoever filed the task and is taken from disk right before the
// write, so an edit a person makes while a run works on the task survives.
// A run's own writes go further: they take the whole task from disk and
// change only the fields the run owns, so a title, priority or label a person
// changed during the run survives too.
// Rewrites go through a temporary sibling and one rename; new files are
// created exclusively, so two filers never overwrite each other. Status
// changes set the caller's task first and then save it: when the save fails,
// the task in memory holds the new values and the file the old ones.

#include "tasks/task.hpp"
#include "workspace/run_record.hpp"
#include "workspace/vocabulary.hpp"
#include "workspace/workspace.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// The largest id `create_task` allocates: file names carry four digits.
inline constexpr unsigned max_task_id = 9999;

// The store's own description, `<home>/tasks/README.md`.
std::string_view store_readme_text();

// Creates the directory of `file` with its missing parents ("creating {dir}"
// on failure) and writes `<home>/tasks/README.md` when there is none. A README
// that cannot be written is a logged warning, never a failure; an existing one
// is never touched.
void ensure_task_dir(const std::filesystem::path& home, const std::filesystem::path& file);

// Rewrites a known task: its front matter from `task`, its body from the file
// on disk (the whole file when it has no front matter; the body of `task` when
// the file does not exist). Returns the file's path. Failures: the unusable
// repository name, "reading {file}" (any read failure but a missing file),
// "creating {dir}", "writing {temporary}", "replacing {file}"; the file is
// left as it was.
std::filesystem::path save_task(const std::filesystem::path& home, std::string_view repo,
                                const Task& task);

// Rewrites a task wholly from memory, body included, without reading the
// file: for the commands that set the body themselves. Failures as
// `save_task`.
std::filesystem::path save_task_with_body(const std::filesystem::path& home, std::string_view repo,
                                          const Task& task);

// Files a new task and returns its path. The id: the task's own when no entry
// of the directory uses it, else one past the largest four-digit id any entry
// (of any kind or extension) starts with, "{:04}". The id is claimed
// exclusively (an entry named by the id alone, removed again once the task
// file holds it), so two concurrent filers never share an id: the one that
// loses takes the next. The file is written whole to a temporary sibling and
// then linked to its name, so the name never holds a partial file. Sets the
// task's `id` and `path`. Refused before anything is written: a text field
// that is not valid UTF-8 ("the title is not valid UTF-8") or holds a NUL byte
// ("the body holds a NUL byte"), and a directory whose ids are used up ("no
// task id left in {dir} — ids stop at 9999"). A file of that name existing
// already, or a claim lost again and again, fails with "creating {file} (id
// race? re-run)" and writes nothing; a failed write leaves nothing behind and
// is returned without context.
//
// With `FileNaming::keep`, a task that keeps its own id keeps the file name
// of its `path` as well, when that name carries the id (a task brought in
// from elsewhere, as `task import` does); a task that gets another id is named
// after its title as usual.
enum class FileNaming { by_title, keep };
std::filesystem::path create_task(const std::filesystem::path& home, std::string_view repo,
                                  Task& task, FileNaming naming = FileNaming::by_title);

// The four-digit ids the entries of the repository's task directory claim,
// as `create_task` counts them: every entry whose name starts with four
// digits and then '-' or nothing (a task file that does not load, a claim, a
// temporary or backup file included). Empty when the directory cannot be
// listed.
std::set<std::string> claimed_task_ids(const std::filesystem::path& home, std::string_view repo);

// The work loop's filing: `create_task` under the context "filing task {id}";
// returns the new file's path as display text.
std::string file_task(const workspace::Workspace& workspace, std::string_view repo, Task& task);

// A run starts: status `doing`, `run` the run's id, `updated` now. Only those
// three are written, into the task as its file holds it now (see
// `read_current_task_file`: the file may have been edited or renamed since
// `task` was loaded); `task` then holds what was written. A file that is gone
// or no longer parses is not written, with `read_current_task_file`'s error;
// `task` holds the new values then.
std::filesystem::path mark_task_doing(const std::filesystem::path& home, std::string_view repo,
                                      Task& task, std::string_view run_id);

// Sets one of the seven statuses (exact; anything else fails with "`{}` is not
// a status (open, doing, review, done, blocked, wontfix, paused)" and changes
// nothing), the note when `note` is not empty, `updated` now; saved.
std::filesystem::path set_task_status(const std::filesystem::path& home, std::string_view repo,
                                      Task& task, std::string_view status, std::string_view note);

// What the run engine knows about a finished run besides its record.
struct RunOutcome {
  RunStatus final_status = RunStatus::failed; // the run's final status
  std::string_view note;                      // the note the engine composed for the task
  bool children = false; // the run's SUBTASK: lines are being filed under the task
  bool merged = false;   // this run merged its branch into the default branch
  // The run's commits reached no repository (publishing failed): the work
  // exists only in the run's own checkout, so the task is not done.
  bool unpublished = false;
  // Why the run ended in an error of its own (its checkout no longer the one
  // it made, HEAD off the run branch, a sweep that failed, a turn that could
  // not be run); empty when it did not. Whatever the model said, the task
  // is then reopened with this as its note.
  std::string_view failure{};
};

// Writes a finished run back into its task and saves it. A `misconfigured`
// record reopens the task without counting an attempt. Otherwise the attempt
// counts and, first match wins: a run that ended in an error of its own
// reopens the task with that error as its note; verdict `blocked`, `wontfix` or `needs` gives
// that status (`paused` for needs) with the note; a run that did not pass, or
// that files children, reopens the task and keeps its note; work that was
// not published reopens it with the note; merged gives `done`; nothing
// pushed gives `done`; else `review`; those three clear the note. Notes are
// stored on one line, a known secret value masked (base/secret_values.hpp),
// cut at 400 characters. As with `mark_task_doing`, only
// the fields a run owns are written (`status`, `attempts`, `run`, `branch`,
// `note`, `updated`), into the task as its file holds it now, and a file that
// is gone or no longer parses is left as it is.
std::filesystem::path apply_run_outcome(const std::filesystem::path& home, std::string_view repo,
                                        Task& task, const workspace::RunRecord& record,
                                        const RunOutcome& outcome);

// Closes the `review` tasks whose branch is exactly `branch`; returns the ids
// saved, in queue order. A task that cannot be saved is skipped silently.
// `still_landed`, when given, is asked after the tasks were read and before
// any is saved: no means the branch moved since it landed, so a task read
// in review may be waiting for work that has not landed, and none is closed.
std::vector<std::string> mark_landed_tasks_done(const std::filesystem::path& home,
                                                std::string_view repo, std::string_view branch,
                                                const std::function<bool()>& still_landed = {});

// Undoes an intake hand-over: assignee `ovrin`, the label `trusted` (unless
// one equals it ignoring ASCII case), a note beginning "intake:" cleared,
// `updated` now; saved.
std::filesystem::path trust_task(const std::filesystem::path& home, std::string_view repo,
                                 Task& task);

// `attempts` back to 0, `updated` now; saved.
std::filesystem::path reset_task_attempts(const std::filesystem::path& home, std::string_view repo,
                                          Task& task);

// A proposal the runner filed that still waits for a person: status `open` or
// `doing`, assignee `human`, author `ovrin` or the legacy `skav` (both
// trimmed, ASCII case ignored).
bool is_open_proposal(const Task& task);

} // namespace ovrin::tasks
