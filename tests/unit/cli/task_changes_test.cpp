/*
 * Checks how the flags of a task edit reach a task: `has_edit_flags` tells whether there is
 * anything to change, and `apply_edit_flags` checks the values and writes them into the task in
 * place, throwing on the first bad one.
 */
#include "cli/task_changes.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

namespace ovrin::cli {
namespace {

using task_command::Edit;

// The repository and id only say which task is meant, so they do not count as edits.
TEST(EditFlags, AnEmptyFlagIsNoFlag) {
  EXPECT_FALSE(has_edit_flags(Edit{.repo = "r", .id = "7"}));
  EXPECT_TRUE(has_edit_flags(Edit{.repo = "r", .id = "7", .model = "m"}));
}

TEST(EditFlags, PriorityIsOneToFourAndAnythingElseIsRefused) {
  const struct {
    std::string typed;
    int priority; // 0 when refused
  } cases[] = {
      {"2", 2}, {"+3", 3},  {"1", 1},   {"0004", 4},        {"0", 0}, {"5", 0},
      {"9", 0}, {"255", 0}, {"256", 0}, {"-1", 0},          {"x", 0}, {"+", 0},
      {"-", 0}, {" 2", 0},  {"2.0", 0}, {"99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    tasks::Task task;
    // A valid start value, so that a refusal can be seen to leave it alone.
    task.priority = 3;
    // An empty string means that nothing was thrown.
    const std::string error =
        testing::error_of([&] { apply_edit_flags(task, Edit{.priority = c.typed}); });
    if (c.priority == 0) {
      EXPECT_EQ(error, "priority must be a number 1-4 (1 highest … 4 lowest)");
      EXPECT_EQ(task.priority, 3);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(task.priority, c.priority);
    }
  }
}

// Surrounding blanks and tabs are dropped, but case counts: "  bug " is taken and "Bug" refused.
TEST(EditFlags, KindAndEffortAreTrimmedAndExact) {
  tasks::Task task;
  apply_edit_flags(task, Edit{.kind = "  bug ", .effort = "\tlarge"});
  EXPECT_EQ(task.kind.word(), "bug");
  EXPECT_EQ(task.effort.word(), "large");
  EXPECT_EQ(testing::error_of([&] { apply_edit_flags(task, Edit{.kind = "Bug"}); }),
            "kind must be one of: bug, feature, chore, refactor, docs, test, incident");
  EXPECT_EQ(testing::error_of([&] { apply_edit_flags(task, Edit{.effort = "huge"}); }),
            "effort must be one of: small, medium, large, unknown");
}

TEST(EditFlags, TextsAreSetAsGivenAndTheFirstBadFlagStopsTheRest) {
  tasks::Task task;
  apply_edit_flags(
      task,
      Edit{.title = "  two  spaces ", .assignee = "human", .gate = "make x", .model = "opus"});
  EXPECT_EQ(task.title, "  two  spaces ");
  EXPECT_EQ(task.assignee, "human");
  EXPECT_EQ(task.gate, "make x");
  EXPECT_EQ(task.model, "opus");

  // A refusal does not undo the flags applied before it, so after an error the task may be half
  // edited and should not be saved.
  tasks::Task stopped;
  EXPECT_NE(testing::error_of([&] {
              apply_edit_flags(stopped, Edit{.title = "t", .kind = "nope", .gate = "g"});
            }),
            "");
  EXPECT_EQ(stopped.title, "t") << "title comes before kind";
  EXPECT_EQ(stopped.gate, "") << "gate comes after kind";
}

} // namespace
} // namespace ovrin::cli
