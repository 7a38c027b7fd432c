/*
 * Reads the SUBTASK and NEXT lines of a final message and turns them into stored tasks. Both kinds
 * take the same path: parse, drop a line whose title slug is already open, build the task with
 * `task_from_line`, and create it through `try_create`, which hands a failure back as text to log.
 * `FilingContext` ties the calls together: the duplicate checks read its task list, so the run's
 * task has to be refreshed in it, and the subtasks filed, before the proposals are looked at.
 */
#include "run/filing.hpp"

#include "base/error.hpp"
#include "tasks/queue_order.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/run_log.hpp"
#include "workspace/vocabulary.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace ovrin::run {

namespace {

using tasks::Task;

constexpr std::string_view no_context = "(none given)";
constexpr std::string_view promoted_note = "auto-promoted by the [proposals] policy";

std::string_view context_or_none(const MarkerLine& line) {
  return line.context.empty() ? no_context : std::string_view(line.context);
}

// The slugs of the tasks that are not `done`, among those `belongs` admits.
template <class Pred>
std::set<std::string> open_slugs(const std::vector<Task>& tasks, Pred belongs) {
  std::set<std::string> slugs;
  for (const Task& task : tasks)
    if (belongs(task) && task.status != workspace::TaskStatus::done)
      slugs.insert(tasks::title_slug(task.title));
  return slugs;
}

// Fills in what both kinds of line share; the callers add assignee, parent, order and note, and
// the id comes from the store on creation.
Task task_from_line(const MarkerLine& line, std::string body) {
  Task task = tasks::new_task("", line.title, body);
  // The title is cut already, its "…" included, which a second cut would lose.
  task.title = line.title;
  task.kind = workspace::StoredTaskKind::from_word(line.kind);
  task.effort = workspace::StoredTaskEffort::from_word(line.effort);
  task.priority = line.priority;
  task.author = "ovrin";
  return task;
}

// The store's writer, with every failure caught: filing one line never stops
// the others. Returns the error's text with its causes, or nothing.
std::optional<std::string> try_create(const FilingContext& context, Task& task) {
  // The sense is the reverse of a success flag: an empty result means the task was filed and has
  // its id, a value is the failure to log.
  try {
    context.create(context.home, context.repo, task);
    return std::nullopt;
  } catch (const Error& e) {
    return e.render();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Both tests must hold, and an equal effort passes: for a listed kind, a line of rank 1 is
// promoted under a maximum of rank 1, one of rank 2 is not. An empty kind list promotes nothing.
bool promoted(const MarkerLine& line, const workspace::Proposals& policy) {
  const auto& kinds = policy.auto_promote_kinds;
  return std::find(kinds.begin(), kinds.end(), line.kind) != kinds.end() &&
         workspace::effort_rank(line.effort) <=
             workspace::effort_rank(policy.auto_promote_max_effort);
}

workspace::Proposals proposals_policy(const std::filesystem::path& home) {
  try {
    return workspace::load_operator(home).proposals;
  } catch (const Error&) {
    // A configuration that does not load promotes nothing; saying so is the
    // commands' business, not every run's.
    return workspace::default_proposals();
  }
}

} // namespace

FilingContext filing_context(const std::filesystem::path& home, std::string_view repo,
                             const std::filesystem::path& run_dir) {
  FilingContext context;
  context.home = home;
  context.repo = repo;
  // Captures `run_dir` by value, since the context lives on after the reference passed in here may
  // be gone.
  context.log = [run_dir](std::string_view message) {
    workspace::append_run_log(run_dir, message);
  };
  context.create = [](const std::filesystem::path& h, std::string_view r, Task& task) {
    return tasks::create_task(h, r, task);
  };
  context.tasks = tasks::load_repo_tasks(home, repo).tasks;
  return context;
}

void refresh_task(FilingContext& context, const Task& task) {
  const auto same = std::find_if(context.tasks.begin(), context.tasks.end(),
                                 [&](const Task& held) { return held.id == task.id; });
  if (same == context.tasks.end())
    context.tasks.push_back(task);
  else
    *same = task;
}

std::vector<MarkerLine> kept_subtask_lines(const FilingContext& context, const Task& task,
                                           std::string_view final_text) {
  std::vector<MarkerLine> lines = parse_marker_lines(final_text, Marker::subtask);
  if (lines.empty()) return lines;
  const tasks::TaskDepth depth = tasks::task_depth(task.id, context.tasks);
  const unsigned level = depth.reached_root ? depth.depth : 1;
  // A child would sit one level deeper: were the cap 3, a task at level 2 could still have
  // children and one at level 3 could not.
  if (level < tasks::hierarchy_cap) return lines;
  context.log(fmt::format("SUBTASK: lines ignored — task {} is already at depth {} (cap {})",
                          task.id, level, tasks::hierarchy_cap));
  return {};
}

std::vector<std::string> file_subtasks(FilingContext& context, std::string_view run_id,
                                       const Task& parent, const std::vector<MarkerLine>& lines) {
  // Compares with children of this parent alone; the same title open under another parent does not
  // stop a line.
  const std::set<std::string> open_siblings =
      open_slugs(context.tasks, [&](const Task& task) { return task.parent == parent.id; });
  std::vector<std::string> filed;
  for (const MarkerLine& line : lines) {
    if (open_siblings.count(tasks::title_slug(line.title))) {
      context.log(fmt::format("SUBTASK: `{}` already has an open sibling — skipped", line.title));
      continue;
    }
    Task child = task_from_line(
        line, fmt::format("## Context\n\n{}\n\nSpawned as a subtask of task {} by run {}.",
                          context_or_none(line), parent.id, run_id));
    child.assignee = "ovrin";
    child.parent = parent.id;
    // Only a child that was really filed can be waited on.
    if (!filed.empty()) child.after = {filed.back()};
    // A failure leaves `filed` as it was, so the chain closes over the gap: of lines A, B and C
    // with B failing, C waits on A.
    if (const auto failure = try_create(context, child)) {
      context.log(fmt::format("SUBTASK: `{}` could not be filed ({})", line.title, *failure));
      continue;
    }
    context.log(fmt::format("filed {} as a subtask of {}: {}", child.id, parent.id, line.title));
    // The id is copied out before `child` is moved away. The append after it may reallocate the
    // list, so `parent` must not be an element of `context.tasks`.
    filed.push_back(child.id);
    context.tasks.push_back(std::move(child));
  }
  if (!filed.empty()) context.log(fmt::format("task {} now waits on its subtasks", parent.id));
  return filed;
}

std::vector<std::string> file_next_proposals(const FilingContext& context,
                                             const workspace::RunRecord& record,
                                             std::string_view final_text) {
  const std::vector<MarkerLine> lines = parse_marker_lines(final_text, Marker::next);
  // Returns before the policy is loaded, so a message without NEXT lines does not read the
  // operator's configuration.
  if (lines.empty()) return {};
  const workspace::Proposals policy = proposals_policy(context.home);
  // Tasks count here whatever their parent, the run's own and its freshly filed subtasks included.
  const std::set<std::string> open_tasks =
      open_slugs(context.tasks, [](const Task&) { return true; });
  std::vector<std::string> filed;
  for (const MarkerLine& line : lines) {
    if (open_tasks.count(tasks::title_slug(line.title))) {
      context.log(fmt::format("NEXT: `{}` already has an open task — skipped", line.title));
      continue;
    }
    Task proposal = task_from_line(
        line, fmt::format("## Context\n\n{}\n\nProposed by run {} (mode {}, task {}).",
                          context_or_none(line), record.id, record.mode.word(),
                          record.task.empty() ? std::string_view("-") : record.task));
    // Decided before creation, so assignee and note reach the store in the same write as the task.
    const bool promote = promoted(line, policy);
    proposal.assignee = promote ? "ovrin" : "human";
    if (promote) proposal.note = promoted_note;
    if (const auto failure = try_create(context, proposal)) {
      context.log(fmt::format("NEXT: `{}` could not be filed ({})", line.title, *failure));
      continue;
    }
    context.log(fmt::format("filed {} from NEXT: {}{}", proposal.id, line.title,
                            promote ? " (auto-promoted)" : ""));
    filed.push_back(proposal.id);
  }
  return filed;
}

} // namespace ovrin::run
