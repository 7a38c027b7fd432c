/*
 * Feeds task files built in memory to `load_tasks` and checks the two halves of the result
 * together: the tasks that remain, in queue order, and the warnings, in path order. Small tables
 * cover one repair at a time, with `shape` turning each loaded task into a short string that a
 * failure can print. A shuffle test then shows that the result depends on the set of entries and
 * not on their order. Two stores of 10,000 tasks check that long chains and cycles still load,
 * using `TaskIndex` and `task_depth` to look at the links that remain.
 */
#include "tasks/loading.hpp"
#include "tasks/queue_order.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>

namespace ovrin::tasks {
namespace {

// A task file with the given extra front-matter lines.
std::string front(const std::string& lines) {
  // The closing `---` follows `lines` directly, so each extra line must bring its own newline. An
  // empty string gives a valid task with a title and no more.
  return "---\ntitle: t\n" + lines + "---\n\nbody\n";
}

TaskEntry entry(std::string path, std::string text) {
  return {std::move(path), std::move(text)};
}

// Every task of a list as "id" plus "^parent" and ">after,after" when set.
std::vector<std::string> shape(const TaskList& list) {
  std::vector<std::string> out;
  for (const Task& t : list.tasks) {
    std::string s = t.id;
    if (!t.parent.empty()) s += "^" + t.parent;
    if (!t.after.empty()) {
      s += ">";
      // The comma goes before each id but the first: task 0003 with the after ids 0002 and 0001
      // becomes `0003>0002,0001`.
      for (std::size_t i = 0; i < t.after.size(); ++i)
        s += (i ? "," : "") + t.after[i];
    }
    out.push_back(s);
  }
  return out;
}

// One row of the table. `shape` and `warnings` are compared as whole vectors, so their order
// counts as much as their content.
struct LoadCase {
  const char* label;
  std::vector<TaskEntry> entries;
  std::vector<std::string> shape;
  std::vector<std::string> warnings;
};

// A bad link or a bad file costs a warning and never the whole load. A task with a bad link stays
// and loses the link, while a file that cannot be parsed is left out and its neighbours still
// load.
TEST(LoadTasks, RepairsAndWarns) {
  // The warning names the parent the task itself gives, not the whole cycle: 0001 with parent 0002
  // reports 0002, and 0002 reports 0001.
  const std::string cycle_warning =
      "r/0001-a.md: parent chain cycles through 0002 — treated as a root";
  // READMEs and files without `.md` are passed over silently; other bad names warn. An undated
  // duplicate wins over a dated one, although an undated task queues behind a dated one. Dropping
  // a bad `after` id also removes repeats: `0002, 0002, 0009, 0001` and an empty id on task 0001
  // end as a single 0002 with one warning, while task 0003 has nothing to drop and keeps its 0002
  // twice. A cycle member loses its harmless edges too: 0001 waits for 0002 and 0004, and both go.
  // A task that merely points into the cycle keeps its edge.
  const LoadCase cases[] = {
      {"no entries", {}, {}, {}},
      {"names that are not tasks",
       {entry("r/notes.txt", "x"), entry("r/README.md", "x"), entry("r/readme.md", "x"),
        entry("r/README-2.md", "x"), entry("r/0001.md", front("")), entry("r/1-x.md", front("")),
        entry("r/0001_x.md", front("")), entry("r/0001-x.md", "no front matter\n")},
       {},
       {"r/0001-x.md: no YAML front matter (a `---` block on line 1)",
        "r/0001.md: file name must be `NNNN-slug.md`",
        "r/0001_x.md: file name must be `NNNN-slug.md`",
        "r/1-x.md: file name must be `NNNN-slug.md`"}},
      {"a duplicate id: the earlier created stays",
       {entry("r/0003-a.md", front("created: 2026-01-02T00:00:00Z\n")),
        entry("r/0003-b.md", front("created: 2026-01-01T00:00:00Z\n"))},
       {"0003"},
       {"r/0003-a.md: duplicate id `0003` (also at r/0003-b.md); keeping the earlier one"}},
      {"a duplicate id with equal created: the smaller path stays",
       {entry("r/0003-b.md", front("created: x\n")), entry("r/0003-a.md", front("created: x\n"))},
       {"0003"},
       {"r/0003-b.md: duplicate id `0003` (also at r/0003-a.md); keeping the earlier one"}},
      {"a duplicate id without created wins over a dated one",
       {entry("r/0003-a.md", front("created: 2026-01-01T00:00:00Z\n")),
        entry("r/0003-b.md", front(""))},
       {"0003"},
       {"r/0003-a.md: duplicate id `0003` (also at r/0003-b.md); keeping the earlier one"}},
      {"a missing parent",
       {entry("r/0001-a.md", front("parent: '0099'\n"))},
       {"0001"},
       {"r/0001-a.md: parent 0099 does not exist — treated as a root"}},
      {"mutual parents become roots; a task below them keeps its parent",
       {entry("r/0001-a.md", front("parent: '0002'\n")),
        entry("r/0002-b.md", front("parent: '0001'\n")),
        entry("r/0003-c.md", front("parent: '0001'\n"))},
       {"0001", "0002", "0003^0001"},
       {cycle_warning, "r/0002-b.md: parent chain cycles through 0001 — treated as a root"}},
      {"its own parent",
       {entry("r/0001-a.md", front("parent: '0001'\n"))},
       {"0001"},
       {"r/0001-a.md: parent chain cycles through 0001 — treated as a root"}},
      {"after ids that name nothing or the task itself",
       {entry("r/0001-a.md", front("after: ['0002', '0002', '0009', '0001', '']\n")),
        entry("r/0002-b.md", front("")),
        entry("r/0003-c.md", front("after: ['0002', '0001', '0002']\n"))},
       {"0001>0002", "0002", "0003>0002,0001,0002"},
       {"r/0001-a.md: an `after` id does not exist (or names the task itself) — edge dropped"}},
      {"an after cycle drops all the edges of its members",
       {entry("r/0001-a.md", front("after: ['0002', '0004']\n")),
        entry("r/0002-b.md", front("after: ['0001']\n")),
        entry("r/0003-c.md", front("after: ['0001']\n")), entry("r/0004-d.md", front(""))},
       {"0001", "0002", "0003>0001", "0004"},
       {"r/0001-a.md: `after` edges cycle through 0002, 0004 — edges dropped",
        "r/0002-b.md: `after` edges cycle through 0001 — edges dropped"}},
      {"a longer after cycle and a task that runs into it",
       {entry("r/0001-a.md", front("after: ['0002']\n")),
        entry("r/0002-b.md", front("after: ['0003']\n")),
        entry("r/0003-c.md", front("after: ['0001']\n")),
        entry("r/0004-d.md", front("after: ['0003']\n"))},
       {"0001", "0002", "0003", "0004>0003"},
       {"r/0001-a.md: `after` edges cycle through 0002 — edges dropped",
        "r/0002-b.md: `after` edges cycle through 0003 — edges dropped",
        "r/0003-c.md: `after` edges cycle through 0001 — edges dropped"}},
      {"parse failures and a bad status are warnings, the rest loads",
       {entry("r/0001-a.md", front("status: Done\n")), entry("r/0002-b.md", front("")),
        entry("r/0003-c.md", "---\ntitle: [\n---\n")},
       {"0002"},
       {"r/0001-a.md: status `Done` is not one of open, doing, review, done, blocked, wontfix, "
        "paused",
        "r/0003-c.md: front matter is not valid YAML: end of sequence flow not found at line 3 "
        "column 1"}},
      {"queue order",
       {entry("r/0001-a.md", front("priority: 4\n")),
        entry("r/0002-b.md", front("created: 2026-01-02T00:00:00Z\n")),
        entry("r/0003-c.md", front("created: 2026-01-01T00:00:00Z\n")),
        entry("r/0004-d.md", front("priority: 1\n"))},
       {"0004", "0003", "0002", "0001"},
       {}},
  };
  for (const auto& c : cases) {
    const TaskList list = load_tasks(c.entries);
    EXPECT_EQ(shape(list), c.shape) << c.label;
    // Warnings come sorted by path in byte order, not in the order of the entries: `0001-x.md`,
    // `0001.md`, `0001_x.md`, since `-` sorts before `.` and `.` before `_`.
    EXPECT_EQ(list.warnings, c.warnings) << c.label;
  }
}

TEST(LoadTasks, KeepsTheWholeTaskAndItsPath) {
  const TaskList list = load_tasks(
      {entry("tasks/r/0012-fix.md", "---\nid: '0099'\ntitle: Fix it\nkind: bug\n---\n\nB\n")});
  ASSERT_EQ(list.tasks.size(), 1u);
  const Task& task = list.tasks[0];
  // The id is taken from the file name; the `0099` in the front matter has no effect.
  EXPECT_EQ(task.id, "0012");
  EXPECT_EQ(task.title, "Fix it");
  EXPECT_EQ(task.kind.word(), "bug");
  // The body starts right after the closing `---` line, so the blank line below it stays as a
  // leading newline.
  EXPECT_EQ(task.body, "\nB\n");
  EXPECT_EQ(task.path, "tasks/r/0012-fix.md");
}

TEST(LoadTasks, TheOrderOfTheEntriesDoesNotMatter) {
  // The entries need many repairs at once: mutual parents (0001, 0002), an `after` cycle with an
  // unknown id (0003, 0004), a shared id (0005), a missing parent (0006), a file without front
  // matter and a name without an id. Repairs that depended on which entry came first would show up
  // here.
  const std::vector<TaskEntry> entries = {
      entry("r/0001-a.md", front("parent: '0002'\n")),
      entry("r/0002-b.md", front("parent: '0001'\npriority: 1\n")),
      entry("r/0003-c.md", front("created: 2026-01-01T00:00:00Z\nafter: ['0004']\n")),
      entry("r/0004-d.md", front("after: ['0003', '0009']\n")),
      entry("r/0005-e.md", front("parent: '0003'\nafter: ['0001']\n")),
      entry("r/0005-f.md", front("created: 2025-01-01T00:00:00Z\n")),
      entry("r/0006-g.md", front("parent: '0404'\n")),
      entry("r/0007-h.md", "not a task"),
      entry("r/notes.md", front("")),
  };
  const TaskList expected = load_tasks(entries);
  // Nine entries leave six tasks: one of the two 0005 files goes, and so do 0007 without front
  // matter and `notes.md`.
  ASSERT_EQ(expected.tasks.size(), 6u);
  // The fixed seed repeats the same shuffles on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(7);
  std::vector<TaskEntry> shuffled = entries;
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    const TaskList list = load_tasks(shuffled);
    // Whole tasks are compared, not just ids, so the choice between the two 0005 files must also
    // come out the same in each round.
    EXPECT_EQ(list.tasks, expected.tasks);
    EXPECT_EQ(list.warnings, expected.warnings);
  }
}

// A store whose every task leaves the loader's invariants to check: ids
// unique, parents present and ending at a root, `after` edges present.
void expect_consistent(const TaskList& list) {
  const TaskIndex index(list.tasks);
  for (const Task& task : list.tasks) {
    // `find` gives the first task with an id, so comparing addresses exposes a duplicate: the
    // second holder of an id would get a pointer to the first one and not to itself.
    EXPECT_EQ(index.find(task.id), &task) << "duplicate id " << task.id;
    if (!task.parent.empty()) {
      EXPECT_NE(index.find(task.parent), nullptr) << task.id;
    }
    for (const std::string& id : task.after) {
      EXPECT_NE(index.find(id), nullptr) << task.id;
      EXPECT_NE(id, task.id);
    }
  }
}

// Four-digit ids cap a store at 10,000 tasks; a full store chained into one
// `after` cycle, and one whose parents form a single chain 10,000 deep, must
// load without recursion and without a search from every task.
std::string id_of(int i) {
  // Pads with zeros to the four digits a task file name needs: 7 becomes `0007`.
  return fmt::format("{:04}", i);
}

TEST(LoadTasks, AFullStoreChainedIntoOneAfterCycleLoads) {
  constexpr int n = 10000;
  std::vector<TaskEntry> entries;
  entries.reserve(n);
  // Task i waits for task i + 1, and the remainder closes the ring: 9999 waits for 0000.
  for (int i = 0; i < n; ++i)
    entries.push_back(entry(fmt::format("r/{}-t.md", id_of(i)),
                            front(fmt::format("after: ['{}']\n", id_of((i + 1) % n)))));
  const TaskList list = load_tasks(std::move(entries));
  ASSERT_EQ(list.tasks.size(), static_cast<std::size_t>(n));
  // Each member of the cycle gets a warning of its own, so there are as many warnings as tasks.
  ASSERT_EQ(list.warnings.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(list.warnings[0], "r/0000-t.md: `after` edges cycle through 0001 — edges dropped");
  for (const Task& task : list.tasks)
    EXPECT_TRUE(task.after.empty()) << task.id;
}

TEST(LoadTasks, AFullStoreInOneParentChainLoads) {
  constexpr int n = 10000;
  std::vector<TaskEntry> entries;
  entries.reserve(n);
  entries.push_back(entry("r/0000-root.md", front("")));
  // Starts at 1 because 0000 is the root; each later task names the one before it as its parent.
  for (int i = 1; i < n; ++i)
    entries.push_back(entry(fmt::format("r/{}-t.md", id_of(i)),
                            front(fmt::format("parent: '{}'\n", id_of(i - 1)))));
  // Passed without a move, because the entries are changed and loaded a second time below.
  const TaskList list = load_tasks(entries);
  ASSERT_EQ(list.tasks.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(list.warnings.empty());
  expect_consistent(list);
  // The depth counts the task itself, so the root has depth 1 and 9999 has depth 10,000.
  EXPECT_EQ(task_depth("9999", list.tasks).depth, static_cast<unsigned>(n));

  // Closed into a cycle, every task becomes a root.
  entries[0].text = front("parent: '9999'\n");
  const TaskList closed = load_tasks(entries);
  EXPECT_EQ(closed.warnings.size(), static_cast<std::size_t>(n));
  for (const Task& task : closed.tasks)
    EXPECT_TRUE(task.parent.empty()) << task.id;
}

} // namespace
} // namespace ovrin::tasks
