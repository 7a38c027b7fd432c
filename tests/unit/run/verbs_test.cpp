/*
 * Pins how a leading verb, a work tag and marker lines are read out of free text. Three of the
 * five tests run a table of inputs beside their expected results and print the input on a
 * mismatch, so a new rule is usually one more row. The parsers are called separately, but the
 * marker lines carry tags of the same form as the tag table, so a change to the tag rules can move
 * rows in both.
 */
#include "base/text.hpp"
#include "run/verbs.hpp"

#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

using text::debug_quote;

// White space before the verb is skipped, and not just ASCII: the bytes \xe3\x80\x80 are the
// ideographic space U+3000. Letter case is ignored, but the colon must touch the verb, so "NEEDS:"
// counts with nothing after it while "NEEDS : spaced" does not.
TEST(FinalVerdict, OnlyTheVerbAtTheStartCounts) {
  const std::pair<std::string_view, Verdict> cases[] = {
      {"", Verdict::none},
      {"Done.", Verdict::none},
      {"  blocked: the API key is missing", Verdict::blocked},
      {"BLOCKED: x", Verdict::blocked},
      {"\n\t\xe3\x80\x80WontFix: not worth it", Verdict::wontfix},
      {"NEEDS:", Verdict::needs},
      {"needs: which one?", Verdict::needs},
      {"Done. BLOCKED: see above", Verdict::none},
      {"BLOCKED - no colon", Verdict::none},
      {"NEEDS : spaced", Verdict::none},
      {"SUBTASK: a", Verdict::none},
  };
  for (const auto& [text, verdict] : cases)
    EXPECT_EQ(final_verdict(text), verdict) << debug_quote(text);
  EXPECT_EQ(verdict_name(Verdict::blocked), "blocked");
  EXPECT_EQ(verdict_name(Verdict::wontfix), "wontfix");
  EXPECT_EQ(verdict_name(Verdict::needs), "needs");
  EXPECT_EQ(verdict_name(Verdict::none), "");
}

// Space around a part is trimmed. Kind and effort must then match in lower case, while the
// priority may start with p or P, a plus sign and leading zeros: "p0003" gives 3. Priorities 0 and
// 9 are refused. Twenty nines do not fit even a 64-bit integer and must be refused, not wrapped
// into range. "bug/p2 /huge" fails for its effort, not its space.
TEST(WorkTag, ThreeExactParts) {
  const std::pair<std::string_view, std::optional<WorkTag>> cases[] = {
      {"bug/p2/small", WorkTag{"bug", 2, "small"}},
      {" feature / P1 / large ", WorkTag{"feature", 1, "large"}},
      {"incident/p+4/unknown", WorkTag{"incident", 4, "unknown"}},
      {"docs/p02/medium", WorkTag{"docs", 2, "medium"}},
      {"test/p0003/small", WorkTag{"test", 3, "small"}},
      {"refactor/P+01/small", WorkTag{"refactor", 1, "small"}},
      {"bug/p9/small", std::nullopt},
      {"bug/p0/small", std::nullopt},
      {"bug/p/small", std::nullopt},
      {"bug/p+/small", std::nullopt},
      {"bug/p-1/small", std::nullopt},
      {"bug/2/small", std::nullopt},
      {"bug/p2 /huge", std::nullopt},
      {"Bug/p2/small", std::nullopt},
      {"bug/p2/Small", std::nullopt},
      {"task/p2/small", std::nullopt},
      {"bug/p2", std::nullopt},
      {"bug/p2/small/x", std::nullopt},
      {"bug/p99999999999999999999/small", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [tag, parsed] : cases)
    EXPECT_EQ(parse_work_tag(tag), parsed) << tag;
}

// The defaults are what a line without a usable tag parses to. MarkerLine is filled by position,
// and its order differs from the parameters here: effort and context come before priority.
MarkerLine line(std::string title, std::string kind = "chore", std::uint8_t priority = 3,
                std::string effort = "unknown", std::string context = "") {
  return MarkerLine{std::move(title), std::move(kind), std::move(effort), std::move(context),
                    priority};
}

// The separators have a rank that beats their position: " -- " first, then " — ", then " – ". So
// "Title — a -- b" splits at the dashes, giving the title "Title — a" and the context "b". A
// bracketed tag that does not parse is dropped and the defaults apply, whereas bare text that is
// no tag stays in the title.
TEST(MarkerLines, TagsTitlesAndContexts) {
  struct Case {
    std::string_view text;
    std::vector<MarkerLine> lines;
    // Rows that name no marker ask for NEXT lines, so the second row shows a SUBTASK line being
    // passed over and the third the reverse.
    Marker marker = Marker::next;
  };
  const Case cases[] = {
      {"SUBTASK: [feature/p1/large] Add the parser -- the grammar is in docs",
       {line("Add the parser", "feature", 1, "large", "the grammar is in docs")},
       Marker::subtask},
      {"subtask: [feature/p1/large] Add the parser", {}},
      {"NEXT: Add the parser", {}, Marker::subtask},
      {"NEXT: bug/p2/small: Fix the flaky test", {line("Fix the flaky test", "bug", 2, "small")}},
      {"NEXT: bug/p2/small Fix the flaky test", {line("bug/p2/small Fix the flaky test")}},
      {"NEXT: [bug/p9/small] Fix it", {line("Fix it")}},
      {"NEXT: [bug/p2/small Fix it", {line("[bug/p2/small Fix it")}},
      {"NEXT: [] Fix it", {line("Fix it")}},
      {"NEXT: Title -- a — b", {line("Title", "chore", 3, "unknown", "a — b")}},
      {"NEXT: Title — a -- b", {line("Title — a", "chore", 3, "unknown", "b")}},
      {"NEXT: Title – a — b", {line("Title – a", "chore", 3, "unknown", "b")}},
      {"NEXT: Title – a", {line("Title", "chore", 3, "unknown", "a")}},
      {"NEXT: Title--tight", {line("Title--tight")}},
      // The line is trimmed first, so a separator at its end is part of the title.
      {"NEXT: Title -- ", {line("Title --")}},
      // Bare tags: set off by a separator, with or without space before it.
      {"NEXT: docs/p3/medium — Write it", {line("Write it", "docs", 3, "medium")}},
      {"NEXT: docs/p3/medium–Write it", {line("Write it", "docs", 3, "medium")}},
      {"NEXT: docs/p3/medium - Write it -- why", {line("Write it", "docs", 3, "medium", "why")}},
      {"NEXT: docs/p3/medium:: - Write it", {line("- Write it", "docs", 3, "medium")}},
      {"NEXT: docs/p3/huge: Write it", {line("docs/p3/huge: Write it")}},
      {"NEXT: fix: the thing", {line("fix: the thing")}},
      {"NEXT: and/or: the thing", {line("and/or: the thing")}},
      {"NEXT: docs/p3/medium.Write", {line("docs/p3/medium.Write")}},
      // Case, indentation, carriage returns, white space inside the title.
      {"  next:   Tidy\tthe   logs  \r\nNext: Two\r\n", {line("Tidy the logs"), line("Two")}},
      // Not marker lines, or nothing to file.
      {"NEXT:", {}},
      {"NEXT:    ", {}},
      {"NEXT: [bug/p1/small]", {}},
      {"NEXT: -- only context", {line("-- only context")}},
      {"NEXT:  [bug/p1/small] -- only context", {line("-- only context", "bug", 1, "small")}},
      {"See NEXT: inline", {}},
      {"NEXTS: no", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_marker_lines(c.text, c.marker), c.lines) << debug_quote(c.text);
}

TEST(MarkerLines, AtMostFiveAndLongTitlesCut) {
  std::string text = "Splitting it.\n";
  for (int i = 1; i <= 7; ++i)
    text += "SUBTASK: Piece " + std::to_string(i) + "\n";
  const auto lines = parse_marker_lines(text, Marker::subtask);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.front().title, "Piece 1");
  EXPECT_EQ(lines.back().title, "Piece 5");
  // Skipped lines do not count towards the five.
  EXPECT_EQ(parse_marker_lines("NEXT:\nNEXT: [x]\nNEXT: a\nNEXT: b\nNEXT: c\nNEXT: d\nNEXT: e\n",
                               Marker::next)
                .size(),
            5u);

  // The context is split off before the title is cut, or the 130 letters would push " -- why" out
  // of reach. The ellipsis comes on top of the 120 characters kept, and a title of exactly 120
  // stays whole.
  const std::string long_title(130, 'x');
  const auto cut = parse_marker_lines("NEXT: " + long_title + " -- why", Marker::next);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].title, std::string(120, 'x') + "…");
  EXPECT_EQ(cut[0].context, "why");
  EXPECT_EQ(parse_marker_lines("NEXT: " + std::string(120, 'y'), Marker::next)[0].title,
            std::string(120, 'y'));
}

TEST(MarkerLines, InvalidBytesAreReplacedNotKept) {
  // Neither \xff nor \xfe can occur in valid UTF-8. Each becomes one U+FFFD (bytes ef bf bd), and
  // the separator between them still splits the line.
  const auto lines = parse_marker_lines("NEXT: A\xff title -- ctx \xfe", Marker::next);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].title, "A\xef\xbf\xbd title");
  EXPECT_EQ(lines[0].context, "ctx \xef\xbf\xbd");
}

} // namespace
} // namespace ovrin::run
