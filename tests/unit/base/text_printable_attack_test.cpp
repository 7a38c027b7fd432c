// Text an assistant controls reaches the person's terminal through the
// printable helpers. Printable ASCII goes over sixteen bytes at a time, so a
// character that must be escaped is put at every offset against those
// blocks, alone and beside others, and each way out of the helpers is held
// to what a reading of one character at a time gives.

#include "base/text.hpp"
#include "base/text_into.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::text {
namespace {

// Bytes a terminal acts on, or reads as a line's end, or that are not
// UTF-8; with the harmless ones the fast paths stop at all the same.
const std::vector<std::string>& hostile_pieces() {
  static const std::vector<std::string> pieces = {
      "\x1b",
      "\x1b[2J",
      "\x7f",
      std::string(1, '\0'),
      "\x07",
      "\t",
      "\n",
      "\r\n",
      "\r",
      "\x0b",
      "\xc2\x80",
      "\xc2\x9b",
      "\xc2\x9f",
      "\xc2\x85",
      "\xe2\x80\xae",
      "\xe2\x80\x8b",
      "\xe2\x81\xa6",
      "\xe2\x81\xa9",
      "\xef\xbb\xbf",
      "\xe2\x80\xa8",
      "\xff",
      "\xc3",
      "\xe2\x80",
      "\xed\xa0\x80",
      "\xc0\xaf",
      " ",
      "  ",
      "\xc3\xa9",
      "\xf0\x9f\x98\x80",
  };
  return pieces;
}

// `printable` as one character at a time would write it: the reference
// for the runs of printable ASCII copied whole.
std::string printable_by_character(std::string_view s, Breaks breaks) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    const bool kept_break =
        breaks == Breaks::keep &&
        (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'));
    if (!d.valid)
      append_utf8(out, 0xFFFD);
    else if ((is_control(d.code_point) && !kept_break) || is_format(d.code_point))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
    else
      out.append(s.substr(i, d.length));
    i += d.length;
  }
  return out;
}

// What no shown text may hold raw: a control character other than a tab
// (and, in prose, a line feed or the carriage return before one), or a
// format character; and it is valid UTF-8.
std::string first_unsafe(std::string_view shown, Breaks breaks) {
  if (!is_valid_utf8(shown)) return "invalid UTF-8";
  for (std::size_t i = 0; i < shown.size();) {
    const Decoded d = decode_at(shown, i);
    const bool kept_break =
        breaks == Breaks::keep && (shown[i] == '\n' || shown.substr(i).starts_with("\r\n"));
    if ((is_control(d.code_point) && !kept_break) || is_format(d.code_point))
      return fmt::format("U+{:04X} at {}", static_cast<std::uint32_t>(d.code_point), i);
    i += d.length;
  }
  return {};
}

// Texts of plain ASCII of every length around one and two blocks, with a
// piece at each offset, and a second one after it at a few distances.
template <class Check> void for_each_placed_piece(Check&& check) {
  for (const std::string& piece : hostile_pieces()) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string s(length, 'a');
        s.insert(at, piece);
        check(s);
        for (const std::size_t gap : {0, 1, 15, 16, 17}) {
          if (at + piece.size() + gap > s.size()) continue;
          std::string twice = s;
          twice.insert(at + piece.size() + gap, piece);
          check(twice);
        }
      }
    }
  }
}

TEST(TextPrintableAttack, EveryCharacterIsShownAsOneAtATimeWhereverItFalls) {
  for_each_placed_piece([](const std::string& s) {
    for (const Breaks breaks : {Breaks::escape, Breaks::keep}) {
      const std::string shown = printable(s, breaks);
      ASSERT_EQ(shown, printable_by_character(s, breaks)) << debug_quote(s);
      ASSERT_EQ(first_unsafe(shown, breaks), "") << debug_quote(s);
      // Appended, the text before is left as it was.
      std::string out = "\x1b kept as it was written: ";
      append_printable(out, s, breaks);
      ASSERT_EQ(out, "\x1b kept as it was written: " + shown) << debug_quote(s);
    }
  });
}

// The pieces of `s`, split at every `stride`-th character as `decode_at`
// steps through it: a text written as it is folded comes so.
std::vector<std::string_view> pieces_of(std::string_view s, std::size_t stride) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += decode_at(s, i).length;
    if (++characters % stride == 0 || i == s.size()) {
      pieces.push_back(s.substr(from, i - from));
      from = i;
    }
  }
  return pieces;
}

// A one-line field (a tool call's input, a failed result's line) is cut,
// folded and made printable in one pass: the same as the three steps taken
// apart, never holding a line break or a character a terminal acts on. The
// same line comes of the text written in pieces, a character at a time or
// a few, the writing left off once the line is full.
TEST(TextPrintableAttack, AOneLineFieldIsTheCutLineMadePrintableAndHoldsNoBreak) {
  for_each_placed_piece([&](const std::string& s) {
    const std::vector<std::vector<std::string_view>> written_ways = {pieces_of(s, 1),
                                                                     pieces_of(s, 3)};
    for (const std::size_t max_chars : {0, 1, 15, 16, 17, 120}) {
      const std::string line = truncate_one_line(s, max_chars);
      const std::string shown = printable(line);
      std::string out = "before ";
      append_printable_one_line(out, s, max_chars);
      ASSERT_EQ(out, "before " + shown) << debug_quote(s) << " cut at " << max_chars;
      ASSERT_EQ(first_unsafe(out, Breaks::escape), "") << debug_quote(s);
      ASSERT_EQ(out.find('\n'), std::string::npos) << debug_quote(s);
      ASSERT_EQ(out.find("\xe2\x80\xa8"), std::string::npos) << debug_quote(s);
      // Written in pieces, the line is cut at a block's length and at the
      // ends; its neighbours add time and no case.
      if (max_chars == 15 || max_chars == 17) continue;
      for (const bool made_printable : {false, true}) {
        for (const std::vector<std::string_view>& pieces : written_ways) {
          std::string written = "before ";
          OneLineWriter writer(written, max_chars, made_printable);
          for (const std::string_view piece : pieces)
            if (!writer.add(piece)) break;
          writer.finish();
          ASSERT_EQ(written, "before " + (made_printable ? shown : line))
              << debug_quote(s) << " cut at " << max_chars << ", in " << pieces.size() << " pieces";
        }
      }
    }
  });
}

// A text with nothing to trim at one end is given back at once there; the
// white space a trim takes off is the same wherever the text's last ink
// falls against its ends.
TEST(TextPrintableAttack, TrimTakesOffOnlyWhiteSpaceAtEitherEnd) {
  for (const std::string ink : {"a", "~", "\x7f", "\x1b", "\xc3\xa9", "\xe2\x80\xae", "\xff"}) {
    for (const std::string space : {"", " ", "\t", "\n", "\r\n", "\xc2\xa0", "\xe3\x80\x80"}) {
      const std::string core = ink + "x" + ink;
      const std::string s = space + core + space;
      EXPECT_EQ(trim(s), core) << debug_quote(s);
      EXPECT_EQ(trim_start(s), core + space) << debug_quote(s);
      EXPECT_EQ(trim_end(s), space + core) << debug_quote(s);
    }
  }
}

} // namespace
} // namespace ovrin::text
