/*
 * Turns a list of tasks into a kanban board, written as Mermaid or as D2 source. board_cells first
 * gives each task a column key and an optional reason; either renderer then passes those cells to
 * fill_columns, which groups them in display order and trims the done column. The cells and the
 * groups hold pointers, not copies, so the task vector must stay alive and unmoved until the text
 * has been built.
 */
#include "tasks/board_diagrams.hpp"

#include "tasks/diagram_text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ovrin::tasks {

namespace {

struct Column {
  std::string_view key;
  std::string_view label;
  // Carries its own double quotes because d2_board writes it out as it stands, without d2_escape;
  // the Mermaid board does not use it.
  std::string_view fill;
};

// The order here is the display order, and the keys must match what column_of returns: a cell
// whose key has no entry is left out of both diagrams.
constexpr Column columns[] = {
    {"ready", "Ready", "\"#dcedee\""},
    {"held", "Held", "\"#f3f3ef\""},
    {"doing", "Doing", "\"#d6e4ff\""},
    {"review", "Waiting for merge", "\"#e3f0dc\""},
    {"paused", "Question for you", "\"#f6ecd2\""},
    {"blocked", "Blocked", "\"#f6e3dd\""},
    {"human", "Yours", "\"#ece6f5\""},
    {"done", "Done", "\"#eeeeee\""},
};

std::string_view column_of(const Task& task, bool has_reason) {
  switch (task.status) {
  case TaskStatus::doing:
  case TaskStatus::review:
  case TaskStatus::paused:
  case TaskStatus::blocked:
  case TaskStatus::done:
  case TaskStatus::wontfix:
    return name_of(task.status);
  default:
    // A reason only moves loop work, from ready to held; other tasks land in "human" with or
    // without one.
    if (is_loop_work(task)) return has_reason ? "held" : "ready";
    return "human";
  }
}

// The columns that have cells, in display order, each with its cards: the
// done column sorted newest `updated` first and cut to the limit.
struct FilledColumn {
  const Column* column;
  std::vector<const BoardCell*> cards;
};

std::vector<FilledColumn> fill_columns(const std::vector<BoardCell>& cells,
                                       std::size_t done_limit) {
  std::vector<FilledColumn> filled;
  for (const Column& column : columns) {
    FilledColumn entry{&column, {}};
    for (const BoardCell& cell : cells)
      if (cell.column == column.key) entry.cards.push_back(&cell);
    // Tested before the cut below, so with a limit of 0 a done column that had cards still
    // appears, empty.
    if (entry.cards.empty()) continue;
    if (column.key == "done") {
      // Stable, so tasks with equal `updated` keep their input order; with 12 done cards and a
      // limit of 10, the last two after sorting are dropped.
      std::stable_sort(entry.cards.begin(), entry.cards.end(),
                       [](const BoardCell* a, const BoardCell* b) {
                         return a->task->updated > b->task->updated;
                       });
      if (entry.cards.size() > done_limit) entry.cards.resize(done_limit);
    }
    filled.push_back(std::move(entry));
  }
  return filled;
}

std::string_view priority_label(std::uint8_t priority) {
  switch (priority) {
  case 1:
    return "Very High";
  case 2:
    return "High";
  case 4:
    return "Very Low";
  // Takes 3 and also any value outside 1 to 4.
  default:
    return "Low";
  }
}

} // namespace

std::vector<BoardCell> board_cells(const std::vector<Task>& tasks,
                                   const std::map<std::string, std::string, std::less<>>& reasons) {
  std::vector<BoardCell> cells;
  cells.reserve(tasks.size());
  for (const Task& task : tasks) {
    const auto found = reasons.find(task.id);
    std::string reason = found == reasons.end() ? std::string() : found->second;
    // Braced initializers are evaluated left to right, so the reason is tested before it is moved
    // from.
    cells.push_back({&task, std::string(column_of(task, !reason.empty())), std::move(reason)});
  }
  return cells;
}

std::string mermaid_kanban(std::string_view title, const std::vector<BoardCell>& cells,
                           std::size_t done_limit) {
  std::string out = fmt::format("---\ntitle: {}\n---\nkanban\n", mermaid_label(title));
  for (const FilledColumn& filled : fill_columns(cells, done_limit)) {
    out += fmt::format("  {}[{}]\n", filled.column->key, mermaid_label(filled.column->label));
    for (const BoardCell* cell : filled.cards) {
      const Task& task = *cell->task;
      std::string text = fmt::format("{} {}", task.id, task.title);
      if (!cell->reason.empty()) text += fmt::format(" — {}", cell->reason);
      out += fmt::format("    t{}[\"{}\"]@{{ priority: '{}', assigned: '{}' }}\n", task.id,
                         mermaid_label(text), priority_label(task.priority),
                         mermaid_quoted_value(task.assignee));
    }
  }
  return out;
}

std::string d2_board(std::string_view title, const std::vector<BoardCell>& cells,
                     std::size_t done_limit) {
  std::string out = d2_title_block(title, "board");
  const std::vector<FilledColumn> filled = fill_columns(cells, done_limit);
  // A board without cards gets one grid column rather than 0.
  out += fmt::format("grid-columns: {}\ngrid-gap: 24\n", filled.empty() ? 1 : filled.size());
  for (const FilledColumn& column : filled) {
    out += fmt::format("{}: {} {{\n  grid-columns: 1\n  grid-gap: 12\n  style.fill: {}\n",
                       column.column->key, d2_escape(column.column->label), column.column->fill);
    for (const BoardCell* cell : column.cards) {
      std::string text = fmt::format("{} {}", cell->task->id, cell->task->title);
      // Joined before escaping, so d2_escape also handles the line break between title and reason.
      if (!cell->reason.empty()) text += "\n" + cell->reason;
      out += fmt::format("  t{}: {}\n", cell->task->id, d2_escape(text));
    }
    out += "}\n";
  }
  return out;
}

} // namespace ovrin::tasks
