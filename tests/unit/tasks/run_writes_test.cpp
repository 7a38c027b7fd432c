/*
 * Tests the functions that change a stored task: setting a status, starting and ending a run,
 * closing landed work, releasing a held task and filing new ones. Most cases file a task in a
 * temporary home, call one function with an in-memory copy, then check both that copy and the file
 * read back, because callers go on using the copy. Times come from a pinned clock, so the updated
 * stamp can be compared exactly. The run tests also change the file between taking the copy and
 * writing it, as a person might during a run, and check which side each field comes from.
 */
#include "base/error.hpp"
#include "base/time.hpp"
#include "support/error_of.hpp"
#include "support/filed_task.hpp"
#include "support/known_secrets.hpp"
#include "support/pinned_clock.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "tasks/planning.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::tasks {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::RunRecordBuilder;
using testing::TempDir;
using testing::write_text;

// Pins the clock for one test.
using testing::pinned_at;
using testing::PinnedClock;

// What the clock must print when pinned to pinned_at. The two belong together, so a change to one
// needs the same change to the other.
constexpr std::string_view pinned_stamp = "2026-08-24T19:00:00Z";

using testing::error_of;

using testing::file_new;
using testing::load_only_task;

TEST(SetTaskStatus, SetsAKnownStatusAndANoteWhenOneIsGiven) {
  TempDir home;
  Task task = file_new(home.path(), "Task");
  // Set in memory only and not saved before the call. Finding it in the file afterwards shows that
  // the note written is the one in the caller's copy.
  task.note = "the old note";
  PinnedClock clock("2026-09-01T08:00:00Z");

  // An empty note argument means that none was given, so the old note stays. It does not clear the
  // note.
  set_task_status(home.path(), "r", task, "done", "");
  EXPECT_EQ(task.status, TaskStatus::done);
  EXPECT_EQ(task.note, "the old note");
  EXPECT_EQ(task.updated, "2026-09-01T08:00:00Z");
  EXPECT_EQ(load_only_task(home.path()).note, "the old note");

  // A note that is given replaces the old one entirely.
  set_task_status(home.path(), "r", task, "blocked", "waits for a key");
  const Task saved = load_only_task(home.path());
  EXPECT_EQ(saved.status, TaskStatus::blocked);
  EXPECT_EQ(saved.note, "waits for a key");
}

TEST(SetTaskStatus, RefusesAnythingButTheSevenStatusesAndChangesNothing) {
  TempDir home;
  Task task = file_new(home.path(), "Task");
  const Task before = task;
  const std::string text_before = read_text(task.path);
  // Matching is exact: `Done` fails on its capital letter alone, and the empty word is an error,
  // not a request to keep the present status.
  for (const char* word : {"Done", "closed", ""}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(error_of([&] { set_task_status(home.path(), "r", task, word, "a note"); }),
              fmt::format("`{}` is not a status (open, doing, review, done, blocked, wontfix, "
                          "paused)",
                          word));
    // The word has to be checked before anything is touched. An early change to the copy would
    // show up here, and an early write, even of just a new updated stamp, in the comparison of the
    // file's bytes below.
    EXPECT_EQ(task, before);
    EXPECT_EQ(read_text(task.path), text_before);
  }
}

TEST(MarkTaskDoing, RecordsTheRunThatStarted) {
  TempDir home;
  Task task = file_new(home.path(), "Task");
  PinnedClock clock("2026-09-01T08:00:00Z");
  // Starting a run stores its id at once, so the file names the run while the work is still going
  // on.
  mark_task_doing(home.path(), "r", task, "20260901-080000-ab12");
  const Task saved = load_only_task(home.path());
  EXPECT_EQ(saved.status, TaskStatus::doing);
  EXPECT_EQ(saved.run, "20260901-080000-ab12");
  EXPECT_EQ(saved.updated, "2026-09-01T08:00:00Z");
}

TEST(ApplyRunOutcome, FollowsTheFirstMatchingRow) {
  // The rows stand in order of precedence. A misconfigured run comes first, even with a verdict of
  // blocked; then the exact verdicts blocked, wontfix and needs; then a run that did not pass;
  // then one that filed children. Only after these does a pass count: merged work or work with
  // nothing pushed is done, and work that was pushed but not merged goes to review. Several rows
  // set flags that a later row would act on, so swapping two checks in the code makes a case fail.
  const struct {
    const char* label;
    const char* record_status;
    const char* verdict;
    const char* final_status;
    bool children;
    bool merged;
    bool pushed;
    const char* status;
    const char* note; // "cut": the outcome's note, cut; "old": unchanged
    // Each case starts with 2 attempts, so 3 means that the run used one up and 2 that it did not.
    std::uint32_t attempts;
  } cases[] = {
      {"misconfigured: reopened, no attempt spent", "misconfigured", "blocked", "misconfigured",
       false, false, false, "open", "cut", 2},
      {"verdict blocked", "failed", "blocked", "failed", false, false, false, "blocked", "cut", 3},
      {"verdict wontfix", "passed", "wontfix", "passed", false, false, true, "wontfix", "cut", 3},
      {"verdict needs wins over a pass", "passed", "needs", "passed", false, true, true, "paused",
       "cut", 3},
      {"verdicts compare exactly", "failed", "Blocked", "failed", false, false, false, "open",
       "old", 3},
      {"did not pass", "exhausted", "", "exhausted", false, true, true, "open", "old", 3},
      {"passed but files children", "passed", "", "passed", true, true, true, "open", "old", 3},
      {"passed and merged", "passed", "", "passed", false, true, true, "done", "", 3},
      {"passed with nothing pushed", "passed", "", "passed", false, false, false, "done", "", 3},
      {"passed and pushed", "passed", "", "passed", false, false, true, "review", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    Task task = file_new(home.path(), "Task");
    task.status = TaskStatus::doing;
    task.attempts = 2;
    task.note = "old";
    // The record carries what is known of the run itself, while the outcome passed below adds how
    // it ended for the task. The status and pushed flag are set here, children and merged there.
    const workspace::RunRecord record = RunRecordBuilder::blank()
                                            .id("20260901-080000-ab12")
                                            .branch("ovrin/0001-task")
                                            .status(StoredRunStatus::from_word(c.record_status))
                                            .verdict(c.verdict)
                                            .pushed(c.pushed)
                                            .build();
    PinnedClock clock("2026-09-01T08:30:00Z");

    // The note has a line break and repeated spaces on purpose: each stretch of white space must
    // shrink to one space, which keeps a model's text on a single line.
    apply_run_outcome(home.path(), "r", task, record,
                      {.final_status = *parse_run_status(c.final_status),
                       .note = "the model's\n  own   words",
                       .children = c.children,
                       .merged = c.merged});

    // Made a std::string for the comparison because c.note is a plain pointer, and == on two
    // pointers would compare addresses instead of text.
    const std::string note = std::string(c.note) == "cut" ? "the model's own words" : c.note;
    EXPECT_EQ(name_of(task.status), c.status);
    EXPECT_EQ(task.note, note);
    EXPECT_EQ(task.attempts, c.attempts);
    // Run and branch are taken from the record whichever row matched, also when the task is
    // reopened or no attempt is counted.
    EXPECT_EQ(task.run, record.id);
    EXPECT_EQ(task.branch, record.branch);
    EXPECT_EQ(task.updated, "2026-09-01T08:30:00Z");
    // Comparing the whole text also covers the fields not checked one by one above, so the copy
    // and the file cannot drift apart unnoticed.
    EXPECT_EQ(task_file_text(load_only_task(home.path())), task_file_text(task));
  }
}

// By the table above, a pass with nothing pushed closes the task. The unpublished flag overrides
// that: the task goes back to open and takes the outcome's note, where an ordinary pass would
// leave the note empty.
TEST(ApplyRunOutcome, PassedWorkThatReachedNoRepositoryKeepsTheTaskOpenWithTheNote) {
  TempDir home;
  Task task = file_new(home.path(), "Task");
  task.status = TaskStatus::doing;
  const workspace::RunRecord record =
      RunRecordBuilder::blank().status(RunStatus::passed).pushed(false).build();
  apply_run_outcome(home.path(), "r", task, record,
                    {.final_status = RunStatus::passed,
                     .note = "not done: its commits reached no repository",
                     .unpublished = true});
  EXPECT_EQ(task.status, TaskStatus::open);
  EXPECT_EQ(task.note, "not done: its commits reached no repository");
  // The file has to say open as well, or the next reader would still find the task in doing.
  EXPECT_EQ(load_only_task(home.path()).status, TaskStatus::open);
}

TEST(ApplyRunOutcome, CutsALongNoteAt400Characters) {
  TempDir home;
  Task task = file_new(home.path(), "Task");
  const workspace::RunRecord record =
      RunRecordBuilder::blank().status(RunStatus::failed).verdict("blocked").build();
  // One character but two bytes in UTF-8, so a limit counted in bytes gives a different result
  // from one counted in characters.
  const std::string e_acute = "\xc3\xa9";
  std::string note;
  // 401 characters make 802 bytes, one character over the limit. A cut at 400 bytes would keep
  // only 200 of them.
  for (int i = 0; i < 401; ++i)
    note += e_acute;
  apply_run_outcome(home.path(), "r", task, record,
                    {.final_status = RunStatus::failed, .note = note});
  std::string expected;
  for (int i = 0; i < 400; ++i)
    expected += e_acute;
  // The ellipsis comes on top of the 400 characters kept, so a cut note is 401 characters long.
  EXPECT_EQ(task.note, expected + "…");
}

// The note quotes the model or the run's own failure, either of which may
// hold a secret value: masked, and masked before the cut, so a value that
// straddles it leaves none of its start.
TEST(ApplyRunOutcome, MasksASecretValueInTheNoteBeforeTheCut) {
  const std::string token = "ghp_note0123456789abcdef";
  const testing::KnownSecrets known({{"GH_TOKEN", token}});
  // The limit of 400 falls ten characters into the token. Cutting first would leave `ghp_note01`,
  // which no longer equals the known value and so would not be masked.
  const std::string straddling = std::string(390, 'a') + token;
  struct Case {
    std::string verdict;
    std::string note;
    std::string failure;
  };
  // Two ways into the note: the outcome's note, taken because the verdict is blocked, and the
  // failure text, taken when a run fails without a verdict. Both have to pass through the masking.
  const Case cases[] = {
      {"blocked", straddling, ""},
      {"", "", straddling},
  };
  for (const Case& c : cases) {
    TempDir home;
    Task task = file_new(home.path(), "Task");
    const workspace::RunRecord record =
        RunRecordBuilder::blank().status(RunStatus::failed).verdict(c.verdict).build();
    apply_run_outcome(home.path(), "r", task, record,
                      {.final_status = RunStatus::failed, .note = c.note, .failure = c.failure});
    // The 390 letters and the first ten characters of the mask, `[masked GH`, fill the 400. The
    // mask itself may be cut, since it holds only the name of the secret.
    EXPECT_EQ(task.note, std::string(390, 'a') + "[masked GH…");
    // The search is for the token's first characters, not the whole of it, so that a shortened
    // remainder in the file is found too.
    EXPECT_EQ(read_text(task.path).find("ghp_"), std::string::npos);
  }
}

// A person's edit, made while a run works on the task: every field changed,
// the ones the run owns included.
Task edited_by_a_person(const fs::path& home) {
  // Loaded from the file, so the edit keeps the real id and path, and a run's copy taken earlier
  // knows nothing of it.
  Task task = load_only_task(home);
  task.title = "Edited title";
  task.status = TaskStatus::wontfix;
  task.kind = TaskKind::bug;
  task.priority = 1;
  task.effort = TaskEffort::large;
  task.author = "someone";
  task.assignee = "human";
  task.created = "2026-01-01T00:00:00Z";
  task.updated = "2026-01-02T00:00:00Z";
  task.labels = {"urgent"};
  task.gate = "make check";
  task.model = "opus";
  task.attempts = 7;
  task.run = "a person's run";
  task.branch = "a person's branch";
  task.note = "a person's note";
  task.body = "An edited brief.";
  // The body has to reach the file along with the fields, because the test using this compares the
  // complete text, brief included.
  save_task_with_body(home, "r", task);
  return task;
}

// With no verdict, and an outcome without children or merge, this record puts a task in review.
// The tests below rely on that status to see that the run's write took place.
workspace::RunRecord passed_and_pushed() {
  return RunRecordBuilder::blank()
      .id("20260901-080000-ab12")
      .branch("ovrin/0001-task")
      .status(RunStatus::passed)
      .pushed(true)
      .build();
}

TEST(RunWrites, KeepEveryFieldARunDoesNotOwnAsAPersonEditedIt) {
  const struct {
    const char* label;
    // Makes the run's write with run_copy, which was taken before the person's edit and is out of
    // date by then.
    std::function<void(const fs::path& home, Task& run_copy)> write;
    // Sets the fields that the write owns on the person's version. Whatever is not set here, apart
    // from the updated stamp, must survive as the person left it.
    std::function<void(Task& expected)> run_fields;
  } cases[] = {
      {"a run starts",
       [](const fs::path& home, Task& run_copy) {
         mark_task_doing(home, "r", run_copy, "20260901-080000-ab12");
       },
       [](Task& expected) {
         expected.status = TaskStatus::doing;
         expected.run = "20260901-080000-ab12";
       }},
      {"a run ends",
       [](const fs::path& home, Task& run_copy) {
         run_copy.status = TaskStatus::doing;
         // The count goes on from the run's copy, not from the file: 2 becomes 3, although the
         // person wrote 7 there.
         run_copy.attempts = 2;
         run_copy.note = "the run's old note";
         apply_run_outcome(home, "r", run_copy, passed_and_pushed(),
                           {.final_status = RunStatus::passed, .note = "done"});
       },
       [](Task& expected) {
         expected.status = TaskStatus::review;
         expected.attempts = 3;
         expected.run = "20260901-080000-ab12";
         expected.branch = "ovrin/0001-task";
         // A plain pass clears the note. The person's note goes because the run owns that field,
         // and the outcome's `done` is not used without a verdict.
         expected.note = "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    // The order matters: the run's copy has to be taken before the edit, or it would already hold
    // the edited fields and the test would pass without any merging.
    Task run_copy = file_new(home.path(), "Task", "The brief.");
    Task expected = edited_by_a_person(home.path());
    PinnedClock clock("2026-09-01T08:30:00Z");

    c.write(home.path(), run_copy);

    c.run_fields(expected);
    expected.updated = "2026-09-01T08:30:00Z";
    // The title is now `Edited title`, yet the file keeps the name made from the old one. A write
    // does not rename the file after its title.
    EXPECT_EQ(read_text(home / "tasks/r/0001-task.md"), task_file_text(expected));
    // The run goes on with the task as it now is: its notice and children
    // see the person's title.
    EXPECT_EQ(task_file_text(run_copy), task_file_text(expected));
  }
}

TEST(RunWrites, FollowATaskFileAPersonRenamed) {
  TempDir home;
  Task run_copy = file_new(home.path(), "Task", "The brief.");
  const fs::path renamed = home / "tasks/r/0001-renamed-by-hand.md";
  // run_copy.path still gives the old name, so the write has to find the file by the task's id.
  fs::rename(home / "tasks/r/0001-task.md", renamed);

  apply_run_outcome(home.path(), "r", run_copy, passed_and_pushed(),
                    {.final_status = RunStatus::passed, .note = "done"});

  // Exactly one file: writing to the remembered path would have brought the old name back beside
  // the renamed one.
  EXPECT_EQ(names_in(home / "tasks/r"), (std::vector<std::string>{"0001-renamed-by-hand.md"}));
  // The copy takes over the new path, so that a later write with it goes to the same file.
  EXPECT_EQ(run_copy.path, renamed.string());
  const Task saved = load_only_task(home.path());
  EXPECT_EQ(saved.status, TaskStatus::review);
  EXPECT_EQ(trim_newlines(saved.body), "The brief.");
}

// Every file of the repository's task directory with its bytes.
std::vector<std::pair<std::string, std::string>> task_dir_state(const fs::path& home) {
  std::vector<std::pair<std::string, std::string>> state;
  for (const std::string& name : names_in(home / "tasks/r"))
    state.emplace_back(name, read_text(home / "tasks/r" / name));
  return state;
}

TEST(RunWrites, LeaveATaskFileThatIsGoneOrNoLongerParsesAsItIs) {
  const auto file = [](const fs::path& home) { return home / "tasks/r/0001-task.md"; };
  const struct {
    const char* label;
    // What happens to the file after the run took its copy and before it writes.
    std::function<void(const fs::path& home)> meanwhile;
    // Only the beginning of the message is compared, because in some cases the rest is worded by
    // the YAML reader or the decoder.
    std::function<std::string(const fs::path& home)> error_start;
  } cases[] = {
      {"deleted", [&](const fs::path& home) { fs::remove(file(home)); },
       [&](const fs::path& home) {
         return file(home).string() + " is gone — a deleted task is not filed again";
       }},
      {"broken front matter",
       [&](const fs::path& home) {
         write_text(file(home), "---\ntitle: [half an edit\n---\n\nThe brief.\n");
       },
       [&](const fs::path& home) {
         return file(home).string() + ": front matter is not valid YAML: ";
       }},
      {"not UTF-8",
       [&](const fs::path& home) {
         // The byte 0xE9 opens a three-byte sequence in UTF-8, but a plain `t` follows, so the
         // file cannot be decoded.
         write_text(file(home), "---\nid: '0001'\ntitle: Task\n---\n\nLatin-1 \xe9t\xe9\n");
       },
       [&](const fs::path& home) { return "reading " + file(home).string() + ": "; }},
      {"renamed twice over",
       [&](const fs::path& home) {
         // Copying first and then renaming leaves two files with the id 0001 and none under the
         // old name, so nothing tells which of them to follow.
         fs::copy_file(file(home), home / "tasks/r/0001-one.md");
         fs::rename(file(home), home / "tasks/r/0001-two.md");
       },
       [&](const fs::path& home) {
         return "task 0001 is in 2 files of " + (home / "tasks/r").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    Task run_copy = file_new(home.path(), "Task", "The brief.");
    c.meanwhile(home.path());
    // Names and bytes together, so the comparison after the failure also notices a task filed anew
    // or a leftover file, not just a changed one.
    const auto before = task_dir_state(home.path());

    const std::string error = error_of([&] {
      apply_run_outcome(home.path(), "r", run_copy, passed_and_pushed(),
                        {.final_status = RunStatus::passed, .note = "done"});
    });

    EXPECT_TRUE(error.starts_with(c.error_start(home.path()))) << error;
    EXPECT_EQ(task_dir_state(home.path()), before);
    // The caller still knows what the run made of the task, for its log.
    EXPECT_EQ(run_copy.status, TaskStatus::review);
  }
}

TEST(MarkLandedTasksDone, ClosesOnlyReviewTasksOfThatBranch) {
  TempDir home;
  const auto file = [&](const char* title, const char* status, const char* branch) {
    // No id is given: create_task hands out the next one and fills in the task's id and path. The
    // four tasks below therefore become 0001 to 0004 in the order they are filed.
    Task task = new_task("", title, "");
    task.status = parse_task_status(status).value();
    task.branch = branch;
    create_task(home.path(), "r", task);
    return task;
  };
  file("Landed", "review", "ovrin/landed");
  const Task other = file("Other branch", "review", "ovrin/other");
  const Task done = file("Done already", "done", "ovrin/landed");
  file("Also landed", "review", "ovrin/landed");

  // The answer lists the tasks closed by this call. 0003 is on the landed branch too but was done
  // before, so it is not reported.
  EXPECT_EQ(mark_landed_tasks_done(home.path(), "r", "ovrin/landed"),
            (std::vector<std::string>{"0001", "0004"}));
  const TaskList list = load_repo_tasks(home.path(), "r");
  std::vector<std::string> statuses;
  for (const Task& task : list.tasks)
    statuses.push_back(task.id + " " + std::string(name_of(task.status)));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"0001 done", "0002 review", "0003 done", "0004 done"}));
  // Tasks that are passed over must not be rewritten at all; even a new updated stamp would break
  // this equality.
  EXPECT_EQ(read_text(other.path), task_file_text(other));
  EXPECT_EQ(read_text(done.path), task_file_text(done));
}

TEST(MarkLandedTasksDone, AskWhetherTheBranchStillStandsAfterReadingTheTasks) {
  TempDir home;
  const auto review = [&](const char* title) {
    Task task = new_task("", title, "");
    task.status = TaskStatus::review;
    task.branch = "ovrin";
    create_task(home.path(), "r", task);
  };
  review("Landed");
  // The callback has the last word: when it answers false, nothing is closed and the list is
  // empty, although a task in review matches the branch.
  EXPECT_EQ(mark_landed_tasks_done(home.path(), "r", "ovrin", [] { return false; }),
            std::vector<std::string>{});
  EXPECT_EQ(load_repo_tasks(home.path(), "r").tasks.at(0).status, TaskStatus::review);
  // A task put in review while the question is asked came too late to have
  // landed: only what was read before is closed.
  EXPECT_EQ(mark_landed_tasks_done(home.path(), "r", "ovrin",
                                   [&] {
                                     // Files 0002 on the same branch from inside the callback.
                                     // Reading the tasks after the question instead of before it
                                     // would close this one as well.
                                     review("Published later");
                                     return true;
                                   }),
            std::vector<std::string>{"0001"});
  EXPECT_EQ(load_repo_tasks(home.path(), "r").tasks.at(1).status, TaskStatus::review);
}

TEST(TrustTask, UndoesAnIntakeHold) {
  // The label is added unless it is there in some letter case, so `Trusted` gets no second entry.
  // The note is cleared only when it begins with `intake:`; the same word further in leaves it
  // alone.
  const struct {
    const char* label;
    std::vector<std::string> labels;
    std::string note;
    std::vector<std::string> expected_labels;
    std::string expected_note;
  } cases[] = {
      {"adds the label and clears the intake note",
       {"backend"},
       "intake: needs a deploy",
       {"backend", "trusted"},
       ""},
      {"a label in another case counts", {"Trusted"}, "", {"Trusted"}, ""},
      {"a note that only mentions intake later stays",
       {},
       "see intake: later",
       {"trusted"},
       "see intake: later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    Task task = new_task("", "Held", "");
    task.assignee = "human";
    task.labels = c.labels;
    task.note = c.note;
    create_task(home.path(), "r", task);
    trust_task(home.path(), "r", task);
    const Task saved = load_only_task(home.path());
    EXPECT_EQ(saved.assignee, "ovrin");
    EXPECT_EQ(saved.labels, c.expected_labels);
    EXPECT_EQ(saved.note, c.expected_note);
  }
}

TEST(ResetTaskAttempts, StartsTheCountAgain) {
  TempDir home;
  Task task = file_new(home.path(), "Task");
  task.attempts = 4;
  // The count of 4 must be in the file before the reset, or reading 0 back would not show that
  // anything was written.
  save_task(home.path(), "r", task);
  reset_task_attempts(home.path(), "r", task);
  EXPECT_EQ(load_only_task(home.path()).attempts, 0u);
}

TEST(IsOpenProposal, IsAnUnclaimedTaskTheRunnerFiledForAPerson) {
  // Open and doing count, review and paused do not. The assignee is compared without regard to
  // case or surrounding spaces, so ` Human ` matches. The author may be a name other than ovrin,
  // but a task written by `human` is not a proposal.
  const struct {
    const char* status;
    const char* assignee;
    const char* author;
    bool expected;
  } cases[] = {
      {"open", "human", "ovrin", true},    {"doing", " Human ", "OVRIN", true},
      {"open", "human", "skav", true},     {"review", "human", "ovrin", false},
      {"open", "ovrin", "ovrin", false},   {"open", "human", "human", false},
      {"paused", "human", "ovrin", false},
  };
  for (const auto& c : cases) {
    Task task;
    task.status = parse_task_status(c.status).value();
    task.assignee = c.assignee;
    task.author = c.author;
    EXPECT_EQ(is_open_proposal(task), c.expected)
        << c.status << " " << c.assignee << " " << c.author;
  }
}

TEST(NowUtcSecondsZ, IsTheWholeSecondInUtc) {
  PinnedClock clock(pinned_at);
  EXPECT_EQ(time::now_utc_seconds_z(), pinned_stamp);
}

TEST(FileTask, NamesTheTaskWhenFilingFails) {
  TempDir home;
  workspace::Workspace workspace{home.path(), {}};
  Task task = new_task("", "First", "");
  EXPECT_EQ(file_task(workspace, "r", task), (home / "tasks/r/0001-first.md").string());

  Task refused = new_task("", "Second", "");
  // `../x` would lead out of the tasks directory and is refused. The prefix tells the caller which
  // task was lost, which the bare store error does not.
  EXPECT_EQ(error_of([&] { file_task(workspace, "../x", refused); }),
            "filing task 0001: `../x` is not a usable repository name");
}

TEST(Planning, TellsTheTasksASessionFiled) {
  TempDir home;
  Task first = file_new(home.path(), "First");
  set_task_status(home.path(), "r", first, "done", "");
  file_new(home.path(), "Second");
  // The snapshot holds ids of all tasks, done ones included. Without 0001 in it, the finished task
  // would later look newly filed.
  const std::set<std::string> before = load_task_ids(home.path(), "r");
  EXPECT_EQ(before, (std::set<std::string>{"0001", "0002"}));
  EXPECT_EQ(done_task_lines(home.path(), "r"), std::vector<std::string>{"0001 First"});
  EXPECT_EQ(work_list_lines(home.path(), "r"), std::vector<std::string>{"0002 Second"});

  file_new(home.path(), "Third");
  // An id that is given is kept, even though it leaves a gap after 0003.
  Task fourth = new_task("0009", "Fourth", "");
  create_task(home.path(), "r", fourth);
  fourth.priority = 1; // first in queue order, last by id
  save_task(home.path(), "r", fourth);
  std::vector<std::string> filed;
  for (const Task& task : drop_listed_tasks(before, load_repo_tasks(home.path(), "r").tasks))
    filed.push_back(task.id);
  // The result is in id order: 0009 comes last in spite of its priority of 1.
  EXPECT_EQ(filed, (std::vector<std::string>{"0003", "0009"}));
}

} // namespace
} // namespace ovrin::tasks
