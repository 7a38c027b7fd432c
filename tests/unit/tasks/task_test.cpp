/*
 * Tests how a new task is filled in and how its status and assignee decide what may happen to it.
 * new_task is checked for defaults, for tidying the title and for trimming the body, with the
 * clock pinned where times are compared. The predicates are driven by status words passed through
 * parse_task_status, so the tables also fix which words are statuses at all.
 */
#include "base/time.hpp"
#include "support/pinned_clock.hpp"
#include "tasks/task.hpp"

#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

// Pins the clock for one test.
using testing::PinnedClock;

TEST(NewTask, TakesTheDefaultsOfANewTaskAndTheCurrentSecond) {
  // The 750 milliseconds are dropped, not rounded: both times end in `:00Z`.
  PinnedClock clock("2026-08-24T19:00:00.750Z");
  const Task task = new_task("0007", "Fix the login", "");
  Task expected;
  expected.id = "0007";
  expected.title = "Fix the login";
  expected.created = "2026-08-24T19:00:00Z";
  expected.updated = "2026-08-24T19:00:00Z";
  // The whole comparison shows that new_task sets nothing beyond the four fields above. It cannot
  // notice a changed default, since both sides would change together, so the lines below pin the
  // defaults by value.
  EXPECT_EQ(task, expected);
  EXPECT_EQ(task.status, TaskStatus::open);
  EXPECT_EQ(task.kind.word(), "chore");
  EXPECT_EQ(task.priority, 3);
  EXPECT_EQ(task.effort.word(), "unknown");
  EXPECT_EQ(task.author, "human");
  EXPECT_EQ(task.assignee, "ovrin");
}

// White space is collapsed and trimmed first, then the title is cut to 120 characters and marked
// with an ellipsis. Characters are counted, not bytes: 130 two-byte letters keep 120 of them, 240
// bytes. The last row shows that no trimming follows the cut, because its 120th character is a
// space and stays before the ellipsis.
TEST(NewTask, CollapsesWhiteSpaceInTheTitleAndCutsItByCharacters) {
  const std::string e_acute = "\xc3\xa9";
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += s;
    return out;
  };
  const struct {
    const char* label;
    std::string title;
    std::string expected;
  } cases[] = {
      {"spaces around, a run of spaces and a tab inside", "  fix   the\tlogin  ", "fix the login"},
      {"no-break and ideographic spaces are white space",
       "a\xc2\xa0\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       "a b c"},
      {"line breaks too", "\nfirst\r\nsecond\n", "first second"},
      {"only white space", " \t ", ""},
      {"119 characters kept", repeat("x", 119), repeat("x", 119)},
      {"120 characters kept whole", repeat("x", 120), repeat("x", 120)},
      {"121 characters cut to 120 and marked", repeat("x", 121), repeat("x", 120) + "…"},
      {"130 multibyte characters cut to 120 characters", repeat(e_acute, 130),
       repeat(e_acute, 120) + "…"},
      {"a space right after the cut stays", repeat("x", 119) + " yz", repeat("x", 119) + " …"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(new_task("", c.title, "").title, c.expected) << c.label;
}

// A carriage return stops the trimming. In `\r\nX\r\n` the leading one shields the line feed
// behind it, so just the very last byte goes.
TEST(NewTask, StripsOnlyLineFeedsFromTheBodyEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"\n\nbody\n\n", "body"},       {"\r\nX\r\n", "\r\nX\r"},
      {"  indented\n", "  indented"}, {"\n\n", ""},
      {"a\n\nb", "a\n\nb"},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(new_task("", "t", body).body, expected) << body;
}

// A word that is not a status ("Done", "") never reaches these predicates: the
// loader refuses the file. It is checked here that such a word names nothing.
TEST(TaskPredicates, SettledAndClaimableStatuses) {
  for (const char* status : {"done", "wontfix"})
    EXPECT_TRUE(is_settled_status(parse_task_status(status).value())) << status;
  for (const char* status : {"open", "doing", "review", "blocked", "paused"})
    EXPECT_FALSE(is_settled_status(parse_task_status(status).value())) << status;
  for (const char* word : {"Done", ""})
    EXPECT_FALSE(parse_task_status(word)) << word;
  EXPECT_TRUE(is_claimable_status(TaskStatus::open));
  EXPECT_TRUE(is_claimable_status(TaskStatus::doing));
  EXPECT_FALSE(is_claimable_status(TaskStatus::review));
}

// In these rows a task in progress is loop work whatever its assignee, even an empty one. An open
// task needs the assignee `ovrin`, compared after trimming white space that includes the no-break
// space.
TEST(TaskPredicates, LoopWork) {
  const struct {
    const char* status;
    const char* assignee;
    bool expected;
  } cases[] = {
      {"doing", " Ovrin ", true}, {"doing", "SKAV", true},           {"doing", "", true},
      {"open", "ovrin", true},    {"open", "\xc2\xa0ovrin\t", true}, {"Open", "ovrin", false},
      {"open", "human", false},   {"open", "ci-bot", false},         {"review", "ovrin", false},
      {"paused", "ovrin", false},
  };
  for (const auto& c : cases) {
    // "Open" is no status at all, so no loaded task holds it.
    const std::optional<TaskStatus> status = parse_task_status(c.status);
    if (!status) {
      EXPECT_FALSE(c.expected) << c.status;
      continue;
    }
    Task task;
    task.status = *status;
    task.assignee = c.assignee;
    EXPECT_EQ(is_loop_work(task), c.expected) << c.status << " / " << c.assignee;
  }
}

// Paused and blocked tasks give a note with different endings, since one waits for an answer and
// the other for a person. The remaining statuses listed give no value rather than an empty text.
// The caller's word opens the note unchanged.
TEST(TaskPredicates, HoldNotes) {
  const struct {
    const char* word;
    const char* status;
    std::optional<std::string> expected;
  } cases[] = {
      {"child", "paused", "child 0012 is paused — needs a human answer"},
      {"dependency", "blocked", "dependency 0012 is blocked — needs a human"},
      {"child", "wontfix", std::nullopt},
      {"child", "done", std::nullopt},
      {"child", "open", std::nullopt},
      {"child", "Blocked", std::nullopt},
  };
  for (const auto& c : cases) {
    // "Blocked" is no status at all, so no loaded task holds it.
    const std::optional<TaskStatus> status = parse_task_status(c.status);
    if (!status) {
      EXPECT_FALSE(c.expected) << c.status;
      continue;
    }
    Task task;
    task.id = "0012";
    task.status = *status;
    EXPECT_EQ(hold_note(c.word, task), c.expected) << c.word << " / " << c.status;
  }
}

} // namespace
} // namespace ovrin::tasks
