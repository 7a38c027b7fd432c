// The assistant's stream read where its strings meet the end of what is in
// memory: a line read in place in a buffer that ends a few bytes past its
// line feed, and a transcript read from disk whose pieces end on every byte
// of a line full of escapes and multi-byte characters. A string wrongly
// accepted there would be rendered; one wrongly refused would end the
// account with the notice of a cut transcript.

#include "base/text.hpp"
#include "render_through_file.hpp"
#include "run/assistant/event_scan.hpp"
#include "run/assistant/transcript.hpp"
#include "support/repeated.hpp"
#include "transcript_tree_reference.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {
namespace {

std::string text_line(const std::string& inside) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + inside +
         "\"}]}}\n";
}
std::string result_line(const std::string& fields) {
  return R"({"type":"result")" + fields + "}\n";
}

// Texts an assistant could be led to write, each with a fault a reader must
// not let through, or none.
struct WindowLineCase {
  std::string inside; // of the text's string
  bool scanned;       // the scan takes its line
  bool shown;         // the rendering shows it: invalid UTF-8 shows as U+FFFD
};

const std::vector<WindowLineCase>& window_line_cases() {
  static const std::vector<WindowLineCase> cases = {
      // A backslash on the last byte of the string's first window, its
      // quote on the first of the next, and a character across the second
      // window's edge.
      {testing::repeated(R"(\"x)", 30) + testing::repeated("\xf0\x9f\x98\x80", 10) +
           R"( say \"hi\" \\ \/ \u00e9 \ud83d\ude00 caf)"
           "\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"
           R"( \n\t\r\b\f)",
       true, true},
      // Each fault across the first window's edge.
      {std::string(61, 'o') + R"(\ud800\u0041 after)", false, false}, // no low surrogate
      {std::string(61, 'o') + R"(\udc00 after)", false, false},       // a lone low one
      {std::string(61, 'o') + R"(\u12 after)", false, false},         // a `\u` cut short
      {std::string(61, 'o') + "\xed\xa0\x80 after", false, true},     // an encoded surrogate
      {std::string(61, 'o') + "\xf0\x9f\x98 after", false, true},     // a character cut short
  };
  return cases;
}

// A line read in place, in a buffer that holds it and then 0 to 64 bytes
// of the next line: it is taken, up to its line feed, exactly when it is
// read alone, with the same text, whatever falls on a window's edge.
TEST(TranscriptWindowAttack, ALineReadInPlaceNearTheBufferEndReadsAsTheLineAlone) {
  const std::string next = text_line(std::string(80, 'n'));
  for (const WindowLineCase& c : window_line_cases()) {
    for (std::size_t lead = 0; lead <= 140; ++lead) {
      const std::string line = text_line(std::string(lead, 'a') + c.inside);
      const std::string_view alone(line.data(), line.size() - 1);
      event_scan::Scanner alone_scanner;
      event_scan::Event alone_event;
      ASSERT_EQ(alone_scanner.scan(alone, alone_event), c.scanned) << text::debug_quote(alone);
      for (std::size_t after = 0; after <= 64; ++after) {
        const std::string held = line + next.substr(0, after);
        const std::unique_ptr<char[]> buffer(new char[held.size()]);
        std::memcpy(buffer.get(), held.data(), held.size());
        event_scan::Scanner scanner;
        event_scan::Event event;
        const char* const feed = scanner.scan_line(buffer.get(), buffer.get() + held.size(), event);
        const std::string shown = text::debug_quote(c.inside) + " after " + std::to_string(lead) +
                                  " bytes, " + std::to_string(after) + " bytes before the end";
        if (!c.scanned) {
          EXPECT_EQ(feed, nullptr) << shown;
          continue;
        }
        ASSERT_EQ(feed, buffer.get() + line.size() - 1) << shown;
        ASSERT_EQ(event.blocks.size(), 1u) << shown;
        EXPECT_EQ(event.blocks[0].text.text(), alone_event.blocks[0].text.text()) << shown;
      }
    }
  }
}

// A transcript read from disk in the pieces `ovrin transcript` reads, the
// case's line shifted so that each of its bytes, its line feed among them,
// falls on the last byte of a piece: rendered as the whole document reading
// renders it: a readable line shown in full, one of invalid UTF-8 shown
// with U+FFFD in its place, and one of a faulty escape ending the account
// with the notice of a cut transcript.
TEST(TranscriptWindowAttack, LinesAcrossEveryPieceEdgeRenderAsTheWholeDocumentReadingDoes) {
  constexpr std::size_t piece = 64 * 1024;
  for (const WindowLineCase& c : window_line_cases()) {
    const std::string line = text_line(c.inside + " the end");
    // The filler line before it: an event the rendering passes over.
    const std::string filler_head = R"({"type":"system","filler":")";
    const std::string filler_tail = "\"}\n";
    const std::size_t line_start_first = piece - line.size() - 2;
    for (std::size_t start = line_start_first; start <= piece + 2; ++start) {
      const std::string transcript =
          filler_head + std::string(start - filler_head.size() - filler_tail.size(), 'f') +
          filler_tail + line + result_line(",\"result\":\"done\"");
      ASSERT_EQ(transcript.find(R"("type":"assistant")"), start + 1);
      const std::string expected = tree_reference::format_transcript(transcript);
      ASSERT_EQ(expected.find("the end") != std::string::npos, c.shown);
      ASSERT_EQ(expected.find(transcript_cut_notice) != std::string::npos, !c.shown);
      for (const std::size_t threads : {0, 1}) {
        ASSERT_EQ(render_through_file(transcript, transcript_line_cap, piece, threads), expected)
            << text::debug_quote(c.inside) << " from byte " << start << ", " << threads
            << " scanning threads";
      }
    }
  }
}

} // namespace
} // namespace ovrin::run
