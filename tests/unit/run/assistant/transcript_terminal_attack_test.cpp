// A prompt-injected assistant writes the transcript `ovrin transcript`
// shows on the person's terminal. Each character it could use to act on
// that terminal, or to break a one-line field into two, is put into each
// field of a turn at every offset around the edges of the blocks its text
// is read in and around the cut of a tool input's head: the rendering is
// the whole-document reading's, and no line of a tool call, a failed result
// or a turn's header holds such a character raw.

#include "base/text.hpp"
#include "run/assistant/transcript.hpp"
#include "transcript_tree_reference.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {
namespace {

// As written inside a JSON string: escapes, and raw UTF-8 (a C1 control,
// a bidi override, bytes that are not UTF-8) the reader takes as it is.
const std::vector<std::string>& hostile_in_json() {
  static const std::vector<std::string> pieces = {
      R"(\u001b[2J)", R"(\u009b)", R"(\u202e)",       R"(\ud83d\ude00)", R"(\n)",
      R"(\r\n)",      R"(\t)",     R"(\u007f)",       R"(\u200b)",       R"(\u2066)",
      R"(\ufeff)",    R"(\u0000)", R"(\u0085)",       R"(\\)",           R"(\")",
      R"(\/)",        "\x7f",      "\xc2\x9b",        "\xe2\x80\xae",    "\xef\xbb\xbf",
      "\xff",         "\xc3\xa9",  R"(\u0020\u0020)", R"(\u2028)",       R"(\u2029)",
      "\xe2\x80\xa8",
  };
  return pieces;
}

std::string assistant_call(std::string_view name, std::string_view input) {
  return fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use",)"
                     R"("id":"t","name":"{}","input":{}}}]}}}})",
                     name, input) +
         "\n";
}

std::string failed_result(std::string_view content) {
  return fmt::format(R"({{"type":"user","message":{{"content":[{{"type":"tool_result",)"
                     R"("tool_use_id":"t","is_error":true,"content":"{}"}}]}}}})",
                     content) +
         "\n";
}

std::string turn_end(std::string_view result, std::string_view cost) {
  return fmt::format(R"({{"type":"result","total_cost_usd":{},"result":"{}"}})", cost, result) +
         "\n";
}

// The first character in a line that must stay one line that a terminal
// would act on, or that breaks or spreads the line (a tab, a line or
// paragraph separator), or empty.
std::string unsafe_in_one_line_fields(std::string_view rendered) {
  for (const std::string_view line : text::split_lines(rendered)) {
    const bool one_line = line.starts_with("  \xe2\x8f\xba ") ||
                          line.starts_with("    \xe2\x9c\x97 ") ||
                          line.starts_with("\xe2\x94\x80\xe2\x94\x80 turn");
    if (!one_line) continue;
    if (!text::is_valid_utf8(line)) return "invalid UTF-8 in " + text::debug_quote(line);
    for (std::size_t i = 0; i < line.size();) {
      const text::Decoded d = text::decode_at(line, i);
      if (text::is_control(d.code_point) || d.code_point == '\t' || text::is_format(d.code_point) ||
          d.code_point == 0x2028 || d.code_point == 0x2029)
        return fmt::format("U+{:04X} in {}", static_cast<std::uint32_t>(d.code_point),
                           text::debug_quote(line));
      i += d.length;
    }
  }
  return {};
}

// Lines that follow a tool call's line must be another call's, a failed
// result's, the turn's result or the blank line that ends the turn: a line
// break let through would start one of the assistant's choosing.
bool calls_stay_one_line_each(std::string_view rendered) {
  const std::vector<std::string_view> lines = text::split_lines(rendered);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("  \xe2\x8f\xba ") && !lines[i].starts_with("    \xe2\x9c\x97 "))
      continue;
    const std::string_view next = lines[i + 1];
    if (!next.empty() && !next.starts_with("  \xe2\x8f\xba ") &&
        !next.starts_with("    \xe2\x9c\x97 ") && !next.starts_with("\xe2\x87\x92 "))
      return false;
  }
  return true;
}

TEST(TranscriptTerminalAttack, HostileCharactersInEveryFieldAtEveryOffsetStayEscaped) {
  for (const std::string& piece : hostile_in_json()) {
    for (std::size_t lead = 0; lead <= 130; lead += (lead < 36 || lead > 104) ? 1 : 7) {
      const std::string placed = std::string(lead, 'a') + piece + std::string(20, 'z');
      const std::string transcript =
          assistant_call(placed, fmt::format(R"({{"command":"{}"}})", placed)) +
          assistant_call("Bash", fmt::format(R"({{"{}":1,"a":["{}",{{"b":"{}"}}]}})", placed,
                                             placed, placed)) +
          failed_result(placed) + turn_end(placed, "0.00005") +
          assistant_call("Read", fmt::format(R"({{"z":"{}","a":"x"}})", placed)) +
          turn_end("", "-0");
      const std::string rendered = format_transcript(transcript);
      ASSERT_EQ(rendered, tree_reference::format_transcript(transcript)) << transcript;
      ASSERT_EQ(unsafe_in_one_line_fields(rendered), "") << transcript;
      ASSERT_TRUE(calls_stay_one_line_each(rendered)) << rendered;
    }
  }
}

// Costs, written from their digits when they are short decimals, show as
// the double they read as with four decimals, whatever their form.
TEST(TranscriptTerminalAttack, OddCostsShowAsTheDoubleTheyReadAs) {
  for (const std::string_view cost :
       {"-0", "-0.0", "0", "1e2", "1E-2", "0.00005", "0.00004999", "0.99995", "12345678901.1234",
        "123456789012", "99999999999.99995", "-12.5", "1e308", "-1e-400", "18446744073709551616",
        "-9223372036854775809"}) {
    const std::string transcript = turn_end("done", cost);
    const std::string rendered = format_transcript(transcript);
    EXPECT_EQ(rendered, tree_reference::format_transcript(transcript)) << cost;
    EXPECT_EQ(unsafe_in_one_line_fields(rendered), "") << cost;
  }
}

} // namespace
} // namespace ovrin::run
