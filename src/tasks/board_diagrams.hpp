#pragma once
// The board: every task in one column (what the loop can take now, what it
// holds, what runs, what waits for a merge or an answer, what is blocked,
// what is a person's own, what was done lately), as a Mermaid kanban or a d2
// grid of columns. Each renderer returns the whole text, which the
// `task board` command prints as it is.

#include "tasks/task.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// One task on the board.
struct BoardCell {
  const Task* task;   // into the list the cells were made from
  std::string column; // a column key, or "wontfix" (never drawn)
  std::string reason; // why the loop holds the task; may be empty
};

// One cell per task, in list order. The column: the status for doing,
// review, paused, blocked, done and wontfix; else loop work goes to `ready`,
// or to `held` when `reasons` names it; anything else to `human`. The reason
// is attached whatever the column.
std::vector<BoardCell> board_cells(const std::vector<Task>& tasks,
                                   const std::map<std::string, std::string, std::less<>>& reasons);

// The kanban: a front-matter title, then each column that has cards, in the
// order ready, held, doing, review, paused, blocked, human, done, as
// `  {key}[{label}]` with one `    t{id}["{id} {title} — {reason}"]@{ … }`
// line per card (priority and assignee in the metadata). The done column
// holds the `done_limit` cards most recently updated, newest first; its
// header stays when the limit leaves no card.
std::string mermaid_kanban(std::string_view title, const std::vector<BoardCell>& cells,
                           std::size_t done_limit);

// The same board for d2: a title block "{title} — board", one grid column
// per column that has cards (counted before the done limit), each a filled
// shape holding its cards, a card's reason on its second line.
std::string d2_board(std::string_view title, const std::vector<BoardCell>& cells,
                     std::size_t done_limit);

} // namespace ovrin::tasks
