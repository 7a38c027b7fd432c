/*
 * Checks the rules that decide which task comes next and what holds a task back. `task_less`
 * orders tasks by priority, created and id, and `wait_reason` uses the same order to choose which
 * open child to name. The parent links are followed by `task_depth` and `after_names_an_ancestor`,
 * both of which must end on cycles and missing parents. `TaskIndex` is checked on its own and as
 * the other way to call `wait_reason`, which must answer the same from a plain list.
 */
#include "tasks/queue_order.hpp"

#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

// The defaults give an open, undated root with priority 3, so a test spells out just the fields it
// is about.
Task make(std::string id, std::uint8_t priority = 3, std::string created = "",
          std::string status = "open", std::string parent = "",
          std::vector<std::string> after = {}) {
  Task task;
  task.id = std::move(id);
  task.priority = priority;
  task.created = std::move(created);
  task.status = parse_task_status(status).value();
  task.parent = std::move(parent);
  task.after = std::move(after);
  return task;
}

TEST(QueueOrder, Comparator) {
  // Several rows would turn round under another comparison. `10:00+02:00` is 08:00 UTC and so
  // earlier in time than `09:00Z`, but as text `09` comes first. As text `100` comes before `20`.
  // The byte 0xC3 must sort after `a`, which a signed char would put the other way round.
  const struct {
    const char* label;
    Task first, second; // `first` comes strictly before `second`
  } cases[] = {
      {"priority before created", make("0002", 1, "2026-03-01T00:00:00Z"),
       make("0001", 2, "2026-01-01T00:00:00Z")},
      {"a dated task before an undated one", make("0009", 3, "2026-01-01T00:00:00Z"),
       make("0001", 3, "")},
      {"undated counts as 9999", make("0009", 3, "9998"), make("0001", 3, "")},
      {"equal keys: the smaller id", make("0002", 3, "x"), make("0010", 3, "x")},
      {"ids compare as text", make("0100"), make("100")},
      {"ids compare as text, not numbers", make("100"), make("20")},
      {"priority 0 before 1", make("0002", 0), make("0001", 1)},
      {"priority 9 after 4", make("0001", 4), make("0002", 9)},
      {"created compares as text, not as time", make("0002", 3, "2026-01-01T09:00:00Z"),
       make("0001", 3, "2026-01-01T10:00:00+02:00")},
      {"bytes compare unsigned", make("0001", 3, "2026-a"), make("0001", 3, "2026-\xc3\xa9")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(task_less(c.first, c.second)) << c.label;
    // The reverse must be false as well; a comparator that said yes both ways would break sorting.
    EXPECT_FALSE(task_less(c.second, c.first)) << c.label;
  }
  const Task undated = make("0001");
  // An empty created is replaced by `9999` in the key, which puts undated tasks behind those with
  // an ordinary date.
  EXPECT_EQ(task_sort_key(undated), TaskSortKey(3, "9999", "0001"));
  // A task is never less than itself, as `std::sort` requires of its comparator.
  EXPECT_FALSE(task_less(undated, undated));
}

TEST(QueueOrder, Depth) {
  const std::vector<Task> tasks = {
      make("0001"),
      make("0002", 3, "", "open", "0001"),
      make("0003", 3, "", "open", "0002"),
      make("0004", 3, "", "open", "0099"),
      make("0005", 3, "", "open", "0005"),
      make("0006", 3, "", "open", "0007"),
      make("0007", 3, "", "open", "0006"),
      make("0008", 3, "", "open", "0002"),
      make("0008", 3, "", "open", ""), // the later duplicate wins
  };
  // The depth counts the tasks met on the way up, the start included. 0006 goes to 0007 and back,
  // so it stops at 2 without a root. 0004 has a missing parent and stops at 1. The second 0008 has
  // no parent and gives 1, where the first would give 3.
  const struct {
    const char* id;
    TaskDepth expected;
  } cases[] = {
      {"0001", {true, 1}},  {"0002", {true, 2}},  {"0003", {true, 3}}, {"0004", {false, 1}},
      {"0005", {false, 1}}, {"0006", {false, 2}}, {"0008", {true, 1}}, {"0404", {false, 1}},
  };
  for (const auto& c : cases) {
    const TaskDepth depth = task_depth(c.id, tasks);
    EXPECT_EQ(depth.reached_root, c.expected.reached_root) << c.id;
    EXPECT_EQ(depth.depth, c.expected.depth) << c.id;
  }
  // A chain of three already reaches the cap, so raising `hierarchy_cap` above 3 fails here.
  EXPECT_GE(task_depth("0003", tasks).depth, hierarchy_cap);
}

TEST(QueueOrder, AnAfterEdgeToAnAncestorCanNeverBeMet) {
  const std::vector<Task> tasks = {
      make("0001"), make("0002", 3, "", "open", "0001"), make("0003", 3, "", "open", "0002"),
      make("0004"), make("0006", 3, "", "open", "0007"), make("0007", 3, "", "open", "0006"),
  };
  // The message says `parent` when the id is the direct parent and `ancestor` further up: from
  // parent 0003 the walk passes 0002 and reaches 0001. The direct parent is checked even if no
  // such task exists, and in the cycle 0006 to 0007 the walk still finds 0007 and then ends.
  const struct {
    const char* label;
    std::string parent;
    std::vector<std::string> after;
    std::optional<std::string> expected;
  } cases[] = {
      {"the parent",
       "0001",
       {"0001"},
       "task 0001 is an ancestor of the new task — a subtask cannot wait for its own parent"},
      {"a grandparent",
       "0003",
       {"0004", "0001"},
       "task 0001 is an ancestor of the new task — a subtask cannot wait for its own ancestor"},
      {"a sibling is fine", "0001", {"0002"}, std::nullopt},
      {"an unrelated task is fine", "0003", {"0004"}, std::nullopt},
      {"a root has no ancestors", "", {"0001"}, std::nullopt},
      {"a parent chain that cycles ends",
       "0006",
       {"0007"},
       "task 0007 is an ancestor of the new task — a subtask cannot wait for its own ancestor"},
      {"a missing parent is still the parent",
       "0099",
       {"0099"},
       "task 0099 is an ancestor of the new task — a subtask cannot wait for its own parent"},
  };
  for (const auto& c : cases) {
    // The task has no id yet and is not in the list, so the walk can start only from its parent
    // field.
    Task task = make("", 3, "", "open", c.parent, c.after);
    EXPECT_EQ(after_names_an_ancestor(task, tasks), c.expected) << c.label;
  }
}

TEST(QueueOrder, WaitReasons) {
  // A missing dependency holds nothing, and neither does a child that is done or wontfix.
  // Dependencies are looked at before children. Among the children, 0005 with priority 2 is named
  // before 0004 with priority 3, although it comes later in the list. With a shared id the first
  // task counts, unlike in `task_depth`, where the later one does.
  const struct {
    const char* label;
    std::vector<Task> others;
    Task task;
    std::optional<std::string> expected;
  } cases[] = {
      {"a dependency in review",
       {make("0002", 3, "", "review")},
       make("0001", 3, "", "open", "", {"0002"}),
       "waiting on 0002"},
      {"a blocked dependency",
       {make("0002", 3, "", "blocked")},
       make("0001", 3, "", "open", "", {"0002"}),
       "dependency 0002 is blocked — needs a human"},
      {"a done dependency",
       {make("0002", 3, "", "done")},
       make("0001", 3, "", "open", "", {"0002"}),
       std::nullopt},
      {"a missing dependency", {}, make("0001", 3, "", "open", "", {"0002"}), std::nullopt},
      {"the first unsettled dependency",
       {make("0002", 3, "", "done"), make("0003", 3, "", "open")},
       make("0001", 3, "", "open", "", {"0002", "0003"}),
       "waiting on 0003"},
      {"the first child in queue order",
       {make("0004", 3, "", "open", "0001"), make("0005", 2, "", "open", "0001")},
       make("0001"),
       "waiting on subtask 0005"},
      {"a wontfix child holds nothing",
       {make("0004", 3, "", "open", "0001"), make("0005", 2, "", "wontfix", "0001")},
       make("0001"),
       "waiting on subtask 0004"},
      {"settled children",
       {make("0004", 3, "", "done", "0001"), make("0005", 2, "", "wontfix", "0001")},
       make("0001"),
       std::nullopt},
      {"a paused child",
       {make("0004", 3, "", "paused", "0001")},
       make("0001"),
       "child 0004 is paused — needs a human answer"},
      {"dependencies before children",
       {make("0002", 3, "", "open"), make("0004", 3, "", "open", "0001")},
       make("0001", 3, "", "open", "", {"0002"}),
       "waiting on 0002"},
      {"an empty id has no children", {make("0004", 3, "", "open", "")}, make(""), std::nullopt},
      {"the first task with a shared id",
       {make("0002", 3, "", "done"), make("0002", 3, "", "open")},
       make("0001", 3, "", "open", "", {"0002"}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Task> tasks = c.others;
    tasks.push_back(c.task);
    EXPECT_EQ(wait_reason(c.task, tasks), c.expected) << c.label;
    // Built after the last `push_back`, since the index hands out pointers to elements of this
    // vector and a reallocation would leave them dangling.
    const TaskIndex index(tasks);
    EXPECT_EQ(wait_reason(c.task, index), c.expected) << c.label;
  }
}

TEST(QueueOrder, IndexFindsFirstTasksAndChildrenInListOrder) {
  const std::vector<Task> tasks = {
      make("0001"),    make("0003", 3, "", "open", "0001"), make("0002", 3, "", "open", "0001"),
      make("0001", 1), make("0004", 3, "", "open", ""),
  };
  const TaskIndex index(tasks);
  EXPECT_EQ(index.find("0001"), &tasks[0]);
  EXPECT_EQ(index.find("0009"), nullptr);
  // Children keep the list order: 0003 stays before 0002, though the queue would put 0002 first.
  // Whoever needs queue order has to compare the children.
  EXPECT_EQ(index.children("0001"), (std::vector<const Task*>{&tasks[1], &tasks[2]}));
  EXPECT_TRUE(index.children("0002").empty());
  // Roots have an empty parent, but that does not make them children of the empty id.
  EXPECT_TRUE(index.children("").empty());
}

} // namespace
} // namespace ovrin::tasks
