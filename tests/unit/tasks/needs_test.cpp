/*
 * Checks how a question line is split into its text, its kind and its choices by
 * `parse_needs_question`, and which answers `needs_answer_options` then offers for the parsed
 * result.
 */
#include "tasks/needs.hpp"

#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

using Options = std::vector<std::string>;

TEST(ParseNeedsQuestion, ReadsTypedAndUntypedQuestions) {
  // The `NEEDS:` prefix is optional and case does not matter, but a tag counts only at the start
  // of the question. A choice needs two options that are not empty: `Postgres | SQLite | ` gives
  // two, while `[choice: only]` is no tag. An unknown, unclosed or too short tag stays in the text
  // and the kind falls back to Text, so nothing the asker wrote is lost.
  const struct {
    const char* line;
    NeedsQuestion expected;
  } cases[] = {
      {"NEEDS: [bool] Ship it?", {"Ship it?", NeedsKind::Bool, {}}},
      {"needs:[Yes/No]Ship it?", {"Ship it?", NeedsKind::Bool, {}}},
      {"  NEEDS:  [yesno]   Ship it?  ", {"Ship it?", NeedsKind::Bool, {}}},
      {"NEEDS: [ BOOL ] Ship it?", {"Ship it?", NeedsKind::Bool, {}}},
      {"NEEDS: [choice: Postgres | SQLite | ] Which store?",
       {"Which store?", NeedsKind::Choice, {"Postgres", "SQLite"}}},
      {"NEEDS: [One of: a|b] Pick", {"Pick", NeedsKind::Choice, {"a", "b"}}},
      {"NEEDS: [choice a|b] Pick", {"Pick", NeedsKind::Choice, {"a", "b"}}},
      {"NEEDS: [choice: only] Which?", {"[choice: only] Which?", NeedsKind::Text, {}}},
      {"NEEDS: [choice:] Which?", {"[choice:] Which?", NeedsKind::Text, {}}},
      {"NEEDS: [TEXT] Describe the outage", {"Describe the outage", NeedsKind::Text, {}}},
      {"[string] Describe the outage", {"Describe the outage", NeedsKind::Text, {}}},
      {"NEEDS: [bool Ship it?", {"[bool Ship it?", NeedsKind::Text, {}}},
      {"NEEDS: [maybe] Ship it?", {"[maybe] Ship it?", NeedsKind::Text, {}}},
      {"NEEDS: Which branch should I use?", {"Which branch should I use?", NeedsKind::Text, {}}},
      {"Which branch should I use?", {"Which branch should I use?", NeedsKind::Text, {}}},
      {"NEEDS: [bool]", {"", NeedsKind::Bool, {}}},
      {"NEEDS: a [bool] later", {"a [bool] later", NeedsKind::Text, {}}},
      {"", {"", NeedsKind::Text, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_needs_question(c.line), c.expected) << c.line;
  }
}

TEST(NeedsAnswerOptions, OffersWhatTheKindAllows) {
  // Choices keep the order in which they were written, `b|a|c` here; a text question offers none,
  // which leaves the answer free.
  EXPECT_EQ(needs_answer_options(parse_needs_question("NEEDS: [bool] Ship it?")),
            (Options{"yes", "no"}));
  EXPECT_EQ(needs_answer_options(parse_needs_question("NEEDS: [choice: b|a|c] Which?")),
            (Options{"b", "a", "c"}));
  EXPECT_EQ(needs_answer_options(parse_needs_question("NEEDS: [text] Why?")), Options{});
}

} // namespace
} // namespace ovrin::tasks
