#include "cli/task_changes.hpp"

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/tasks.hpp"
#include "git/registered.hpp"
#include "tasks/repair.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"
#include "workspace/loop_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <system_error>

namespace ovrin::cli {

namespace {

namespace fs = std::filesystem;
using tasks::Task;

[[noreturn]] void bad_priority() {
  throw Error("priority must be a number 1-4 (1 highest … 4 lowest)");
}

std::uint8_t edit_priority(std::string_view typed) {
  std::string_view digits = typed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) bad_priority();
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') bad_priority();
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) bad_priority();
  }
  // Out of range is refused like any other wrong value: the help promises
  // 1 to 4, and a 9 quietly filed as a 4 is not what was typed.
  if (value < 1 || value > 4) bad_priority();
  return static_cast<std::uint8_t>(value);
}

// The editor a person chose: EDITOR as one program name or path, never split
// into words (there is no shell between us and it); vim when it is unset or
// not text.
std::string chosen_editor() {
  const char* value = std::getenv("EDITOR");
  if (value == nullptr || !text::is_valid_utf8(value)) return "vim";
  return value;
}

// The directory a person's edit is made in: private to them, with a name
// nobody can guess, so no other user can plant a link or a text of their own
// where the edit goes. Removed once the edit is saved or thrown away, and
// kept (with the person told where) whenever it holds an edit not saved.
class EditDir {
public:
  explicit EditDir(std::string_view file_name) {
    const char* tmp = env::non_empty("TMPDIR");
    dir_ = files::make_private_directory(tmp != nullptr ? tmp : "/tmp", "ovrin-task-edit-");
    file_ = dir_ / std::string(file_name);
  }
  ~EditDir() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  EditDir(const EditDir&) = delete;
  EditDir& operator=(const EditDir&) = delete;

  const fs::path& file() const { return file_; }
  // Leaves the edit where it is and returns the text that says so.
  std::string keep() {
    keep_ = true;
    return fmt::format("your edit is kept at {}", files::path_text(file_));
  }

private:
  fs::path dir_;
  fs::path file_;
  bool keep_ = false;
};

fs::path working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

// Runs the editor on `file`, sharing the terminal, and waits for it.
process::ExitStatus run_editor(const std::string& editor, const fs::path& file) {
  process::SpawnOptions options;
  options.argv = {editor, file.string()};
  options.cwd = working_directory();
  options.in = options.out = options.err = process::Stdio::Inherit;
  // A background group reading the terminal would be stopped by it.
  options.own_process_group = false;
  out::flush();
  // The terminal's Ctrl-C reaches the editor and us alike; it is the
  // editor's to handle, and ending here would leave it running on a
  // terminal its parent gave back to the shell.
  process::Child child = with_context([&] { return fmt::format("spawning {}", editor); },
                                      [&] { return process::Child::spawn(options); });
  const signals::InterruptsIgnored ctrl_c_belongs_to_the_editor;
  return child.wait();
}

// The task file's bytes as they are now; nothing when it is gone.
std::optional<std::string> file_bytes(const fs::path& file) {
  try {
    return files::read_file(file);
  } catch (const Error& e) {
    if (e.os_code() == ENOENT) return std::nullopt;
    throw Error(fmt::format("reading {}", files::path_text(file)), e);
  }
}

struct Loaded {
  Task task;
  fs::path file;
  std::optional<std::string> bytes; // the file as the edit started from it
};

Loaded load_for_edit(const workspace::Workspace& ws, const std::string& repo, std::string_view id) {
  Loaded loaded{find_task(ws, repo, id), {}, {}};
  loaded.file = tasks::task_file_path(ws.home, repo, loaded.task);
  loaded.bytes = file_bytes(loaded.file);
  return loaded;
}

// Saves an edited task. The runner-owned fields come from the loaded copy,
// and the file must still be the one the edit started from: a run that
// started or ended meanwhile wrote its status, attempts and branch there,
// and the edit, made from the older text, would erase them. `keep_edit`,
// for an edit made in the editor, keeps the person's text whenever it is not
// saved and says where it is.
void save_edit(const workspace::Workspace& ws, const std::string& repo, const Loaded& loaded,
               Task task, const std::function<std::string()>& keep_edit) {
  task.attempts = loaded.task.attempts;
  task.run = loaded.task.run;
  task.branch = loaded.task.branch;
  task.updated = time::now_utc_seconds_z();
  const std::string& id = loaded.task.id;
  if (file_bytes(loaded.file) != loaded.bytes)
    throw Error(fmt::format(
        "task {} changed on disk while it was being edited (a run may have "
        "started or finished) — task not saved; {}",
        id, keep_edit ? keep_edit() : fmt::format("run `ovrin task edit {} {}` again", repo, id)));
  const fs::path path = with_context(
      [&] {
        return keep_edit ? fmt::format("saving task {} — {}", id, keep_edit())
                         : fmt::format("saving task {}", id);
      },
      [&] { return tasks::save_task_with_body(ws.home, repo, task); });
  out::print(fmt::format("{}: updated — {}\n", text::printable(id),
                         text::printable(files::path_text(path))));
}

void edit_with_flags(const workspace::Workspace& ws, const task_command::Edit& command) {
  const Loaded loaded = load_for_edit(ws, command.repo, command.id);
  Task task = loaded.task;
  apply_edit_flags(task, command);
  save_edit(ws, command.repo, loaded, std::move(task), {});
}

void edit_in_editor(const workspace::Workspace& ws, const task_command::Edit& command) {
  const Loaded loaded = load_for_edit(ws, command.repo, command.id);
  const std::string name = loaded.task.path.empty()
                               ? tasks::task_file_name(loaded.task)
                               : std::string(text::file_name_of(loaded.task.path));
  const std::string editor = chosen_editor();

  std::optional<EditDir> edit;
  with_context("writing temporary file for editing", [&] {
    edit.emplace(name);
    files::create_exclusive(edit->file(), tasks::task_file_text(loaded.task));
  });
  const process::ExitStatus status = run_editor(editor, edit->file());
  if (!status.success())
    throw Error(fmt::format("editor exited with status {}", status.describe()));

  std::string text;
  try {
    text = files::read_text_file(edit->file());
  } catch (Error& e) {
    // An editor that removed the file left nothing to keep; any other
    // failure (text that is not UTF-8, say) may still be the person's work.
    if (e.os_code() == ENOENT) throw Error("reading edited task file", std::move(e));
    throw Error(fmt::format("reading edited task file ({})", edit->keep()), std::move(e));
  }
  tasks::ParsedTaskFile parsed = tasks::parse_task_file(text, name);
  if (!parsed.task)
    throw Error(fmt::format("parse failed: {} — task not saved; {}", parsed.error, edit->keep()));
  save_edit(ws, command.repo, loaded, std::move(*parsed.task), [&] { return edit->keep(); });
}

std::string joined_lines(const std::vector<std::string>& lines) {
  return text::join(lines, "\n") + "\n";
}

} // namespace

bool has_edit_flags(const task_command::Edit& c) {
  return !c.title.empty() || !c.priority.empty() || !c.assignee.empty() || !c.kind.empty() ||
         !c.effort.empty() || !c.gate.empty() || !c.model.empty();
}

void apply_edit_flags(Task& task, const task_command::Edit& c) {
  if (!c.title.empty()) task.title = c.title;
  if (!c.priority.empty()) task.priority = edit_priority(c.priority);
  if (!c.assignee.empty()) task.assignee = c.assignee;
  if (!c.kind.empty()) {
    const std::optional<workspace::TaskKind> kind = tasks::parse_task_kind(text::trim(c.kind));
    if (!kind) throw Error(fmt::format("kind must be one of: {}", tasks::joined_task_kinds()));
    task.kind = *kind;
  }
  if (!c.effort.empty()) {
    const auto effort = tasks::parse_task_effort(text::trim(c.effort));
    if (!effort)
      throw Error(fmt::format("effort must be one of: {}", tasks::joined_task_efforts()));
    task.effort = *effort;
  }
  if (!c.gate.empty()) task.gate = c.gate;
  if (!c.model.empty()) task.model = c.model;
}

void edit_task(const workspace::Workspace& ws, const task_command::Edit& command) {
  if (has_edit_flags(command)) {
    edit_with_flags(ws, command);
  } else {
    edit_in_editor(ws, command);
  }
}

void close_task(const workspace::Workspace& ws, const task_command::Close& command) {
  Task task = find_task(ws, command.repo, command.id);
  with_context(
      [&] { return fmt::format("setting task {} to {}", task.id, command.status); },
      [&] { tasks::set_task_status(ws.home, command.repo, task, command.status, command.note); });
  out::print(fmt::format("{} → {}\n", text::printable(task.id), command.status));
}

void retry_task(const workspace::Workspace& ws, const task_command::Retry& command) {
  const std::string id = tasks::normalize_task_id(command.id);
  // Looked up first, so a mistyped id changes nothing in the memory.
  Task task = find_task(ws, command.repo, id);
  workspace::TaskState memory = workspace::load_task_state(ws.home, command.repo);
  const workspace::TaskMemory entry = workspace::task_memory_entry(memory.tasks, id);
  const std::string branch = text::printable(entry.branch);

  std::vector<std::string> lines;
  if (git::branch_awaits_merge(ws, command.repo, entry.branch)) {
    if (!command.force)
      throw Error(fmt::format(
          "task {} has branch {} waiting to be merged — use `--force` to clear it", id, branch));
    lines.push_back(
        fmt::format("warning: branch {} (force-cleared hold, kept for resumption)", branch));
  }

  std::vector<std::string> cleared;
  if (entry.attempts != 0) cleared.push_back(fmt::format("attempts: {}", entry.attempts));
  if (!entry.last_run.empty())
    cleared.push_back(fmt::format("last_run: {}", text::printable(entry.last_run)));
  if (!entry.verdict.empty())
    cleared.push_back(fmt::format("verdict: {}", text::printable(entry.verdict)));
  if (entry.last_status == workspace::RunStatus::misconfigured)
    cleared.emplace_back("the misconfigured hold");
  const std::string kept = fmt::format("{}: kept branch {} for resumption", id, branch);
  if (!cleared.empty()) {
    lines.push_back(fmt::format("{}: cleared {}", id, text::join(cleared, ", ")));
    if (!entry.branch.empty()) lines.push_back(kept);
  } else if (entry.branch.empty()) {
    lines.push_back(fmt::format("{}: memory already clear", id));
  } else {
    lines.push_back(kept);
  }

  // The branch stays so that the next run resumes from it, and the model so
  // that the ladder does not start again below where it ended.
  if (const auto found = memory.tasks.find(id); found != memory.tasks.end()) {
    workspace::TaskMemory reset;
    reset.branch = entry.branch;
    reset.last_model = entry.last_model;
    found->second = std::move(reset);
    workspace::save_task_state(memory);
  }

  if (task.note.starts_with("intake:")) {
    tasks::trust_task(ws.home, command.repo, task);
    lines.push_back(fmt::format(
        "{}: back to the ovrin, labelled `{}` — intake will not hold it again", id, "trusted"));
  }
  if (task.attempts != 0) {
    tasks::reset_task_attempts(ws.home, command.repo, task);
    lines.push_back(fmt::format("{}: attempts reset to 0", id));
  }
  if (task.status == workspace::TaskStatus::blocked ||
      task.status == workspace::TaskStatus::review) {
    const std::string_view before = workspace::name_of(task.status);
    tasks::set_task_status(ws.home, command.repo, task, "open", "");
    lines.push_back(fmt::format("{}: {} → open", id, before));
  }
  out::print(joined_lines(lines));
}

void resume_task(const workspace::Workspace& ws, const task_command::Resume& command) {
  Task task = find_task(ws, command.repo, command.id);
  const std::string id = task.id;
  if (task.status != workspace::TaskStatus::paused)
    throw Error(fmt::format("task {} is {}, not paused — nothing to resume", id,
                            workspace::name_of(task.status)));
  workspace::TaskState memory = workspace::load_task_state(ws.home, command.repo);
  const workspace::TaskMemory entry = workspace::task_memory_entry(memory.tasks, id);
  std::vector<std::string> lines;
  if (git::branch_awaits_merge(ws, command.repo, entry.branch))
    lines.push_back(
        fmt::format("warning: abandoning branch {} — the next run restarts from the default branch",
                    text::printable(entry.branch)));
  // The memory goes first: a task reopened with its old entry would be held
  // by that entry's branch or counted against its old attempts.
  if (memory.tasks.erase(id) != 0) workspace::save_task_state(memory);
  const fs::path path =
      with_context([&] { return fmt::format("resuming task {}", id); },
                   [&] { return tasks::set_task_status(ws.home, command.repo, task, "open", ""); });
  lines.push_back(
      fmt::format("{}: paused → open ({})", id, text::printable(files::path_text(path))));
  out::print(joined_lines(lines));
}

void repair_tasks(const workspace::Workspace& ws, const task_command::Repair& command) {
  // Typed as everywhere else: 7 names 0007.
  std::optional<std::string> id;
  if (command.id) id = tasks::normalize_task_id(*command.id);
  const std::vector<tasks::TaskFileProblem> problems =
      tasks::diagnose_task_files(ws.home, command.repo, id);
  if (problems.empty()) {
    out::print(fmt::format("{}: every task file parses\n", command.repo));
    return;
  }
  // Each line goes out as soon as it is known: when a later file fails, the
  // person still sees which files were already rewritten.
  tasks::recover_task_files(problems, command.write, [](const std::string& line) {
    out::print(text::printable(line) + "\n");
  });
  const bool mendable = std::any_of(problems.begin(), problems.end(),
                                    [](const auto& problem) { return problem.repair.has_value(); });
  if (!command.write && mendable)
    out::print("\nnothing was changed — re-run with `--write` to apply\n");
}

} // namespace ovrin::cli
