#include "cli/task_views.hpp"

#include "base/output.hpp"
#include "base/text.hpp"
#include "git/committed_files.hpp"
#include "git/default_branch.hpp"
#include "loop/pick_and_start.hpp"
#include "tasks/board_diagrams.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/task_tree.hpp"
#include "tasks/tree_diagrams.hpp"
#include "tasks/writing.hpp"
#include "workspace/loop_memory.hpp"

#include <fmt/format.h>
#include <map>
#include <set>

namespace ovrin::cli {

namespace {

using tasks::Task;

void print_warnings(const tasks::TaskList& list) {
  for (const auto& warning : list.warnings)
    out::eprint(fmt::format("⚠ {}\n", text::printable(warning)));
}

// A diagram is printed as rendered; only what could act on the person's
// terminal (control characters from a title) is shown escaped.
void print_diagram(std::string_view diagram) {
  out::print(text::printable(diagram, text::Breaks::keep));
}

std::string tree_line(const Task& task, unsigned depth) {
  std::vector<std::string> after;
  for (const auto& id : task.after)
    after.push_back(text::printable(id));
  return fmt::format("{}{}  {} {}{}\n", std::string(2 * depth, ' '), text::printable(task.id),
                     text::pad_right(tasks::name_of(task.status), 8),
                     text::printable(text::truncate_one_line(task.title, 60)),
                     after.empty() ? "" : "  ← after " + text::join(after, ", "));
}

} // namespace

void print_task_tree(const workspace::Workspace& ws, std::string_view repo,
                     const task_command::Tree& command) {
  const tasks::TaskList list = tasks::load_repo_tasks(ws.home, repo);
  print_warnings(list);
  if (command.d2) return print_diagram(tasks::d2_tree(repo, list.tasks, command.all));
  if (command.mermaid) return print_diagram(tasks::mermaid_mindmap(repo, list.tasks, command.all));
  std::vector<const Task*> all;
  all.reserve(list.tasks.size());
  for (const Task& task : list.tasks)
    all.push_back(&task);
  std::string output;
  for (const tasks::TreeRow& row : tasks::tree_rows(all))
    output += tree_line(*row.task, row.depth);
  out::print(output);
}

void print_task_board(const workspace::Workspace& ws, std::string_view repo,
                      const std::optional<workspace::Operator>& config,
                      const task_command::Board& command) {
  const tasks::TaskList list = tasks::load_repo_tasks(ws.home, repo);
  print_warnings(list);
  std::map<std::string, std::string, std::less<>> reasons;
  if (config) {
    const auto memory = workspace::load_task_state(ws.home, repo);
    loop::HoldReasons holds(ws, std::string(repo), list, *config);
    for (const Task& task : list.tasks) {
      if (!tasks::is_loop_work(task)) continue;
      std::string reason = holds.reason(task, workspace::task_memory_entry(memory.tasks, task.id));
      if (!reason.empty()) reasons.emplace(task.id, std::move(reason));
    }
  }
  const auto cells = tasks::board_cells(list.tasks, reasons);
  print_diagram(command.d2 ? tasks::d2_board(repo, cells, command.done)
                           : tasks::mermaid_kanban(repo, cells, command.done));
}

namespace {

// Points the task's `parent` and `after` at the ids the tasks they name
// have in the store after the import (a new id, or the id of the store's
// task a skipped duplicate stands for), each reference looked up once (a new
// id that is also another task's old id is not followed further). Returns
// whether anything changed.
bool follow_new_ids(Task& task, const std::map<std::string, std::string>& new_ids) {
  bool changed = false;
  const auto follow = [&](std::string& id) {
    const auto found = new_ids.find(id);
    if (found == new_ids.end() || found->second == id) return;
    id = found->second;
    changed = true;
  };
  follow(task.parent);
  for (std::string& id : task.after)
    follow(id);
  return changed;
}

} // namespace

void import_committed_tasks(const workspace::Workspace& ws, std::string_view repo) {
  const auto checkout = workspace::repo_checkout(ws, repo);
  const std::string branch = git::default_branch(checkout);
  std::vector<tasks::TaskEntry> entries;
  for (auto& file : git::read_committed_files(checkout, branch, "tasks", ".md"))
    entries.push_back({std::move(file.path), std::move(file.text)});
  tasks::TaskList incoming = tasks::load_tasks(std::move(entries));
  for (const auto& warning : incoming.warnings)
    out::eprint(fmt::format("warning: {}\n", text::printable(warning)));
  if (incoming.tasks.empty()) {
    out::print(fmt::format("{}: no committed tasks/ tree on {} — nothing to import\n", repo,
                           text::printable(branch)));
    return;
  }

  // Every fate is decided against the store as it was before the import. An
  // id counts as taken when any entry of the directory claims it, a file
  // that does not load included: importing must never write over one.
  // A committed task whose title a store task already has is that task:
  // it is skipped, and what names it names the store's task from then on.
  // The title itself decides, only its ends trimmed: a file name's slug
  // folds titles that differ ("C" and "C++", every non-ASCII title) into one.
  const tasks::TaskList store = tasks::load_repo_tasks(ws.home, repo);
  const auto same_title_key = [](const std::string& title) {
    return std::string(text::trim(title));
  };
  std::map<std::string, std::string> store_id_by_title;
  for (const Task& task : store.tasks)
    store_id_by_title.emplace(same_title_key(task.title), task.id);
  std::set<std::string> taken = tasks::claimed_task_ids(ws.home, repo);
  for (const Task& task : store.tasks)
    taken.insert(task.id);

  std::vector<Task> to_import, to_renumber;
  // Old id → the store's id of every skipped task.
  std::map<std::string, std::string> store_ids;
  for (Task& task : incoming.tasks) {
    if (const auto same = store_id_by_title.find(same_title_key(task.title));
        same != store_id_by_title.end())
      store_ids.emplace(task.id, same->second);
    else if (taken.count(task.id))
      to_renumber.push_back(std::move(task));
    else
      to_import.push_back(std::move(task));
  }

  // Each line is printed as its task is written: when a later write fails,
  // what was already filed has been reported.
  const auto report_renumbered = [](const std::string& old_id, const Task& task) {
    out::print(fmt::format("  {} → {} (id taken) — {}\n", text::printable(old_id), task.id,
                           text::printable(task.path)));
  };
  // Old id → new id of every imported task that did not keep its own.
  std::map<std::string, std::string> new_ids;
  std::size_t imported = 0;
  for (Task& task : to_import) {
    const std::string old_id = task.id;
    task.path = std::string(text::file_name_of(task.path));
    // Filed exclusively: a filer that took the id meanwhile makes this one
    // move on to the next free id rather than replace its file.
    tasks::create_task(ws.home, repo, task, tasks::FileNaming::keep);
    if (task.id == old_id) {
      ++imported;
    } else {
      new_ids.emplace(old_id, task.id);
      report_renumbered(old_id, task);
    }
  }
  for (Task& task : to_renumber) {
    const std::string old_id = task.id;
    task.id.clear();
    task.path.clear();
    tasks::file_task(ws, repo, task);
    new_ids.emplace(old_id, task.id);
    report_renumbered(old_id, task);
  }
  const std::size_t renumbered = new_ids.size();
  const std::size_t skipped = store_ids.size();
  new_ids.merge(store_ids);
  for (std::vector<Task>* group : {&to_import, &to_renumber})
    for (Task& task : *group)
      if (follow_new_ids(task, new_ids)) tasks::save_task(ws.home, repo, task);
  out::print(fmt::format("{}: imported {}, skipped {}, renumbered {}\n", repo, imported, skipped,
                         renumbered));
}

} // namespace ovrin::cli
