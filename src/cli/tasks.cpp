/*
 * Handles the `task` subcommands of one repository: it lists, shows and files tasks here and
 * passes the other subcommands on to functions defined elsewhere. Control enters at the
 * dispatcher, which checks the repository, tries to load the configuration once and visits the
 * command variant. Listing and showing join two sources, the task files and the loop's own memory
 * of its attempts. Filing runs its checks before the single call that stores the task, so a
 * refused check files nothing. Failures are thrown as `Error`; warnings about a task's content are
 * printed and do not stop the command.
 */
#include "cli/tasks.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "cli/task_changes.hpp"
#include "cli/task_views.hpp"
#include "git/registered.hpp"
#include "loop/pick_and_start.hpp"
#include "tasks/intake.hpp"
#include "tasks/loading.hpp"
#include "tasks/queue_order.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/task_tree.hpp"
#include "tasks/track_spec.hpp"
#include "tasks/writing.hpp"
#include "workspace/loop_memory.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/vocabulary.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <unistd.h>
#include <unordered_map>

namespace ovrin::cli {

namespace {

using tasks::Task;

// What every subcommand shares: the repository and, when it loads, the
// configuration (without it, only what needs it is switched off).
struct TaskFrame {
  // Held by reference, so a frame must not outlive the workspace it was built from.
  const workspace::Workspace& workspace;
  std::string repo;
  // Empty when loading failed. Listing then leaves out the hold reasons, and the board receives
  // the empty optional as it is.
  std::optional<workspace::Operator> config;
};

// Turns an `Error` from the loader into an empty result, so a broken or absent configuration does
// not stop commands that can do without one. Exceptions of other types still pass through.
std::optional<workspace::Operator> load_config_if_possible(const std::filesystem::path& home) {
  try {
    return workspace::load_operator(home);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The statuses a plain listing shows. A task in any other status appears only when the command
// asks for all of them.
bool is_listed_status(workspace::TaskStatus status) {
  return status == workspace::TaskStatus::open || status == workspace::TaskStatus::doing ||
         status == workspace::TaskStatus::paused;
}

// The size in bytes at which the listing prints what it has gathered. It is tested after a whole
// row is added, so a piece can run over by part of a row but never splits one.
constexpr std::size_t output_chunk = 32 * 1024;

void list_tasks(const TaskFrame& frame, const task_command::List& command) {
  // The rows need the front matter only; bodies are most of a store's bytes.
  const auto list = tasks::load_repo_tasks(frame.workspace.home, frame.repo, tasks::Bodies::skip);
  std::string output;
  for (const auto& warning : list.warnings)
    output += fmt::format("⚠ {}\n", text::printable(warning));
  const auto memory = workspace::load_task_state(frame.workspace.home, frame.repo);

  // These pointers lead into `list.tasks`, so `list` must stay alive and unchanged until the last
  // row is printed.
  std::vector<const Task*> listed;
  for (const Task& task : list.tasks)
    if (command.all || is_listed_status(task.status)) listed.push_back(&task);
  // The loader's warnings are already in `output`, so they are printed even when no task is left
  // to list.
  if (listed.empty()) {
    output += command.all ? "no tasks\n" : "no open tasks\n";
    out::print(output);
    return;
  }

  // Built from the whole loaded list rather than the filtered rows, and only with a configuration.
  // Without one, loop work is listed with no reason beside it.
  std::optional<loop::HoldReasons> holds;
  if (frame.config) holds.emplace(frame.workspace, frame.repo, list, *frame.config);
  for (const tasks::TreeRow& row : tasks::tree_rows(listed)) {
    const Task& task = *row.task;
    std::string note;
    if (holds && tasks::is_loop_work(task))
      note = holds->reason(task, workspace::task_memory_entry(memory.tasks, task.id));
    // Comes after the hold reason on purpose: a paused task that carries a note shows that note
    // instead, cut to one line of at most 80.
    if (task.status == workspace::TaskStatus::paused && !task.note.empty())
      note = "paused: " + text::truncate_one_line(task.note, 80);
    output += task_list_row(task, row.depth, note);
    // Printed as it grows, whole rows at a time: a copy of every row beside
    // the loaded store would be one more thing the listing holds.
    if (output.size() >= output_chunk) {
      out::print(output);
      output.clear();
    }
  }
  // Prints what is left since the last full chunk; without it the final rows would be lost.
  out::print(output);
}

void show_task(const TaskFrame& frame, const task_command::Show& command) {
  const Task task = find_task(frame.workspace, frame.repo, command.id);
  std::string output = text::printable(tasks::task_file_text(task), text::Breaks::keep);
  const auto memory = workspace::load_task_state(frame.workspace.home, frame.repo);
  const auto entry = workspace::task_memory_entry(memory.tasks, task.id);
  // These attempts come from the loop's memory, not from the task file. A recorded branch is
  // offered as resumable only when the count is zero; with 3 attempts the first message is printed
  // and already names the branch.
  if (entry.attempts != 0) {
    output += fmt::format("\n(the loop has tried this {}×; last run {} {} {})\n", entry.attempts,
                          text::printable(entry.last_run),
                          text::printable(entry.last_status.word()), text::printable(entry.branch));
  } else if (!entry.branch.empty()) {
    output += fmt::format("\n(resumable with branch: {})\n", text::printable(entry.branch));
  }
  out::print(output);
}

// Picks the body by precedence: stdin for `-`, then a named file, then the track template, then
// the typed text. A body file wins over a typed body, and a blank file is kept as it is, because
// the template only replaces a blank typed body.
std::string new_task_body(const task_command::New& command) {
  if (command.body_file == "-")
    return with_context("reading the body from stdin", [] {
      std::string body = files::read_all(STDIN_FILENO);
      files::require_utf8(body);
      return body;
    });
  if (!command.body_file.empty())
    return with_context(
        [&] { return fmt::format("reading {}", command.body_file); },
        [&] { return files::read_text_file(command.body_file, files::FileKinds::any); });
  if (command.track && text::is_blank(command.body)) return std::string(tasks::track_template());
  return command.body;
}

// The parent a new task is filed under, checked against the hierarchy cap.
std::string checked_parent(const TaskFrame& frame, const std::string& typed) {
  const Task parent = find_task(frame.workspace, frame.repo, typed);
  const auto list = tasks::load_repo_tasks(frame.workspace.home, frame.repo);
  // A task with no parent of its own is a root, treated here as a track whose body serves as the
  // spec for its children. Gaps in it only warn; the child can still be filed.
  if (parent.parent.empty()) {
    const auto gaps = tasks::track_spec_gaps(parent.body);
    if (!gaps.empty())
      out::print(fmt::format("⚠ parent {} is a track whose spec lacks: {} — this child's run will "
                             "be handed that body as the spec; consider `ovrin task edit {} {}`\n",
                             text::printable(parent.id), text::join(gaps, ", "), frame.repo,
                             text::printable(parent.id)));
  }
  // The child would sit one level below this parent, so a parent already at the cap is refused:
  // with a cap of 3, depth 2 passes and depth 3 throws. The cap is not applied when the walk
  // upwards did not reach a root.
  const auto depth = tasks::task_depth(parent.id, list.tasks);
  if (depth.reached_root && depth.depth >= tasks::hierarchy_cap)
    throw Error(fmt::format("task {} is already at depth {} — the hierarchy is capped", parent.id,
                            tasks::hierarchy_cap));
  return parent.id;
}

// Advice only: it runs after the task is filed and changes nothing. Without a configuration or a
// stanza for the repository, `nested` stays empty and the screening still runs.
void print_intake_preview(const TaskFrame& frame, const Task& task) {
  std::vector<std::string> nested;
  if (const auto config = load_config_if_possible(frame.workspace.home)) {
    if (const auto* stanza = config->stanza(frame.repo)) nested = stanza->content;
  }
  if (const auto hold = tasks::intake_screen(task, frame.repo, frame.workspace.registry.root,
                                             workspace::repo_names(frame.workspace), nested))
    out::print(fmt::format("  ⚠ intake would hand this to a person ({}): {}\n",
                           tasks::intake_kind_name(hold->kind), text::printable(hold->message)));
}

// What a person types is checked as `task edit` checks it: a kind or an
// effort that is not known is refused, never quietly filed as another.
// (Runs filing what they propose keep their own clamping.)
workspace::TaskKind typed_kind(std::string_view typed) {
  const std::optional<workspace::TaskKind> kind = tasks::parse_task_kind(text::trim(typed));
  if (!kind) throw Error(fmt::format("kind must be one of: {}", tasks::joined_task_kinds()));
  return *kind;
}

workspace::TaskEffort typed_effort(std::string_view typed) {
  const std::optional<workspace::TaskEffort> effort = tasks::parse_task_effort(text::trim(typed));
  if (!effort) throw Error(fmt::format("effort must be one of: {}", tasks::joined_task_efforts()));
  return *effort;
}

void file_new_task(const TaskFrame& frame, const task_command::New& command) {
  if (text::is_blank(command.title))
    throw Error(fmt::format("a task needs a title: `ovrin task new {} \"<title>\"`", frame.repo));
  // Kind and effort are parsed before the body is read, so a mistyped value fails without first
  // waiting for stdin.
  const workspace::TaskKind kind = typed_kind(command.kind);
  const workspace::TaskEffort effort = typed_effort(command.effort);
  // The id starts empty and is not set in this function; the message after filing relies on
  // `file_task` having filled it in.
  Task task = tasks::new_task("", command.title, new_task_body(command));
  // Keeps the label from appearing twice: `ui` becomes `ui, track`, while a list that already has
  // `track` is left alone. The comparison is exact, so `Track` does not count.
  const bool add_track_label =
      command.track &&
      std::find(command.labels.begin(), command.labels.end(), "track") == command.labels.end();
  if (command.track) {
    const auto gaps = tasks::track_spec_gaps(task.body);
    if (!gaps.empty())
      out::print(fmt::format("⚠ a track's body is its spec, and this one lacks: {} — every "
                             "child's run is handed it verbatim, so fill them in (`ovrin task "
                             "edit`)\n",
                             text::join(gaps, ", ")));
  }
  for (const auto& warning : tasks::d2_fence_warnings(task.body))
    out::print(fmt::format("⚠ {}\n", text::printable(warning)));

  task.kind = kind;
  task.effort = effort;
  task.priority = command.priority;
  task.author = command.author;
  task.assignee = command.assignee;
  task.gate = command.gate;
  task.model = command.model;
  task.labels = command.labels;
  if (add_track_label) task.labels.emplace_back("track");
  if (!command.parent.empty()) task.parent = checked_parent(frame, command.parent);
  // Each typed id is resolved to the stored one before comparing, so `7` and `0007` add a single
  // entry. An id that matches no task throws here, before anything is filed.
  for (const auto& typed : command.after) {
    const std::string id = find_task(frame.workspace, frame.repo, typed).id;
    if (std::find(task.after.begin(), task.after.end(), id) == task.after.end())
      task.after.push_back(id);
  }

  // A clash needs both a parent and an `after` entry, so the store is loaded again only when both
  // are set. The new task is not in that list yet and is passed separately.
  if (!task.parent.empty() && !task.after.empty()) {
    const auto list = tasks::load_repo_tasks(frame.workspace.home, frame.repo);
    if (auto problem = tasks::after_names_an_ancestor(task, list.tasks)) throw Error(*problem);
  }

  const std::string path = tasks::file_task(frame.workspace, frame.repo, task);
  out::print(fmt::format("filed {} — {}\n  {}\n", task.id, text::printable(task.title),
                         text::printable(path)));
  print_intake_preview(frame, task);
}

// Gathers several lambdas into one callable by inheriting their call operators. `std::visit` needs
// a match for each alternative, so a new subcommand without a handler fails to compile.
template <class... Ts> struct Handlers : Ts... { using Ts::operator()...; };
template <class... Ts> Handlers(Ts...) -> Handlers<Ts...>;

// Every alternative of the variant must have a `repo` string. The reference points into `command`
// and is valid only as long as that is.
const std::string& repo_of(const TaskCommand& command) {
  return std::visit([](const auto& c) -> const std::string& { return c.repo; }, command);
}

} // namespace

std::string task_list_row(const Task& task, unsigned depth, const std::string& note) {
  const std::string attempts = task.attempts != 0 ? fmt::format(" ×{}", task.attempts) : "";
  // The indent comes after the fixed-width columns, so only the title steps in: depth 2 puts four
  // spaces before it.
  return fmt::format("{}  p{} {} {} {}{} {}{}{}\n", text::printable(task.id), task.priority,
                     text::pad_right(workspace::name_of(task.status), 8),
                     text::pad_right(text::printable(task.kind.word()), 8),
                     text::pad_right(text::printable(task.effort.word()), 7),
                     text::pad_right(attempts, 4), std::string(2 * depth, ' '),
                     text::printable(text::truncate_one_line(task.title, 56)),
                     note.empty() ? "" : fmt::format("  ({})", text::printable(note)));
}

Task find_task(const workspace::Workspace& ws, std::string_view repo, std::string_view id) {
  auto list = tasks::load_repo_tasks(ws.home, repo);
  auto& logger = log::get("ovrin::tasks");
  for (const auto& warning : list.warnings)
    logger.warn("{}", warning);
  const std::string normalized = tasks::normalize_task_id(id);
  auto task = tasks::take_task_with_id(std::move(list.tasks), normalized);
  if (!task) throw Error(fmt::format("no task `{}` in {}", normalized, repo));
  // The explicit move matters: returning `*task` from the optional would copy the whole task, body
  // included.
  return std::move(*task);
}

void run_task_command(const workspace::Workspace& ws, const TaskCommand& command) {
  const std::string repo = repo_of(command);
  // Checked before the configuration or any task is loaded, so a mistyped repository name gets
  // this message rather than a later failure.
  if (!git::repo_is_usable(ws, repo)) throw Error(fmt::format("no such repository `{}`", repo));
  const TaskFrame frame{ws, repo, load_config_if_possible(ws.home)};
  std::visit(Handlers{
                 [&](const task_command::New& c) { file_new_task(frame, c); },
                 [&](const task_command::List& c) { list_tasks(frame, c); },
                 [&](const task_command::Show& c) { show_task(frame, c); },
                 [&](const task_command::Edit& c) { edit_task(ws, c); },
                 [&](const task_command::Close& c) { close_task(ws, c); },
                 [&](const task_command::Retry& c) { retry_task(ws, c); },
                 [&](const task_command::Resume& c) { resume_task(ws, c); },
                 [&](const task_command::Tree& c) { print_task_tree(ws, repo, c); },
                 [&](const task_command::Board& c) { print_task_board(ws, repo, frame.config, c); },
                 [&](const task_command::Import&) { import_committed_tasks(ws, repo); },
                 [&](const task_command::Repair& c) { repair_tasks(ws, c); },
             },
             command);
}

} // namespace ovrin::cli
