#include "base/process.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::text {
namespace {

TEST(Text, Utf8Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82", true},
      {"\xff", false},
      {"\xc3", false},             // truncated
      {"\xc0\xaf", false},         // overlong
      {"\xed\xa0\x80", false},     // surrogate
      {"\xf4\x90\x80\x80", false}, // above U+10FFFF
  };
  for (const auto& [s, valid] : cases)
    EXPECT_EQ(is_valid_utf8(s), valid) << s;
}

// ASCII is passed over in blocks: a sequence after any number of ASCII
// bytes, up to a few blocks' worth, and before any, is judged the same.
TEST(Text, Utf8ValidityWhereverTheSequenceFallsInTheBlocks) {
  const std::pair<std::string, bool> sequences[] = {
      {"\xc3\xa9", true}, {"\xf0\x9f\x99\x82", true}, {"\xff", false},
      {"\xc3", false},    {"\xed\xa0\x80", false},    {"\x7f", true},
  };
  for (const auto& [sequence, valid] : sequences)
    for (std::size_t before = 0; before <= 140; ++before)
      for (const std::size_t after : {0, 1, 7, 15, 16, 63, 64, 65}) {
        const std::string s = std::string(before, 'a') + sequence + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(s), valid) << before << " + " << after;
      }
}

TEST(Text, LossyDecodingReplacesEachBadSequenceOnce) {
  EXPECT_EQ(decode_lossy("ok"), "ok");
  EXPECT_EQ(decode_lossy("a\xff"
                         "b"),
            "a\xef\xbf\xbd"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(decode_lossy("\xe2\x80z"), "\xef\xbf\xbdz");
  EXPECT_EQ(decode_lossy("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, TrimmingUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xe3\x80\x80x\xc2\xa0"), "x"); // ideographic and no-break space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end(" x  "), " x");
  EXPECT_EQ(trim("\xff "), "\xff"); // an invalid byte is not white space
  // A text that starts with a letter may still end in white space, and the
  // other way round.
  EXPECT_EQ(trim("x\xc2\xa0"), "x");
  EXPECT_EQ(trim("\xe3\x80\x80x"), "x");
  EXPECT_EQ(trim("x \x7f"), "x \x7f"); // DEL is not white space
  EXPECT_TRUE(is_blank(" \t"));
  EXPECT_FALSE(is_blank(" x"));
}

TEST(Text, CountsCutsAndPadsByCharacters) {
  EXPECT_EQ(char_count("caf\xc3\xa9"), 4u);
  EXPECT_EQ(cut_chars("caf\xc3\xa9s", 4), "caf\xc3\xa9");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
  EXPECT_EQ(pad_right("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(pad_right("long", 2), "long");
  EXPECT_EQ(pad_left("7", 3), "  7");
}

TEST(Text, BytesCutAtACountEndOnAWholeCharacter) {
  struct Case {
    std::string bytes;
    std::size_t whole;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xe2\x82\xac", 5}, // "€" complete
      {"ab\xe2\x82", 2},     // "€" missing its last byte
      {"ab\xe2", 2},         // only its lead byte
      {"ab\xf0\x9f\x98", 2}, // a four-byte character missing one
      {"ab\xff", 3},         // an invalid byte is no cut character
      {"ab\x80", 3},         // nor is a stray continuation byte
      {"\xe2\x82x", 3},      // a broken sequence before the end stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_characters_length(c.bytes), c.whole) << debug_quote(c.bytes);
  }
}

TEST(Text, TruncateOneLine) {
  EXPECT_EQ(truncate_one_line("  fix the  bug\n now ", 80), "fix the bug now");
  EXPECT_EQ(truncate_one_line("abcdef", 3), "abc…");
  EXPECT_EQ(truncate_one_line("abc", 3), "abc");
  EXPECT_EQ(truncate_one_line("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9…");
  // Runs of plain text longer than the cut, ending at it, and broken by
  // spaces and other characters.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(truncate_one_line(letters, 20), "abcdefghijklmnopqrst…");
  EXPECT_EQ(truncate_one_line(letters, 26), letters);
  EXPECT_EQ(truncate_one_line(letters + " " + letters, 27), letters + " …");
  EXPECT_EQ(truncate_one_line("  " + letters + "  \t 0123456789\n", 40), letters + " 0123456789");
  EXPECT_EQ(truncate_one_line("abcdefghijklmnopq\xc3\xa9rstuvwxyz", 20),
            "abcdefghijklmnopq\xc3\xa9rs…");
  EXPECT_EQ(truncate_one_line("abcdefghijklmnopq\xffrstuvwxyz", 30),
            "abcdefghijklmnopq\xef\xbf\xbdrstuvwxyz");
}

// A text with two spaces side by side is not one line as it stands, wherever
// the pair falls among the blocks of bytes it is looked at in.
TEST(Text, TruncateOneLineFoldsTwoSpacesWhereverTheyFall) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzabcdefghijklmn";
  for (std::size_t at = 1; at < letters.size(); ++at) {
    const std::string before = letters.substr(0, at);
    const std::string after = letters.substr(at);
    EXPECT_EQ(truncate_one_line(before + "  " + after, 80), before + " " + after) << at;
    EXPECT_EQ(truncate_one_line(before + " " + after, 80), before + " " + after) << at;
  }
}

// The one-line form read off its definition: the text's characters (an
// invalid byte as U+FFFD), its white space runs folded to one space and
// dropped at both ends, cut after `max_chars` characters with an ellipsis.
// Random texts of words, single and wider gaps of several kinds of white
// space, characters outside ASCII, invalid bytes and control characters
// must come out the same from the fast runs as from this reading.
std::string one_line_by_definition(std::string_view s, std::size_t max_chars) {
  struct Piece {
    std::string bytes;
    bool space;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    const std::string_view bytes = s.substr(i, d.length);
    i += d.length;
    const bool space = bytes == " " || bytes == "\t" || bytes == "\n" || bytes == "\xc2\xa0";
    pieces.push_back({d.valid ? std::string(bytes) : std::string("\xef\xbf\xbd"), space});
  }
  std::vector<std::string> chars;
  bool gap = false;
  for (const Piece& piece : pieces) {
    if (piece.space) {
      gap = true;
      continue;
    }
    if (gap && !chars.empty()) chars.push_back(" ");
    gap = false;
    chars.push_back(piece.bytes);
  }
  std::string out;
  for (std::size_t i = 0; i < std::min(chars.size(), max_chars); ++i)
    out += chars[i];
  if (chars.size() > max_chars) out += "\xe2\x80\xa6";
  return out;
}

TEST(Text, TruncateOneLineReadsAsItsDefinitionOnRandomTexts) {
  const std::string_view alphabet[] = {"a",  "b",  "{",        "\"",       " ",    " ",    "  ",
                                       "\t", "\n", "\xc2\xa0", "\xc3\xa9", "\xff", "\x01", "\x7f"};
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t pieces = next() % 60;
    for (std::size_t i = 0; i < pieces; ++i) {
      // Mostly letters, so long runs of plain words are common.
      text += next() % 3 != 0 ? alphabet[next() % 3] : alphabet[next() % std::size(alphabet)];
    }
    const std::size_t max_chars = 1 + next() % 40;
    EXPECT_EQ(truncate_one_line(text, max_chars), one_line_by_definition(text, max_chars))
        << debug_quote(text) << " cut at " << max_chars;
  }
}

// Plain words are looked at sixteen bytes at a time, and the last bytes of
// a text in the seventeen that end it: a gap, a control character or one
// outside ASCII is found at every place of texts of every length around
// those sizes, whether the text is cut or not.
TEST(Text, TruncateOneLineFindsWhatEndsARunWhereverItFalls) {
  // Past two blocks of four times sixteen: long runs are looked at in
  // those before the block that stops is found.
  std::string letters;
  while (letters.size() < 140)
    letters += "abcdefghijklmnopqrstuvwxyz";
  for (const std::string_view odd : {"  ", " ", "\x01", "\x7f", "\xc3\xa9", "\xff", "\t"}) {
    for (std::size_t size = 1; size <= letters.size(); ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        const std::string text =
            letters.substr(0, at) + std::string(odd) + letters.substr(at, size - at);
        for (const std::size_t max_chars : {std::size_t{80}, size / 2 + 1}) {
          EXPECT_EQ(truncate_one_line(text, max_chars), one_line_by_definition(text, max_chars))
              << debug_quote(text) << " cut at " << max_chars;
        }
      }
    }
  }
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(to_lower_ascii("MyForge \xc3\x89"), "myforge \xc3\x89");
  EXPECT_TRUE(equals_ignore_ascii_case("Trusted", "TRUSTED"));
  EXPECT_FALSE(equals_ignore_ascii_case("trusted", "trusted "));
}

} // namespace
} // namespace ovrin::text

namespace ovrin::text {
namespace {

TEST(Text, DebugQuoteEscapesWhatADebuggingDisplayDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"cargo test", "\"cargo test\""},         {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""}, {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [raw, quoted] : cases)
    EXPECT_EQ(debug_quote(raw), quoted);
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
}

} // namespace
} // namespace ovrin::text

namespace ovrin::text {
namespace {

// A password written into a URL never reaches a message, wherever in the
// text the URL stands and however many there are.
TEST(Text, HideUrlPasswordsMasksEveryUrlsPasswordAndNothingElse) {
  struct Case {
    const char* label;
    std::string_view raw;
    std::string_view shown;
  };
  const Case cases[] = {
      {"a URL alone", "https://user:s3cret@host/r.git", "https://user:***@host/r.git"},
      {"libgit2's quoted URL", "malformed URL 'http://user:s3cret@127.0.0.1:/x.git'",
       "malformed URL 'http://user:***@127.0.0.1:/x.git'"},
      {"without a path, in backticks", "`https://u:s3cret@host` refused",
       "`https://u:***@host` refused"},
      {"an '@' in the password", "https://user:p@ss@host:8443/r", "https://user:***@host:8443/r"},
      {"two URLs", "from https://a:one@h1/r to ssh://b:two@h2/r (and https://h3/r)",
       "from https://a:***@h1/r to ssh://b:***@h2/r (and https://h3/r)"},
      {"a user without a password", "https://user@host/r", "https://user@host/r"},
      {"an '@' in the path", "https://host/a:b@c", "https://host/a:b@c"},
      {"an '@' after the query starts", "https://host?x=a:b@c", "https://host?x=a:b@c"},
      {"a colon and an '@' in words after a URL", "https://host then a:b@c",
       "https://host then a:b@c"},
      {"scp-like", "git@github.com:acme/r.git", "git@github.com:acme/r.git"},
      {"no URL", "plain words: a@b", "plain words: a@b"},
      {"a lone scheme separator at the end", "odd ://", "odd ://"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hide_url_passwords(c.raw), c.shown) << c.label;
}

TEST(Text, PrintableShowsControlCharactersAsEscapes) {
  struct Case {
    const char* label;
    std::string raw;
    std::string one_line; // Breaks::escape
    std::string lines;    // Breaks::keep
  };
  const Case cases[] = {
      {"plain text", "Fix the login", "Fix the login", "Fix the login"},
      {"a title that retitles and clears a terminal", "a\x1b]0;owned\a\x1b[2Jb",
       "a\\u{1b}]0;owned\\u{7}\\u{1b}[2Jb", "a\\u{1b}]0;owned\\u{7}\\u{1b}[2Jb"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"line breaks", "a\nb\r\nc\rd", "a\\u{a}b\\u{d}\\u{a}c\\u{d}d", "a\nb\r\nc\\u{d}d"},
      {"line breaks first, last and side by side", "\n\na\n\r\n\n",
       "\\u{a}\\u{a}a\\u{a}\\u{d}\\u{a}\\u{a}", "\n\na\n\r\n\n"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}", "a\\u{0}b\\u{7f}"},
      {"C1 controls as characters",
       "\xc2\x9b"
       "2J\xc2\x85\xc2\x9f\xc2\xa0",
       "\\u{9b}2J\\u{85}\\u{9f}\xc2\xa0", "\\u{9b}2J\\u{85}\\u{9f}\xc2\xa0"},
      {"a raw C1 byte is not UTF-8",
       "a\x9b"
       "2J",
       "a\xef\xbf\xbd"
       "2J",
       "a\xef\xbf\xbd"
       "2J"},
      // Format characters draw nothing but turn or hide what follows: a
      // right-to-left override shows "exe.txt" as "txt.exe", an isolate
      // reorders a run, a zero-width space splits a word unseen.
      {"format characters", "pay\u202etxt.exe \u2066x\u2069 z\u200bw\u00ad",
       "pay\\u{202e}txt.exe \\u{2066}x\\u{2069} z\\u{200b}w\\u{ad}",
       "pay\\u{202e}txt.exe \\u{2066}x\\u{2069} z\\u{200b}w\\u{ad}"},
      {"other text untouched", "caf\xc3\xa9 \xe2\x80\x94 \\u{1b}",
       "caf\xc3\xa9 \xe2\x80\x94 \\u{1b}", "caf\xc3\xa9 \xe2\x80\x94 \\u{1b}"},

      // Long runs of plain text go over many bytes at a time: what ends
      // them is found wherever it lies.
      {"a DEL and a break deep in long runs",
       "the quick brown fox jumps\x7fover the lazy dog and runs\nfar away from it",
       "the quick brown fox jumps\\u{7f}over the lazy dog and runs\\u{a}far away from it",
       "the quick brown fox jumps\\u{7f}over the lazy dog and runs\nfar away from it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.raw), c.one_line) << c.label;
    EXPECT_EQ(printable(c.raw, Breaks::keep), c.lines) << c.label;
  }
}

// Plain text is looked at sixteen bytes at a time, and the last bytes of a
// text in the sixteen that end it: one character that ends a run is found
// at every place of texts of every length around those sizes, and the rest
// goes over untouched.
TEST(Text, PrintableFindsWhatEndsARunWhereverItFalls) {
  struct Odd {
    std::string raw, one_line, lines;
  };
  const Odd odds[] = {
      {"\x7f", "\\u{7f}", "\\u{7f}"},
      {"\x01", "\\u{1}", "\\u{1}"},
      {"\n", "\\u{a}", "\n"},
      {"\xff", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
  };
  // Past two blocks of four times sixteen: long runs are looked at in
  // those before the block that stops is found.
  std::string letters;
  while (letters.size() < 140)
    letters += "abcdefghijklmnopqrstuvwxyz";
  for (const Odd& odd : odds) {
    for (std::size_t size = 1; size <= letters.size(); ++size) {
      EXPECT_EQ(printable(letters.substr(0, size)), letters.substr(0, size));
      for (std::size_t at = 0; at < size; ++at) {
        const std::string before = letters.substr(0, at);
        const std::string after = letters.substr(at, size - at - 1);
        const std::string raw = before + odd.raw + after;
        EXPECT_EQ(printable(raw), before + odd.one_line + after) << debug_quote(raw);
        EXPECT_EQ(printable(raw, Breaks::keep), before + odd.lines + after) << debug_quote(raw);
      }
    }
  }
}

} // namespace
} // namespace ovrin::text

namespace ovrin::text {
namespace {

TEST(Text, ShellQuoteMakesOneWordThatRunsNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/ann/Library/x.plist", "/Users/ann/Library/x.plist"},
      {"a-b_c.d:e,f+g@h", "a-b_c.d:e,f+g@h"},
      {"", "''"},
      {"/Users/Ann & Bo", "'/Users/Ann & Bo'"},
      {"it's", "'it'\\''s'"},
      {"$(touch marker) `id` ~ * ?", "'$(touch marker) `id` ~ * ?'"},
      // zsh expands a word that starts with '=' to a program's path.
      {"=ls", "'=ls'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& [raw, quoted] : cases) {
    EXPECT_EQ(shell_quote(raw), quoted) << raw;
    // What the shell makes of it is the text itself, as one argument.
    process::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "printf '%s|' " + shell_quote(raw)};
    options.cwd = "/";
    EXPECT_EQ(process::run(options).out, raw + "|") << raw;
  }
}

} // namespace
} // namespace ovrin::text
