/*
 * Tests how subtasks and follow-up proposals found in a run's output become task files, and which
 * titles are skipped, promoted or refused. Most tests seed a scratch store, take a context over
 * it, run one filing function on marker text, then compare the returned ids, the exact log lines
 * and the tasks read back from disk. The context is a snapshot, so seeding has to come before it
 * is taken. The last test swaps the fixture's context for the one built over a real run directory.
 */
#include "base/error.hpp"
#include "run/filing.hpp"
#include "support/temp_dir.hpp"
#include "tasks/store.hpp"
#include "tasks/writing.hpp"
#include "workspace/run_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using tasks::Task;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view run_id = "00000000000000aa";

// A scratch store with a log that the test reads back, filing through the
// store's writer unless a title is listed as one that fails.
struct Store {
  TempDir home;
  std::vector<std::string> log;
  std::vector<std::string> failing_titles;

  FilingContext filing;

  // The context over the store as it is now, as a run reads it when its
  // filing begins.
  FilingContext& context() {
    // The context is a member, so the returned reference lives as long as the store. Its two
    // callbacks capture `this`, so the store must stay where it is while they are in use.
    FilingContext& c = filing;
    c.home = home.path();
    c.repo = "r";
    c.log = [this](std::string_view line) { log.emplace_back(line); };
    c.create = [this](const fs::path& h, std::string_view repo, Task& task) {
      // The title is checked before anything is written, so a refused task uses up no number: the
      // next one filed gets the id it would have had.
      for (const auto& title : failing_titles)
        if (task.title == title)
          throw Error("creating /x/0003-b.md (id race? re-run)", Error("File exists"));
      return tasks::create_task(h, repo, task);
    };
    // Read afresh on each call, so tasks seeded since the last call are seen. Tasks created while
    // a filing is under way are not added to it.
    c.tasks = tasks::load_repo_tasks(home.path(), "r").tasks;
    return c;
  }

  // Seeds a task straight through the store, past `failing_titles` and without a log line. The id
  // starts out empty and is filled in on creation, so the returned task can serve as the next
  // one's parent.
  Task file(std::string title, std::string parent = "", std::string status = "open") {
    Task task = tasks::new_task("", title, "");
    task.parent = std::move(parent);
    task.status = workspace::parse_task_status(status).value();
    tasks::create_task(home.path(), "r", task);
    return task;
  }

  Task load(std::string_view id) {
    const tasks::TaskList list = tasks::load_repo_tasks(home.path(), "r");
    // The message is evaluated only when the check fails, so `front()` is never called on an empty
    // list.
    EXPECT_TRUE(list.warnings.empty()) << list.warnings.front();
    for (const Task& task : list.tasks)
      if (task.id == id) return task;
    // Records the failure and hands back a blank task, so the caller's remaining checks still run
    // and report.
    ADD_FAILURE() << "no task " << id;
    return {};
  }
};

using Ids = std::vector<std::string>;
using Lines = std::vector<std::string>;

// A child that could not be filed must not become a link in the chain: with B refused, C waits on
// A's 0002.
TEST(FileSubtasks, EachChildWaitsOnTheLastOneReallyFiled) {
  Store store;
  const Task parent = store.file("Import the ledgers");
  store.failing_titles = {"B"};
  const auto lines = parse_marker_lines(
      "Too big.\nSUBTASK: [feature/p2/small] A -- read the header\nSUBTASK: B\nSUBTASK: C\n",
      Marker::subtask);
  const Ids filed = file_subtasks(store.context(), run_id, parent, lines);

  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(filed, (Ids{"0002", "0003"}));
  EXPECT_EQ(store.log,
            (Lines{"filed 0002 as a subtask of 0001: A",
                   "SUBTASK: `B` could not be filed (creating /x/0003-b.md (id race? "
                   "re-run): File exists)",
                   "filed 0003 as a subtask of 0001: C", "task 0001 now waits on its subtasks"}));
  const Task a = store.load("0002");
  EXPECT_EQ(a.title, "A");
  EXPECT_EQ(a.after, Ids{});
  EXPECT_EQ(a.parent, "0001");
  EXPECT_EQ(a.author, "ovrin");
  EXPECT_EQ(a.assignee, "ovrin");
  // The bracket `[feature/p2/small]` supplies kind, priority and effort in that order. C has no
  // bracket and gets chore, 3 and unknown below.
  EXPECT_EQ(a.kind.word(), "feature");
  EXPECT_EQ(a.priority, 2);
  EXPECT_EQ(a.effort.word(), "small");
  EXPECT_EQ(a.status, workspace::TaskStatus::open);
  EXPECT_EQ(tasks::trim_newlines(a.body),
            "## Context\n\nread the header\n\nSpawned as a subtask of task 0001 by run "
            "00000000000000aa.");
  const Task c = store.load("0003");
  EXPECT_EQ(c.title, "C");
  EXPECT_EQ(c.after, Ids{"0002"});
  EXPECT_EQ(c.kind.word(), "chore");
  EXPECT_EQ(c.priority, 3);
  EXPECT_EQ(c.effort.word(), "unknown");
  EXPECT_EQ(tasks::trim_newlines(c.body),
            "## Context\n\n(none given)\n\nSpawned as a subtask of task 0001 by run "
            "00000000000000aa.");
}

// Titles are matched without regard to case or punctuation, so `fix the PARSER` meets the open
// `Fix the parser!`. A match counts only among the same parent's children, which is why
// `Elsewhere` is filed.
TEST(FileSubtasks, OpenSiblingsAreSkippedDoneOnesAreNot) {
  Store store;
  const Task parent = store.file("Parent");
  store.file("Fix the parser!", parent.id, "open"); // 0002
  store.file("Write the docs", parent.id, "done");  // 0003
  store.file("Tidy up", parent.id, "wontfix");      // 0004: not done, so still open here
  store.file("Elsewhere", "", "open");              // 0005: not a sibling
  const auto lines = parse_marker_lines("SUBTASK: fix the PARSER\n"
                                        "SUBTASK: Write the docs\n"
                                        "SUBTASK: Tidy up\n"
                                        "SUBTASK: Elsewhere\n"
                                        "SUBTASK: Elsewhere\n",
                                        Marker::subtask);
  const Ids filed = file_subtasks(store.context(), run_id, parent, lines);
  // The set is not extended by this call: the repeated line is filed twice.
  EXPECT_EQ(filed, (Ids{"0006", "0007", "0008"}));
  EXPECT_EQ(store.log, (Lines{"SUBTASK: `fix the PARSER` already has an open sibling — skipped",
                              "filed 0006 as a subtask of 0001: Write the docs",
                              "SUBTASK: `Tidy up` already has an open sibling — skipped",
                              "filed 0007 as a subtask of 0001: Elsewhere",
                              "filed 0008 as a subtask of 0001: Elsewhere",
                              "task 0001 now waits on its subtasks"}));
  // The skipped `Tidy up` lies between these two lines in the text and leaves no gap in the chain:
  // 0007 waits on 0006.
  EXPECT_EQ(store.load("0007").after, Ids{"0006"});
  EXPECT_EQ(store.load("0008").after, Ids{"0007"});
}

TEST(FileSubtasks, NothingFiledSaysNothingMore) {
  Store store;
  const Task parent = store.file("Parent");
  store.failing_titles = {"A"};
  EXPECT_EQ(file_subtasks(store.context(), run_id, parent,
                          parse_marker_lines("SUBTASK: A", Marker::subtask)),
            Ids{});
  // The one line is B's kind of refusal, here for A. With no child filed, the line saying that the
  // parent now waits is absent.
  EXPECT_EQ(store.log.size(), 1u);
  EXPECT_EQ(file_subtasks(store.context(), run_id, parent, {}), Ids{});
  EXPECT_EQ(store.log.size(), 1u);
}

// 130 characters are cut to 120 and the ellipsis is added after them, so the stored title runs to
// 121 characters. Reading it back shows that the cut title survives the task file.
TEST(FileSubtasks, ALongTitleKeepsItsEllipsis) {
  Store store;
  const Task parent = store.file("Parent");
  const std::string title(130, 'x');
  const Ids filed = file_subtasks(store.context(), run_id, parent,
                                  parse_marker_lines("SUBTASK: " + title, Marker::subtask));
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(store.load(filed[0]).title, std::string(120, 'x') + "…");
}

// Depth counts the task itself: One is at 1, Two at 2, Three at 3. At depth 2 both lines are kept;
// at the cap both are dropped under a single log line.
TEST(KeptSubtaskLines, NoneAtTheDepthCap) {
  Store store;
  const Task one = store.file("One");
  const Task two = store.file("Two", one.id);
  const Task three = store.file("Three", two.id);
  const std::string text = "SUBTASK: a\nSUBTASK: b\n";
  EXPECT_EQ(kept_subtask_lines(store.context(), two, text).size(), 2u);
  EXPECT_TRUE(store.log.empty());
  EXPECT_TRUE(kept_subtask_lines(store.context(), three, text).empty());
  EXPECT_EQ(store.log, Lines{"SUBTASK: lines ignored — task 0003 is already at depth 3 (cap 3)"});
  store.log.clear();
  // At the cap, text without marker lines has nothing to ignore, so nothing is logged.
  EXPECT_TRUE(kept_subtask_lines(store.context(), three, "no lines").empty());
  EXPECT_TRUE(store.log.empty());
}

// An empty `task` stands for a run that worked on no task; the filed body then shows `-` in its
// place.
workspace::RunRecord record(std::string task = "0001") {
  workspace::RunRecord r;
  r.id = std::string(run_id);
  r.mode = workspace::RecordMode::task;
  r.task = std::move(task);
  return r;
}

// Promotion needs both a listed kind and an effort within the maximum: docs/small passes, while
// docs/large exceeds medium and goes to a person. The open 0001 blocks its repeat, but the done
// 0002 does not stop `Old idea` from being filed again.
TEST(FileNextProposals, PromotedByThePolicyOrLeftForAPerson) {
  Store store;
  store.file("Fix the flaky test", "", "open"); // 0001
  store.file("Old idea", "", "done");           // 0002
  write_text(
      store.home / "operator.toml",
      "[proposals]\nauto_promote_kinds = [\"docs\"]\nauto_promote_max_effort = \"medium\"\n");
  const std::string text = "Done.\n"
                           "NEXT: [docs/p2/small] Document the flags -- people ask\n"
                           "NEXT: [docs/p2/large] Rewrite the manual\n"
                           "NEXT: [bug/p1/small] fix the FLAKY test!\n"
                           "NEXT: Old idea\n";
  const Ids filed = file_next_proposals(store.context(), record(), text);
  EXPECT_EQ(filed, (Ids{"0003", "0004", "0005"}));
  EXPECT_EQ(store.log, (Lines{"filed 0003 from NEXT: Document the flags (auto-promoted)",
                              "filed 0004 from NEXT: Rewrite the manual",
                              "NEXT: `fix the FLAKY test!` already has an open task — skipped",
                              "filed 0005 from NEXT: Old idea"}));
  const Task promoted = store.load("0003");
  EXPECT_EQ(promoted.assignee, "ovrin");
  EXPECT_EQ(promoted.author, "ovrin");
  EXPECT_EQ(promoted.note, "auto-promoted by the [proposals] policy");
  EXPECT_EQ(promoted.kind.word(), "docs");
  EXPECT_EQ(promoted.priority, 2);
  // A proposal stands on its own: the run's task is named in the body and not set as the parent.
  EXPECT_EQ(promoted.parent, "");
  EXPECT_EQ(tasks::trim_newlines(promoted.body),
            "## Context\n\npeople ask\n\nProposed by run 00000000000000aa (mode task, task 0001).");
  const Task left = store.load("0004");
  EXPECT_EQ(left.assignee, "human");
  EXPECT_EQ(left.note, "");
  EXPECT_EQ(tasks::trim_newlines(left.body),
            "## Context\n\n(none given)\n\nProposed by run 00000000000000aa (mode "
            "task, task 0001).");
}

TEST(FileNextProposals, DefaultsWhenTheConfigurationIsMissingOrBroken) {
  // The empty string means that no file is written at all; the other text is a file with an
  // unknown key. Both must end the same way, with the proposal left to a person and no extra log
  // line. Each round has a new store, so the id is 0001 both times.
  for (const std::string config : {"", "[proposals]\nnonsense = 1\n"}) {
    Store store;
    if (!config.empty()) write_text(store.home / "operator.toml", config);
    workspace::RunRecord r = record("");
    r.mode = workspace::RecordMode::triage;
    // The kind, priority and effort may also come without brackets, ended by a colon; that prefix
    // is not part of the title.
    const Ids filed = file_next_proposals(store.context(), r, "NEXT: docs/p3/small: Document it\n");
    ASSERT_EQ(filed, Ids{"0001"}) << config;
    EXPECT_EQ(store.log, Lines{"filed 0001 from NEXT: Document it"});
    const Task task = store.load("0001");
    EXPECT_EQ(task.assignee, "human");
    EXPECT_EQ(tasks::trim_newlines(task.body),
              "## Context\n\n(none given)\n\nProposed by run 00000000000000aa (mode "
              "triage, task -).");
  }
}

// The refusal comes first, to show that it does not end the loop: `Two` is still filed, and as
// 0001.
TEST(FileNextProposals, AFailureIsLoggedAndTheRestFiled) {
  Store store;
  store.failing_titles = {"One"};
  const Ids filed = file_next_proposals(store.context(), record(), "NEXT: One\nNEXT: Two\n");
  EXPECT_EQ(filed, Ids{"0001"});
  EXPECT_EQ(store.log, (Lines{"NEXT: `One` could not be filed (creating /x/0003-b.md (id race? "
                              "re-run): File exists)",
                              "filed 0001 from NEXT: Two"}));
  store.log.clear();
  EXPECT_EQ(file_next_proposals(store.context(), record(), "no proposals"), Ids{});
  EXPECT_TRUE(store.log.empty());
}

TEST(FilingContext, LogsIntoTheRunLogAndFilesThroughTheStore) {
  TempDir home;
  const fs::path run_dir = home / "runs" / std::string(run_id);
  fs::create_directories(run_dir);
  const FilingContext context = filing_context(home.path(), "r", run_dir);
  const Ids filed = file_next_proposals(context, record(""), "NEXT: Look at it\n");
  EXPECT_EQ(filed, Ids{"0001"});
  EXPECT_TRUE(fs::exists(home / "tasks" / "r" / "0001-look-at-it.md"));
  const std::string log = workspace::read_run_log(run_dir);
  // The search starts at the closing bracket of whatever prefix the run log puts before each line,
  // so the test does not depend on the prefix itself.
  EXPECT_NE(log.find("] filed 0001 from NEXT: Look at it\n"), std::string::npos) << log;
}

} // namespace
} // namespace ovrin::run
