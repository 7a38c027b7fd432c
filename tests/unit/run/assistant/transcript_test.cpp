// Rendering a run's transcript: the golden account of a small run, each rule
// of the reading on its own, text from the assistant made safe for a
// terminal, and a transcript read in pieces as it is from disk.

#include "../run_golden.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "render_through_file.hpp"
#include "run/assistant/transcript.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ovrin::run {
namespace {

using testing::run_golden;

// One event line of each kind the renderer reads.
std::string says(const std::string& text) {
  // `text` goes in as raw JSON, so a caller passes the quotes too, as in R"("hi")"; that is also
  // what lets `says("7")` build a block whose text is a number. The closing line feed matters: a
  // last line without one is never read.
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":)" + text + "}]}}\n";
}
// `id` is quoted here, but `name` and `input` are raw JSON: a name brings its own quotes, and an
// input can be any JSON value.
std::string calls(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":)" + name + R"(,"input":)" + input + "}]}}\n";
}
// `fields` lands directly after the quoted id, so it must be empty or begin with a comma, as in
// `,"is_error":true`. Without the comma the line is not JSON and the test would see the cut notice
// instead of a result.
std::string answers(const std::string& id, const std::string& fields) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         "\"" + fields + "}]}}\n";
}
// Takes `fields` on the same terms as `answers`. With an empty string it gives
// `{"type":"result"}`, which closes the current turn with neither cost nor final text; many tests
// use it only to keep "unfinished" out of the header.
std::string result(const std::string& fields) {
  return R"({"type":"result")" + fields + "}\n";
}

TEST(Transcript, RendersTwoTurnsWithToolCallsAndACutLastLineAsTheGoldenText) {
  const std::string transcript = run_golden("transcript_two_turns.jsonl");
  EXPECT_EQ(format_transcript(transcript), run_golden("transcript_two_turns.txt"));
  // Read from disk in pieces, the account is the same.
  EXPECT_EQ(render_through_file(transcript, transcript_line_cap),
            run_golden("transcript_two_turns.txt"));
}

TEST(Transcript, FollowsEachRuleOfTheReading) {
  // Taken from the constant, so rewording the notice breaks no case here. It comes once, after the
  // blank line that ends the last turn.
  const std::string cut = std::string(transcript_cut_notice);
  // `rendered` is the whole expected output, not a part of it, so a case also fails on an extra
  // line, a missing blank line or a stray space. `what` states the rule and is printed when the
  // case fails.
  struct Case {
    const char* what;
    std::string transcript;
    std::string rendered;
  };
  // Each case is rendered afresh, so its turns number from 1. A turn groups its parts by speaker,
  // not by arrival: the person's "hi" and "there" arrive after "first" and "second" yet are shown
  // above them. Where one id names two calls, the first result goes to Second in the open turn,
  // the next falls back to First in the turn before, and a third finds no call and is dropped. A
  // call without name or input still prints both separating spaces, hence the spaces at the end of
  // its line.
  const Case cases[] = {
      {"an empty transcript", "", ""},
      {"white-space lines only", " \n\t\r\n\n", ""},
      {"cost with four decimals, the older member without the newer",
       result(R"(,"cost_usd":0.5,"result":"done")"), "── turn 1 · $0.5000\n⇒ done\n\n"},
      {"a cost that is not a number is no cost, even beside one that is",
       result(R"(,"total_cost_usd":"1","cost_usd":2)"), "── turn 1\n\n"},
      {"turns are numbered on, a blank final text is left out",
       result(R"(,"result":" \n")") + result(R"(,"total_cost_usd":0)"),
       "── turn 1\n\n── turn 2 · $0.0000\n\n"},
      {"a turn without its result is unfinished", result("") + says(R"("  still working  ")"),
       "── turn 1\n\n── turn 2 · unfinished\nstill working\n\n"},
      {"paragraphs of the assistant and the person, each trimmed, blank ones left out",
       says(R"("\n first ")") + says(R"(" \n ")") + says(R"("second\n")") +
           R"({"type":"user","message":{"content":[{"type":"text","text":" hi "},{"type":"text","text":"there"}]}})"
           "\n" +
           result(""),
       "── turn 1\n› hi\n\nthere\nfirst\n\nsecond\n\n"},
      {"input as compact JSON with sorted keys; a call without input or name",
       calls("a", R"("Grep")", R"({"z": [1, 2], "a": {"y": null, "b": "x"}})") +
           R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b"}]}})"
           "\n",
       "── turn 1 · unfinished\n  ⏺ Grep {\"a\":{\"b\":\"x\",\"y\":null},\"z\":[1,2]}\n  "
       "⏺ "
       " "
       "\n\n"},
      {"a result that did not fail is not shown, nor one that fails as a text",
       calls("a", R"("Read")", "{}") + answers("a", R"(,"content":"secret")") +
           calls("b", R"("Bash")", "{}") + answers("b", R"(,"is_error":"true","content":"x")"),
       "── turn 1 · unfinished\n  ⏺ Read {}\n  ⏺ Bash {}\n\n"},
      {"a failed result shows its first line, its white space collapsed",
       calls("a", R"("Bash")", "{}") +
           answers("a", R"(,"is_error":true,"content":"  exit\tstatus   1 \nmore")"),
       "── turn 1 · unfinished\n  ⏺ Bash {}\n    ✗ exit status 1\n\n"},
      {"content that is neither text nor blocks is shown as its JSON; null as nothing",
       calls("a", R"("A")", "{}") + calls("b", R"("B")", "{}") +
           answers("a", R"(,"is_error":true,"content":{"code":7})") +
           answers("b", R"(,"is_error":true,"content":null)"),
       "── turn 1 · unfinished\n  ⏺ A {}\n    ✗ {\"code\":7}\n  ⏺ B {}\n    ✗ \n\n"},
      {"a result answers the newest unanswered call with its id, then one of the turn before",
       calls("x", R"("First")", "{}") + result("") + calls("x", R"("Second")", "{}") +
           answers("x", R"(,"is_error":true,"content":"to second")") +
           answers("x", R"(,"is_error":true,"content":"to first")") +
           answers("x", R"(,"is_error":true,"content":"to nobody")"),
       "── turn 1\n  ⏺ First {}\n    ✗ to first\n\n"
       "── turn 2 · unfinished\n  ⏺ Second {}\n    ✗ to second\n\n"},
      {"two turns back is too far",
       calls("x", R"("Old")", "{}") + result("") + result("") +
           answers("x", R"(,"is_error":true,"content":"late")"),
       "── turn 1\n  ⏺ Old {}\n\n── turn 2\n\n"},
      {"values without a text type and types not read say nothing",
       "[1,2]\n{\"type\":7}\n{\"type\":\"system\"}\n{\"type\":\"rate_limit_event\"}\n"
       "{\"type\":\"compact_boundary\"}\n" +
           says("7") +
           R"({"type":"assistant","message":{"content":"not blocks"}})"
           "\n" +
           R"({"type":"user"})"
           "\n",
       ""},
      {"types written with escapes read as written without; near misses as no type",
       R"({"type":"\u0061ssistant","message":{"content":[{"type":"t\u0065xt","text":"hi"},)"
       R"({"type":"tool\u005fuse","id":"\u0061","name":"Bash","input":{}}]}})"
       "\n"
       R"({"type":"assistan","message":{"content":[{"type":"text","text":"no"}]}})"
       "\n"
       R"({"type":"Assistant\u0020","message":{"content":[{"type":"text","text":"no"}]}})"
       "\n"
       R"({"type":"assistant","message":{"content":[{"type":"tex","text":"no"},)"
       R"({"type":"text\n","text":"no"},{"type":"tool_use\u0000","id":"b"}]}})"
       "\n"
       R"({"type":"us\u0065r","message":{"content":[{"type":"tool_r\u0065sult",)"
       R"("tool_use_id":"a","is_error":true,"content":"boom"}]}})"
       "\n"
       R"({"type":"resul\u0074","result":"done"})"
       "\n",
       "── turn 1\nhi\n  ⏺ Bash {}\n    ✗ boom\n⇒ done\n\n"},
      {"lines that are not JSON give one notice however many there are",
       "not json\n" + result(R"(,"result":"ok")") + "{\"type\":\"result\"\n{\"a\":1,\"a\":2}\n",
       "── turn 1\n⇒ ok\n\n" + cut},
      {"a cut last line is never read, even when it is whole JSON",
       result("") + R"({"type":"result","result":"unseen"})", "── turn 1\n\n" + cut},
      {"a carriage return before the line feed is no part of the line",
       R"({"type":"result","result":"ok"})"
       "\r\n",
       "── turn 1\n⇒ ok\n\n"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails.
  for (const Case& c : cases) {
    EXPECT_EQ(format_transcript(c.transcript), c.rendered) << c.what;
  }
}

TEST(Transcript, CutsCountCharactersAndStayValidUtf8) {
  // The cut at 120 characters falls among characters of two, three and four
  // bytes: `{"title":"` is ten characters, then 108 ASCII ones.
  const std::string title = std::string(108, 't') + "éé€𝄞";
  // The input has 10 + 108 = 118 characters before the first é, so both é fit within 120 and the
  // cut falls before the €. The error has 159 + 2 = 161 characters, one over its limit of 160, so
  // only the second € goes.
  const std::string rendered = format_transcript(
      calls("a", R"("Write")", R"({"title":")" + title + "\"}") +
      answers("a", R"(,"is_error":true,"content":")" + std::string(159, 'e') + "€€\"") +
      result(""));
  EXPECT_TRUE(text::is_valid_utf8(rendered));
  // A cut that counted bytes would stop after the first é, since 118 + 2 is already 120. The rest,
  // including the closing quote and brace, gives way to a single ellipsis.
  EXPECT_NE(rendered.find("  ⏺ Write {\"title\":\"" + std::string(108, 't') + "éé…\n"),
            std::string::npos)
      << rendered;
  EXPECT_NE(rendered.find("    ✗ " + std::string(159, 'e') + "€…\n"), std::string::npos)
      << rendered;

  // Exactly 120 characters, far more bytes: not cut.
  const std::string input = std::string(R"({"k":")") + std::string(109, 'k') + "éé€\"}";
  // The count is 6 for `{"k":"`, 109 for the letters, 3 for `éé€` and 2 for the closing quote and
  // brace. The input can be expected back unchanged because it is already compact and has a single
  // key, so writing it out again alters nothing.
  EXPECT_EQ(format_transcript(calls("a", R"("W")", input) + result("")),
            "── turn 1\n  ⏺ W " + input + "\n\n");
}

// A cost is shown with the four decimals `{:.4f}` gives of the double the
// JSON library reads it as, whether it is written with few digits (copied
// and padded) or any other way: a fifth decimal that rounds, an exponent,
// negative zero written as an integer and as a fraction, more whole digits
// than a double holds exactly, the largest integers.
TEST(Transcript, ShowsACostAsTheDoubleItReadsAsWithFourDecimals) {
  // Some of these cannot survive as written: 9007199254740993 is one more than 2 to the 53rd,
  // which no double holds, so it shows as 9007199254740992.0000. 18446744073709551615 is the
  // largest unsigned 64-bit integer, and the value after it no longer fits an integer type.
  for (const std::string_view cost : {"0",
                                      "7",
                                      "-3",
                                      "0.0421",
                                      "0.5",
                                      "12.34",
                                      "-0.0421",
                                      "0.9999",
                                      "0.99995",
                                      "0.00005",
                                      "0.12345",
                                      "1.00000",
                                      "-0",
                                      "-0.0",
                                      "-0.0000",
                                      "1e2",
                                      "1E-2",
                                      "2.5e-3",
                                      "-1.5E+3",
                                      "99999999999",
                                      "99999999999.9999",
                                      "-99999999999.9999",
                                      "999999999999.9999",
                                      "123456789012",
                                      "9007199254740993",
                                      "18446744073709551615",
                                      "18446744073709551616",
                                      "-9223372036854775808",
                                      "-9223372036854775809",
                                      "0.1",
                                      "1.1",
                                      "2.675",
                                      "1234.5678"}) {
    // The expected text is worked out from the value the JSON library reads, not written by hand,
    // so the test holds the renderer to that reading for each form. The assertion guards the
    // dereference of `read` below.
    const std::optional<json::Json> read = json::parse_strict_or_none(cost);
    ASSERT_TRUE(read && read->is_number()) << cost;
    // The cost goes in without quotes, since a quoted one would be a text and count as no cost.
    // The event has no other field, so the header line and the blank line are the whole output:
    // 12.34 gives `$12.3400`, and -3 gives `$-3.0000`.
    const std::string rendered =
        format_transcript(result(",\"total_cost_usd\":" + std::string(cost)));
    EXPECT_EQ(rendered, fmt::format("── turn 1 · ${:.4f}\n\n", read->get<double>())) << cost;
  }
}

TEST(Transcript, TextFromTheAssistantReachesTheTerminalWithoutEscapes) {
  // In this raw string the escapes are still plain characters; they become controls only once the
  // JSON is parsed. It holds a sequence that sets the window title, one that clears the screen,
  // and U+009B, the single-character form of ESC followed by `[`.
  const std::string evil = R"(\u001b]0;evil\u0007\u001b[2J\u009b31m)";
  // The sequence is put in the assistant's text, the person's text, a tool's name, a failed result
  // and the final text, since each is rendered on its own. The last line comes after the `result`
  // event and so opens a second turn, which stays unfinished.
  const std::string transcript =
      says("\"line one\\n" + evil + "line two\"") +
      R"({"type":"user","message":{"content":[{"type":"text","text":"ask\n)" + evil + "\"}]}}\n" +
      calls("a", "\"Ba" + evil + "sh\"", "{}") +
      answers("a", R"(,"is_error":true,"content":")" + evil + "boom\"") +
      result(R"(,"result":"done\n)" + evil + "\"") +
      // Bytes that are not UTF-8 inside a line.
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\xc3"
      "b\"}]}}\n";
  const std::string rendered = format_transcript(transcript);
  EXPECT_TRUE(text::is_valid_utf8(rendered));
  for (const char c : rendered) {
    // `char` may be signed, and then the bytes of `⏺` or `é` would be negative and count as below
    // 0x20; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 && c != '\n') << rendered;
  }
  // U+009B is the two bytes C2 9B in UTF-8, both above 0x20, so the loop above cannot notice it.
  EXPECT_EQ(rendered.find("\xc2\x9b"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("line one\n\\u{1b}]0;evil\\u{7}\\u{1b}[2J\\u{9b}31mline two\n"),
            std::string::npos)
      << rendered;
  EXPECT_NE(rendered.find("› ask\n\\u{1b}]0;evil"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("  ⏺ Ba\\u{1b}]0;evil\\u{7}\\u{1b}[2J\\u{9b}31msh {}\n"),
            std::string::npos)
      << rendered;
  EXPECT_NE(rendered.find("    ✗ \\u{1b}]0;evil\\u{7}\\u{1b}[2J\\u{9b}31mboom\n"),
            std::string::npos)
      << rendered;
  EXPECT_NE(rendered.find("⇒ done\n\\u{1b}]0;evil"), std::string::npos) << rendered;
  // FF can never occur in UTF-8, and C3 announces a second byte that `b` is not, so each becomes
  // its own U+FFFD and the `b` is kept. The literal is split because `b` is a hex digit and would
  // otherwise be read as part of the escape before it.
  EXPECT_NE(rendered.find("a\xef\xbf\xbd\xef\xbf\xbd"
                          "b"),
            std::string::npos)
      << rendered;
}

TEST(Transcript, ReadInPiecesALineLongerThanTheCapIsPassedOverAsUnreadable) {
  // Lines far longer than one read, so they arrive in many pieces.
  const std::string long_text(200 * 1024, 'w');
  const std::string fits = says("\"" + long_text + "\"");
  const std::string too_long = says("\"" + long_text + long_text + "\"");
  const std::string transcript = fits + too_long + result(R"(,"result":"ok")");
  // This size counts the line feed, so the first line passes with one byte to spare, while the
  // second, with twice the text, is far over.
  const std::size_t cap = fits.size();
  // The line passed over does not end the turn: the `result` after it is still read and closes
  // turn 1, and the loss shows only in the notice at the end.
  const std::string expected =
      "── turn 1\n" + long_text + "\n⇒ ok\n\n" + std::string(transcript_cut_notice);
  EXPECT_EQ(render_through_file(transcript, cap), expected);
  EXPECT_EQ(format_transcript(transcript, cap), expected);
  // The same line last and without its line feed.
  EXPECT_EQ(render_through_file(fits + result("") + too_long.substr(0, too_long.size() - 1), cap),
            "── turn 1\n" + long_text + "\n\n" + std::string(transcript_cut_notice));
}

} // namespace
} // namespace ovrin::run
