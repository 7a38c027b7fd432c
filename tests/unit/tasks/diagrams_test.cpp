/*
 * Renders small task lists as Mermaid and d2 text and compares the result with golden files or
 * with strings written in place. Tests build their lists with task() and then set fields by index
 * where that helper has no parameter. The tree renderers take the list itself, while the board
 * renderers take the cells that board_cells makes from the list and a map of hold reasons, so a
 * wrong column shows in both board formats. The two shared stores feed the tree, board and JSON
 * goldens alike: changing a title there changes all three.
 */
#include "base/strict_json.hpp"
#include "support/diagram_golden.hpp"
#include "tasks/board_diagrams.hpp"
#include "tasks/diagram_text.hpp"
#include "tasks/tree_diagrams.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

using testing::diagram_golden;

// Fields that are not set here keep the defaults of Task, and the expected texts below lean on
// them: a card nobody touched shows the assignee 'ovrin' and the priority 'Low'. The status must
// be a name that parse_task_status knows, since its result is unwrapped at once.
Task task(std::string id, std::string title, std::string status = "open", std::string parent = "",
          std::vector<std::string> after = {}) {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.status = parse_task_status(status).value();
  t.parent = std::move(parent);
  t.after = std::move(after);
  // The day comes from the id, so tasks with different numbers get different creation times:
  // "0007" gives 2026-08-07T19:00:00Z. An id needs at least two characters, or substr throws, and
  // a number from 01 to 31 to make a real date.
  t.created = "2026-08-" + t.id.substr(2) + "T19:00:00Z";
  return t;
}

// A track with two children, one waiting for the other, one done.
std::vector<Task> small_store() {
  // The done child 0002 is also the one that waits for 0003, so showing or hiding finished tasks
  // changes both a node and an edge.
  return {task("0001", "Build the store"),
          task("0002", "Parse front matter", "done", "0001", {"0003"}),
          task("0003", "Write the slug helper", "open", "0001")};
}

// Titles, an assignee and hold reasons that each trip a renderer when they
// are written as they stand.
std::vector<Task> awkward_store() {
  std::vector<Task> tasks = {
      task("0001", "Port to C++ (phase 1)"),
      task("0002", "Fix [x] parser", "open", "0001"),
      task("0003", "Ask about the \"beta\" flag", "open", "0001", {"0002"}),
      task("0004", "Use ${HOME} not C:\\tmp", "doing", "0001"),
      task("0005", "Rename __init__ helpers", "open", "", {"0003", "0006"}),
      task("0006", "std::optional<T>", "review"),
      task("0007", "2*3*4", "done", "0005"),
      task("0008", "Fix #12; retry", "paused"),
      task("0009", "a & b\a!"),
      task("0010", "Mail ops@example.com about \u202egnp.exe"),
  };
  // The indexes count from zero, so tasks[2] is 0003 and tasks[7] is 0008. Inserting a task in the
  // middle of the list would move these values to other tasks.
  tasks[2].assignee = "o\"brien";
  tasks[7].assignee = "team #2";
  tasks[4].priority = 1;
  tasks[6].updated = "2026-08-20T10:00:00Z";
  tasks[7].priority = 4;
  return tasks;
}

// Keyed by task id. The texts bring their own trouble for the renderers: colons in a time,
// backticks, a semicolon and brackets.
const std::map<std::string, std::string, std::less<>> awkward_reasons = {
    {"0001", "waiting on subtask 0002"},
    {"0002", "retried too recently (last run 2026-08-24T19:00:00Z)"},
    {"0005", "misconfigured — the gate fails on the environment, not the code (see `ovrin "
             "doctor`); fix it, then `ovrin task retry r 0005`"},
};

// The tasks of a store as `make diagram-check` compares the renderers'
// output with them: each drawn task must show its id and its title (and a
// kanban card its assignee) as they are written here.
std::string tasks_json(const std::vector<Task>& tasks) {
  // The ordered type keeps the keys as inserted (id, title, assignee), so the text compared with
  // the golden does not depend on a sorting of keys.
  json::OrderedJson list = json::OrderedJson::array();
  for (const Task& task : tasks)
    list.push_back({{"id", task.id}, {"title", task.title}, {"assignee", task.assignee}});
  return json::dump_json(list, 2) + "\n";
}

TEST(DiagramGoldens, TheTasksTheRenderersAreComparedWith) {
  const std::string small = tasks_json(small_store());
  const std::string awkward = tasks_json(awkward_store());
  EXPECT_EQ(small, diagram_golden("small-tasks.json", small));
  EXPECT_EQ(awkward, diagram_golden("awkward-tasks.json", awkward));
}

// Mermaid's entity codes show `"`, brackets, braces and `@` as themselves,
// so a title comes out as written; only control characters (a space) and
// format characters (left out) do not.
TEST(DiagramText, Cleaners) {
  // The quoted column differs from the mermaid one just where a single quote is doubled, as in
  // "o''brien", because kanban values stand between single quotes. A "#" must be encoded itself,
  // or "#12;" in a title would be read as an entity code; it becomes "#35;12;". In d2 a newline is
  // kept as an escape, and "${" gets a backslash so that it starts no substitution. The two bytes
  // \xc2\x9b are one control character and give one space.
  const struct {
    std::string_view text, mermaid, quoted, d2;
  } cases[] = {
      {"plain words", "plain words", "plain words", "\"plain words\""},
      {"a\nb@c{d}e", "a b#64;c#123;d#125;e", "a b#64;c#123;d#125;e", "\"a\\nb@c{d}e\""},
      {"Fix [x] \"now\"", "Fix #91;x#93; #34;now#34;", "Fix #91;x#93; #34;now#34;",
       "\"Fix [x] \\\"now\\\"\""},
      {"tab\tand\rcr", "tab\tand cr", "tab\tand cr", "\"tab\tand cr\""},
      {"bell\a esc\x1b[31m del\x7f c1\xc2\x9b", "bell  esc #91;31m del  c1 ",
       "bell  esc #91;31m del  c1 ", "\"bell  esc [31m del  c1 \""},
      {"std::optional<T> & __init__", "std::optional&lt;T&gt; &amp; \\_\\_init\\_\\_",
       "std::optional&lt;T&gt; &amp; \\_\\_init\\_\\_", "\"std::optional<T> & __init__\""},
      {"2*3*4 #12; C:\\tmp", "2\\*3\\*4 #35;12; C:\\\\tmp", "2\\*3\\*4 #35;12; C:\\\\tmp",
       "\"2*3*4 #12; C:\\\\tmp\""},
      {"${HOME} o'brien", "$#123;HOME#125; o'brien", "$#123;HOME#125; o''brien",
       "\"\\${HOME} o'brien\""},
      {"ask me@example.com", "ask me#64;example.com", "ask me#64;example.com",
       "\"ask me@example.com\""},
      // A right-to-left override, a left-to-right isolate and a zero-width
      // space: each would turn or hide the text after it.
      {"pay \u202etxt.exe \u2066ok\u2069 z\u200bw", "pay txt.exe ok zw", "pay txt.exe ok zw",
       "\"pay txt.exe ok zw\""},
      {"", "", "", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mermaid_label(c.text), c.mermaid) << c.text;
    EXPECT_EQ(mermaid_quoted_value(c.text), c.quoted) << c.text;
    EXPECT_EQ(d2_escape(c.text), c.d2) << c.text;
  }
}

TEST(TreeDiagrams, SmallStoreMatchesTheGoldenTexts) {
  const auto tasks = small_store();
  // The last argument says whether settled tasks are drawn. With false the done task 0002 is left
  // out; with true it appears.
  const std::string mindmap = mermaid_mindmap("r", tasks, false);
  const std::string mindmap_all = mermaid_mindmap("r", tasks, true);
  const std::string d2 = d2_tree("r", tasks, false);
  const std::string d2_all = d2_tree("r", tasks, true);
  EXPECT_EQ(mindmap, diagram_golden("tree.mmd", mindmap));
  EXPECT_EQ(mindmap_all, diagram_golden("tree-all.mmd", mindmap_all));
  EXPECT_EQ(d2, diagram_golden("tree.d2", d2));
  EXPECT_EQ(d2_all, diagram_golden("tree-all.d2", d2_all));
}

// Settled tasks are drawn here so that 0007, which is done and has asterisks in its title, reaches
// both renderers.
TEST(TreeDiagrams, AwkwardTitlesMatchTheGoldenTexts) {
  const auto tasks = awkward_store();
  const std::string mindmap = mermaid_mindmap("r", tasks, true);
  const std::string d2_all = d2_tree("r", tasks, true);
  EXPECT_EQ(mindmap, diagram_golden("awkward-tree.mmd", mindmap));
  EXPECT_EQ(d2_all, diagram_golden("awkward-tree-all.d2", d2_all));
}

TEST(TreeDiagrams, NoTasks) {
  EXPECT_EQ(mermaid_mindmap("r", {}, true), "mindmap\n  root((r))\n");
  // No root is shown, yet the grid still gets one column, not zero.
  EXPECT_EQ(d2_tree("r", {}, true), "direction: down\n"
                                    "title: \"r — tasks\" {\n  near: top-center\n  shape: text\n}\n"
                                    "grid-columns: 1\ngrid-gap: 24\n");
}

// The column count is the number of roots drawn, held between 1 and 4. Five open roots give 4. A
// done and a wontfix root count as none when settled tasks are hidden, which gives 1, and as two
// when all are shown.
TEST(TreeDiagrams, GridColumnsFollowTheShownRootsUpToFour) {
  const struct {
    std::vector<std::string> statuses;
    bool all;
    std::string grid;
  } cases[] = {
      {{"open", "open"}, false, "grid-columns: 2\n"},
      {{"open", "open", "open", "open", "open"}, false, "grid-columns: 4\n"},
      {{"done", "wontfix"}, false, "grid-columns: 1\n"},
      {{"done", "wontfix"}, true, "grid-columns: 2\n"},
  };
  for (const auto& c : cases) {
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      tasks.push_back(task(fmt::format("{:04}", i + 1), "t", c.statuses[i]));
    // The newline on both sides makes the match a whole line, so a count such as 40 cannot pass
    // for 4.
    EXPECT_NE(d2_tree("r", tasks, c.all).find("\n" + c.grid), std::string::npos) << c.grid;
  }
}

TEST(TreeDiagrams, ChildrenComeInQueueOrderAndUnknownParentsAreNotDrawn) {
  std::vector<Task> tasks = {task("0001", "root"), task("0002", "late", "open", "0001"),
                             task("0003", "urgent", "open", "0001"),
                             task("0004", "orphan", "open", "0099")};
  // Priority 1 puts 0003 ahead of 0002, although 0002 comes first in the list and has the lower
  // id.
  tasks[2].priority = 1;
  EXPECT_EQ(mermaid_mindmap("r", tasks, false), "mindmap\n  root((r))\n"
                                                "    t0001[\"0001 root (open)\"]\n"
                                                "      t0003[\"0003 urgent (open)\"]\n"
                                                "      t0002[\"0002 late (open)\"]\n");
  const std::string d2 = d2_tree("r", tasks, false);
  EXPECT_LT(d2.find("t0003:"), d2.find("t0002:"));
  EXPECT_EQ(d2.find("t0004"), std::string::npos);
}

// A hidden parent hides its subtree, and every edge that touches a task
// that is not drawn is left out.
TEST(TreeDiagrams, HiddenParentHidesItsSubtreeAndItsEdges) {
  const std::vector<Task> tasks = {
      task("0001", "settled", "done"), task("0002", "under it", "open", "0001"),
      task("0003", "waits", "open", "", {"0001", "0002", "0004"}), task("0004", "free")};
  const std::string d2 = d2_tree("r", tasks, false);
  EXPECT_EQ(d2.find("t0002"), std::string::npos);
  EXPECT_EQ(d2.find("t0001"), std::string::npos);
  // An arrow runs from the task waited for to the one that waits. The newline in front pins the
  // whole path, so the edge has to start at a root named t0004.
  EXPECT_NE(d2.find("\nt0004 -> t0003: after\n"), std::string::npos) << d2;
  EXPECT_EQ(d2.find("->"), d2.rfind("->")) << "one edge only:\n" << d2;
  const std::string all = d2_tree("r", tasks, true);
  // With everything drawn, 0003 gets one edge for each id in its after list, in that order, and
  // 0002 is named by its path through its parent.
  EXPECT_NE(all.find("t0001 -> t0003: after\nt0001.t0002 -> t0003: after\nt0004 -> t0003: after\n"),
            std::string::npos)
      << all;
  // The mindmap hides the same tasks.
  EXPECT_EQ(mermaid_mindmap("r", tasks, false),
            "mindmap\n  root((r))\n"
            "    t0003[\"0003 waits (open) after 0001,0002,0004\"]\n"
            "    t0004[\"0004 free (open)\"]\n");
  const std::string mindmap_all = mermaid_mindmap("r", tasks, true);
  EXPECT_NE(mindmap_all.find("    t0001[\"0001 settled (done)\"]\n"
                             "      t0002[\"0002 under it (open)\"]\n"),
            std::string::npos)
      << mindmap_all;
}

// A hand-edited chain deeper than any cap: every edge names both ends by
// their full paths, so d2 draws no shape that is not a task.
TEST(TreeDiagrams, DeepChainEdgesNameFullPaths) {
  std::vector<Task> tasks;
  std::string path;
  for (int i = 1; i <= 12; ++i) {
    const std::string id = fmt::format("{:04}", i);
    tasks.push_back(task(id, "step", "open", i == 1 ? "" : fmt::format("{:04}", i - 1)));
    // Builds the dotted path next to the chain: t0001, then t0001.t0002, and so on to twelve parts
    // ending in t0012.
    path += (i == 1 ? "t" : ".t") + id;
  }
  tasks.push_back(task("0013", "waits for the deepest", "open", "", {"0012"}));
  const std::string d2 = d2_tree("r", tasks, false);
  EXPECT_NE(d2.find("\n" + path + " -> t0013: after\n"), std::string::npos) << d2;
  // Two spaces per level below the root task: eleven levels down gives 22.
  EXPECT_NE(d2.find("\n" + std::string(22, ' ') + "t0012: "), std::string::npos);
  // The mindmap starts its first tasks at four spaces, below the root line, so the twelfth level
  // stands at 4 + 2 * 11 = 26.
  const std::string mindmap = mermaid_mindmap("r", tasks, false);
  EXPECT_NE(mindmap.find("\n" + std::string(26, ' ') + "t0012[\"0012 step (open)\"]\n"),
            std::string::npos)
      << mindmap;
}

// Lists the loader did not make may share ids and name each other as
// parents; the walk still ends and draws each task at most once.
TEST(TreeDiagrams, SharedIdsDoNotLoop) {
  // The twin names its own id as parent, so it is drawn under the first 0001 and must not be drawn
  // again under itself. Both entries appear, so a guard against loops cannot go by id alone. 0002
  // and 0003 are each other's parent, so no root leads to them and neither is drawn.
  const std::vector<Task> tasks = {task("0001", "first"), task("0001", "twin", "open", "0001"),
                                   task("0002", "cycle", "open", "0003"),
                                   task("0003", "cycle", "open", "0002")};
  EXPECT_EQ(mermaid_mindmap("r", tasks, false), "mindmap\n  root((r))\n"
                                                "    t0001[\"0001 first (open)\"]\n"
                                                "      t0001[\"0001 twin (open)\"]\n");
  const std::string d2 = d2_tree("r", tasks, false);
  EXPECT_EQ(d2.find("t0002"), std::string::npos);
  EXPECT_EQ(d2.find("->"), std::string::npos);
}

TEST(BoardDiagrams, SmallStoreMatchesTheGoldenTexts) {
  const auto tasks = small_store();
  // An empty reason map means that no open task is held. The 8 passed on below caps the cards of
  // the done column.
  const auto cells = board_cells(tasks, {});
  const std::string kanban = mermaid_kanban("r", cells, 8);
  const std::string d2 = d2_board("r", cells, 8);
  EXPECT_EQ(kanban, diagram_golden("board.mmd", kanban));
  EXPECT_EQ(d2, diagram_golden("board.d2", d2));
}

TEST(BoardDiagrams, AwkwardTitlesAndReasonsMatchTheGoldenTexts) {
  const auto tasks = awkward_store();
  const auto cells = board_cells(tasks, awkward_reasons);
  const std::string kanban = mermaid_kanban("r", cells, 8);
  const std::string d2 = d2_board("r", cells, 8);
  EXPECT_EQ(kanban, diagram_golden("awkward-board.mmd", kanban));
  EXPECT_EQ(d2, diagram_golden("awkward-board.d2", d2));
}

// The status alone picks the column unless it is open. An open task of "human" goes to human even
// with a reason; any other open task here goes to held if it has a reason and to ready if not. The
// cell keeps the reason whichever column wins.
TEST(BoardDiagrams, Columns) {
  const struct {
    const char* label;
    std::string status;
    std::string assignee;
    std::string reason;
    std::string column;
  } cases[] = {
      {"loop work", "open", "ovrin", "", "ready"},
      {"loop work, legacy name", "doing", "skav", "", "doing"},
      {"held loop work", "open", "ovrin", "waiting on 0003", "held"},
      {"a person's task", "open", "human", "", "human"},
      {"a person's task with a reason", "open", "human", "waiting on 0003", "human"},
      {"a doing task keeps its reason", "doing", "ovrin", "retried", "doing"},
      {"review", "review", "ovrin", "", "review"},
      {"paused", "paused", "ovrin", "", "paused"},
      {"blocked", "blocked", "human", "", "blocked"},
      {"done", "done", "ovrin", "", "done"},
      {"wontfix", "wontfix", "ovrin", "", "wontfix"},
  };
  for (const auto& c : cases) {
    std::vector<Task> tasks = {task("0007", "T", c.status)};
    tasks[0].assignee = c.assignee;
    std::map<std::string, std::string, std::less<>> reasons;
    // A row without a reason leaves its id out of the map, which is how board_cells learns that
    // nothing holds the task.
    if (!c.reason.empty()) reasons["0007"] = c.reason;
    const auto cells = board_cells(tasks, reasons);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].column, c.column) << c.label;
    EXPECT_EQ(cells[0].reason, c.reason) << c.label;
  }
}

TEST(BoardDiagrams, CardsShowReasonPriorityAndAssignee) {
  std::vector<Task> tasks = {task("0001", "a"), task("0002", "b"), task("0003", "c"),
                             task("0004", "d"), task("0005", "e"), task("0006", "f")};
  // 0 and 5 lie outside the range 1 to 4 and are shown as 'Low', the same as 3.
  const std::uint8_t priorities[] = {1, 2, 3, 4, 0, 5};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].status = TaskStatus::doing;
    tasks[i].priority = priorities[i];
  }
  tasks[5].assignee = "";
  const auto cells = board_cells(tasks, {{"0001", "waiting on 0003"}});
  EXPECT_EQ(mermaid_kanban("r", cells, 8),
            "---\ntitle: r\n---\nkanban\n"
            "  doing[Doing]\n"
            "    t0001[\"0001 a — waiting on 0003\"]@{ priority: 'Very High', assigned: 'ovrin' }\n"
            "    t0002[\"0002 b\"]@{ priority: 'High', assigned: 'ovrin' }\n"
            "    t0003[\"0003 c\"]@{ priority: 'Low', assigned: 'ovrin' }\n"
            "    t0004[\"0004 d\"]@{ priority: 'Very Low', assigned: 'ovrin' }\n"
            "    t0005[\"0005 e\"]@{ priority: 'Low', assigned: 'ovrin' }\n"
            "    t0006[\"0006 f\"]@{ priority: 'Low', assigned: '' }\n");
  // In d2 the reason goes on a second line of the label, through an escaped newline, where the
  // kanban card joins it with a dash.
  EXPECT_NE(d2_board("r", cells, 8).find("  t0001: \"0001 a\\nwaiting on 0003\"\n"),
            std::string::npos);
}

TEST(BoardDiagrams, DoneColumnKeepsTheMostRecentlyUpdated) {
  std::vector<Task> tasks;
  for (int i = 1; i <= 12; ++i) {
    tasks.push_back(task(fmt::format("{:04}", i), "done", "done"));
    // 0001..0006 updated on even days, 0007..0012 on odd ones: not list order.
    tasks.back().updated = fmt::format("2026-08-{:02}T00:00:00Z", i <= 6 ? 2 * i : 2 * (i - 6) - 1);
  }
  // 0012 moves from day 11 to day 12, the day of 0006. The newest three are then 0006 and 0012, in
  // list order, and 0005 from day 10.
  tasks[11].updated = tasks[5].updated; // a tie keeps list order
  const auto cells = board_cells(tasks, {});
  const std::string kanban = mermaid_kanban("r", cells, 3);
  EXPECT_EQ(kanban, "---\ntitle: r\n---\nkanban\n  done[Done]\n"
                    "    t0006[\"0006 done\"]@{ priority: 'Low', assigned: 'ovrin' }\n"
                    "    t0012[\"0012 done\"]@{ priority: 'Low', assigned: 'ovrin' }\n"
                    "    t0005[\"0005 done\"]@{ priority: 'Low', assigned: 'ovrin' }\n");
  // A cap of 0 removes the cards but not the column: the Done heading stays, and d2 still counts
  // it as one grid column.
  EXPECT_EQ(mermaid_kanban("r", cells, 0), "---\ntitle: r\n---\nkanban\n  done[Done]\n");
  const std::string d2 = d2_board("r", cells, 0);
  EXPECT_NE(d2.find("grid-columns: 1\ngrid-gap: 24\ndone: \"Done\" {\n"), std::string::npos) << d2;
  // All ids here run from 0001 to 0012, so "t00" would match any card.
  EXPECT_EQ(d2.find("t00"), std::string::npos);
}

// A wontfix task gets a cell, but neither renderer draws a column for it, so its board equals the
// one for an empty list. That differs from a done column capped at 0, which keeps its heading.
TEST(BoardDiagrams, NoTasksAndNoDrawnTasks) {
  const std::vector<Task> wontfix = {task("0001", "dropped", "wontfix")};
  for (const auto& tasks : {std::vector<Task>{}, wontfix}) {
    const auto cells = board_cells(tasks, {});
    EXPECT_EQ(mermaid_kanban("r", cells, 8), "---\ntitle: r\n---\nkanban\n");
    EXPECT_EQ(d2_board("r", cells, 8),
              "title: \"r — board\" {\n  near: top-center\n  shape: text\n}\n"
              "grid-columns: 1\ngrid-gap: 24\n");
  }
}

} // namespace
} // namespace ovrin::tasks
