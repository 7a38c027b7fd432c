/*
 * Checks that printing a workspace vocabulary value and parsing the word give the value back, and
 * that near misses parse to nothing. The loops run over the same tables the program uses, while
 * literal strings pin the spelling and order. StoredRunStatus is tested as a wrapper that keeps
 * the word beside an optional known value.
 */
#include "workspace/vocabulary.hpp"

#include <gtest/gtest.h>

namespace ovrin::workspace {
namespace {

// Every word reads back as the value that printed it, and the lists messages
// show are the words in their table order.
TEST(Vocabulary, EveryWordReadsBackAsItsValue) {
  for (const TaskStatus v : task_statuses)
    EXPECT_EQ(parse_task_status(name_of(v)), v) << name_of(v);
  for (const TaskKind v : task_kinds)
    EXPECT_EQ(parse_task_kind(name_of(v)), v) << name_of(v);
  for (const TaskEffort v : task_efforts)
    EXPECT_EQ(parse_task_effort(name_of(v)), v) << name_of(v);
  for (const RunStatus v : run_statuses)
    EXPECT_EQ(parse_run_status(name_of(v)), v) << name_of(v);
  // The verdicts are listed by hand rather than taken from a table, so a new enumerator is covered
  // here only once it is added to this list.
  for (const Verdict v : {Verdict::none, Verdict::blocked, Verdict::wontfix, Verdict::needs})
    EXPECT_EQ(parse_verdict(name_of(v)), v) << name_of(v);
  EXPECT_EQ(joined_task_statuses(), "open, doing, review, done, blocked, wontfix, paused");
  EXPECT_EQ(joined_task_kinds(), "bug, feature, chore, refactor, docs, test, incident");
  EXPECT_EQ(joined_task_efforts(), "small, medium, large, unknown");
}

TEST(Vocabulary, OtherWordsAreNoValue) {
  // Matching is exact: a capital, a plural or a leading space is enough to make the result
  // nullopt.
  EXPECT_EQ(parse_task_status("Done"), std::nullopt);
  EXPECT_EQ(parse_task_status(""), std::nullopt);
  EXPECT_EQ(parse_task_kind("bugs"), std::nullopt);
  EXPECT_EQ(parse_task_effort(" small"), std::nullopt);
  EXPECT_EQ(parse_run_status("Passed"), std::nullopt);
  EXPECT_EQ(parse_verdict("BLOCKED"), std::nullopt);
  EXPECT_EQ(parse_verdict(""), Verdict::none);
}

// A run status a later version wrote stays readable and keeps its word.
TEST(Vocabulary, AStoredRunStatusKeepsAWordItDoesNotKnow) {
  const StoredRunStatus known = StoredRunStatus::from_word("misconfigured");
  EXPECT_EQ(known.known(), RunStatus::misconfigured);
  EXPECT_TRUE(known == RunStatus::misconfigured);
  EXPECT_EQ(known.word(), "misconfigured");
  EXPECT_EQ(known, StoredRunStatus(RunStatus::misconfigured));

  const StoredRunStatus later = StoredRunStatus::from_word("paused-by-v9");
  EXPECT_EQ(later.known(), std::nullopt);
  EXPECT_EQ(later.word(), "paused-by-v9");
  // Comparing an unknown word with a RunStatus must give false, not fall back to some default
  // status.
  for (const RunStatus v : run_statuses)
    EXPECT_FALSE(later == v) << name_of(v);

  EXPECT_EQ(StoredRunStatus().word(), "");
  EXPECT_EQ(StoredRunStatus(), StoredRunStatus::from_word(""));
}

} // namespace
} // namespace ovrin::tasks
