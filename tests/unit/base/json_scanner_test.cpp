// The one JSON scanner: what it accepts and refuses, and on which byte,
// passing values over without decoding them; and the decoding of escapes
// that every reader shares.

#include "base/json_scanner.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace ovrin::json {
namespace {

struct ScanCase {
  std::string text;
  Fault fault;    // Fault::none: accepted
  std::size_t at; // the byte refused, as an offset (the text's size at its end)
};

// Passes over the one value of `text` and the white space after it.
Refusal skip_whole(Scanner& scanner, const std::string& text) {
  scanner.begin(text.data() + text.size());
  const char* p = scanner.skip_value(text.data());
  if (p != nullptr && scanner.skip_space(p) != scanner.end())
    scanner.refuse(Fault::unexpected, scanner.skip_space(p));
  return scanner.refusal();
}

TEST(JsonScanner, AcceptsStrictJsonAndNamesTheByteOfEachRefusal) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string long_plain =
      "\"" + std::string(1000, 'a') + "\\n" + std::string(70, 'b') + "\"";
  const std::vector<ScanCase> cases = {
      // Accepted.
      {R"({"a":[1,-0.5e+3,true,false,null,"x"],"b":{}})", Fault::none, 0},
      {" \t\r\n[ 1 , { \"k\" : \"v\" } ]\n", Fault::none, 0},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", Fault::none, 0},
      {"\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"", Fault::none, 0},
      {R"({"a\u0062":1,"ab ":2})", Fault::none, 0},
      {deepest, Fault::none, 0},
      {long_plain, Fault::none, 0},
      {"1e308", Fault::none, 0},
      // Refused, on the byte that cannot be taken.
      {"[1,]", Fault::unexpected, 3},                // a trailing comma
      {R"({"a":1,})", Fault::unexpected, 7},         // a trailing comma in an object
      {"\"\\ud800\"", Fault::code_point, 7},         // a lone high surrogate
      {"\"\\ud800\\u0041\"", Fault::code_point, 12}, // not followed by a low one
      {"\"\\udc00\"", Fault::code_point, 6},         // a lone low surrogate
      {"\"\\q\"", Fault::escape, 2},                 // an escape JSON does not have
      {"\"\\u12g4\"", Fault::escape, 5},             // a `\u` without four hex digits
      {"\"\\u12", Fault::string_end, 5},             // the text ends in the escape
      {"\"a\nb\"", Fault::control_character, 2},     // a control character in a string
      {"\"a\x01\"", Fault::control_character, 2},
      {"\"\xff\"", Fault::utf8, 1},             // a byte that starts no sequence
      {"\"\xc3(\"", Fault::utf8, 2},            // a sequence cut by a plain byte
      {"\"\xc0\xaf\"", Fault::utf8, 1},         // an overlong form
      {"\"\xed\xa0\x80\"", Fault::utf8, 2},     // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", Fault::utf8, 2}, // past U+10FFFF
      {"01", Fault::unexpected, 1},             // a leading zero
      {"-", Fault::end, 1},
      {"1.x", Fault::number, 2},
      {"1e400", Fault::range, 0},
      {"[" + std::string(400, '9') + ".5]", Fault::range, 1},
      {"tru", Fault::end, 3},
      {"trUe", Fault::unexpected, 2},
      {"{\"a\" 1}", Fault::unexpected, 5},
      {"{\"a\":1,\"a\":2}", Fault::duplicate, 12}, // a repeated name
      {R"({"ab":1,"a\u0062":2})", Fault::duplicate, 19},
      {too_deep, Fault::depth, kMaxDepth}, // nesting over the limit
      {"[1", Fault::end, 2},
      {"\"abc", Fault::string_end, 4},
  };
  Scanner scanner;
  for (const ScanCase& c : cases) {
    const std::string shown = text::debug_quote(c.text.substr(0, 40));
    const Refusal refusal = skip_whole(scanner, c.text);
    EXPECT_EQ(refusal.fault, c.fault) << shown;
    if (c.fault != Fault::none) {
      EXPECT_EQ(refusal.at - c.text.data(), static_cast<std::ptrdiff_t>(c.at)) << shown;
    }
    // The strict reader, built on the same scanner, agrees.
    EXPECT_EQ(parse_strict_or_none(c.text).has_value(), c.fault == Fault::none) << shown;
  }
}

// A line mode reader stops at the line feed, which a string may not hold.
TEST(JsonScanner, InLineModeALineFeedEndsTheText) {
  const std::string text = "{\"a\" :\n1}\n";
  Scanner scanner;
  scanner.begin(text.data() + text.size(), true);
  EXPECT_EQ(scanner.skip_value(text.data()), nullptr);
  EXPECT_EQ(scanner.refusal().at, text.data() + 6);

  const std::string line = "{\"a\": [1, \"x\"]}\n{";
  scanner.begin(line.data() + line.size(), true);
  const char* p = scanner.skip_value(line.data());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*scanner.skip_space(p), '\n');
}

TEST(JsonScanner, DecodesEscapesOnce) {
  struct Unescaped {
    std::string inside;
    std::string text;
    std::string first_line;
  };
  const std::vector<Unescaped> cases = {
      {"plain", "plain", "plain"},
      {R"(a\"b\\c\/d)", "a\"b\\c/d", "a\"b\\c/d"},
      {R"(\b\f\r\t)", "\b\f\r\t", "\b\f\r\t"},
      {R"(one\ntwo)", "one\ntwo", "one"},
      {R"(one\u000atwo)", "one\ntwo", "one"},
      {R"(caf\u00e9 \u65E5 \ud83d\ude00!)", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80!",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80!"},
  };
  std::string to = "left over";
  for (const Unescaped& c : cases) {
    unescape(c.inside, to);
    EXPECT_EQ(to, c.text) << c.inside;
    unescape(c.inside, to, true);
    EXPECT_EQ(to, c.first_line) << c.inside;
    // The scanner gives the same text of the whole string.
    const std::string quoted = "\"" + c.inside + "\"";
    Scanner scanner;
    scanner.begin(quoted.data() + quoted.size());
    std::string_view text;
    std::string buffer;
    ASSERT_EQ(scanner.string(quoted.data(), text, buffer), quoted.data() + quoted.size());
    EXPECT_EQ(text, c.text);
  }
}

// A string holding a `\u` or `\/` escape is told from one a JSON writer
// writes back as it stands, by either reading of strings, wherever the
// escape falls in a 16-byte block and after a long plain run.
TEST(JsonScanner, CountsTheEscapesAWriterWritesOtherwise) {
  struct Case {
    std::string inside;
    bool rewritten;
  };
  const std::string run(70, 'a');
  std::vector<Case> cases = {
      {"plain", false},
      {R"(a\"b\\c\nd\re\tf\bg\fh)", false},
      {R"(\/)", true},
      {R"(caf\u00e9)", true},
      {R"(\ud83d\ude00)", true},
      {run + R"(\n)" + run, false},
      {run + R"(\/)" + run, true},
      {R"(caf\\u00e9)", false}, // an escaped backslash before `u`
  };
  for (std::size_t at = 0; at < 32; ++at) {
    cases.push_back({std::string(at, 'x') + R"(\u0041)" + std::string(31 - at, 'y'), true});
    cases.push_back({std::string(at, 'x') + R"(\\)" + std::string(31 - at, 'y'), false});
  }
  for (const Case& c : cases) {
    const std::string quoted = "\"" + c.inside + "\"";
    Scanner scanner;
    scanner.begin(quoted.data() + quoted.size());
    const std::size_t before = scanner.rewritten_escapes();
    bool plain = false;
    ASSERT_EQ(scanner.string(quoted.data(), plain), quoted.data() + quoted.size()) << c.inside;
    EXPECT_EQ(scanner.rewritten_escapes() != before, c.rewritten) << c.inside;
    const std::size_t middle = scanner.rewritten_escapes();
    std::string_view text;
    std::string buffer;
    ASSERT_EQ(scanner.string(quoted.data(), text, buffer), quoted.data() + quoted.size());
    EXPECT_EQ(scanner.rewritten_escapes() != middle, c.rewritten) << c.inside;
  }
}

// A string read within a text that goes on past it is read a window of
// bytes at a time: whatever its escapes and multi-byte characters, and
// wherever they fall against a window's edges, it reads as it does at the
// end of a text, refused on the same byte.
TEST(JsonScanner, AStringReadsTheSameWhereverItFallsInTheText) {
  struct Case {
    std::string inside; // the string's inside, up to where it is refused
    Fault fault;
    std::size_t at; // the byte refused, as an offset in `inside`
    bool plain = false;
    bool rewritten = false;
  };
  std::string escapes_every_few;
  for (int i = 0; i < 20; ++i)
    escapes_every_few += R"(ab\ncd\"e\\)";
  const std::vector<Case> cases = {
      {std::string(150, 'o'), Fault::none, 0, true},
      {R"(\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00)", Fault::none, 0, false, true},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", Fault::none, 0, true},
      {escapes_every_few, Fault::none, 0},
      {R"(\ud800)", Fault::code_point, 6},
      {R"(\ud800\u0041)", Fault::code_point, 11},
      {R"(\udc00)", Fault::code_point, 5},
      {R"(\q)", Fault::escape, 1},
      {R"(\u12g4)", Fault::escape, 4},
      {"a\nb", Fault::control_character, 1},
      {"a\x01", Fault::control_character, 1},
      {"\xff", Fault::utf8, 0},
      {"\xc3(", Fault::utf8, 1},
      {"\xc0\xaf", Fault::utf8, 0},
      {"\xed\xa0\x80", Fault::utf8, 1},
      {"\xf4\x90\x80\x80", Fault::utf8, 1},
  };
  for (const Case& c : cases) {
    for (std::size_t lead = 0; lead < 70; ++lead) {
      const std::string quoted = "\"" + std::string(lead, 'a') + c.inside + "\"";
      const std::string text = quoted + std::string(140, ' ');
      const std::string shown =
          text::debug_quote(c.inside.substr(0, 30)) + " after " + std::to_string(lead) + " bytes";
      Scanner scanner;
      scanner.begin(text.data() + text.size());
      bool plain = !c.plain;
      const char* const end = scanner.string(text.data(), plain);
      if (c.fault == Fault::none) {
        EXPECT_EQ(end, text.data() + quoted.size()) << shown;
        EXPECT_EQ(plain, c.plain) << shown;
        EXPECT_EQ(scanner.rewritten_escapes() != 0, c.rewritten) << shown;
      } else {
        EXPECT_EQ(end, nullptr) << shown;
        EXPECT_EQ(scanner.refusal().fault, c.fault) << shown;
        EXPECT_EQ(scanner.refusal().at - text.data(), static_cast<std::ptrdiff_t>(1 + lead + c.at))
            << shown;
      }
    }
  }
}

// The same on random strings of the bytes that matter to a string's
// reading: each read where the text ends just past it, byte by byte, and
// again with a long text after it, a window at a time, to the same end.
TEST(JsonScanner, AStringReadsTheSameWithTextAfterItOnRandomStrings) {
  const std::vector<std::string> pieces = {"a",
                                           "a",
                                           "a",
                                           "a",
                                           "o",
                                           " ",
                                           "\"",
                                           "\\",
                                           "\\n",
                                           "\\\"",
                                           "\\\\",
                                           "\\/",
                                           "\\u00e9",
                                           "\\ud83d",
                                           "\\ude00",
                                           "\\u12",
                                           "\\q",
                                           "\x01",
                                           "\n",
                                           "\xc3\xa9",
                                           "\xc3",
                                           "\xa9",
                                           "\xe6\x97\xa5",
                                           "\xf0\x9f\x98\x80",
                                           "\xed\xa0\x80",
                                           "\xff",
                                           std::string(40, 'x'),
                                           std::string(70, 'y')};
  std::mt19937 random(20261215);
  Scanner alone;
  Scanner followed;
  for (int round = 0; round < 20000; ++round) {
    std::string inside;
    const std::size_t count = random() % 24;
    for (std::size_t i = 0; i < count; ++i)
      inside += pieces[random() % pieces.size()];
    const std::string quoted = "\"" + inside + "\"";
    const std::string text = quoted + std::string(200, ' ');
    alone.begin(quoted.data() + quoted.size());
    followed.begin(text.data() + text.size());
    bool plain_alone = false;
    bool plain_followed = true;
    const std::size_t rewritten_alone = alone.rewritten_escapes();
    const std::size_t rewritten_followed = followed.rewritten_escapes();
    const char* const end_alone = alone.string(quoted.data(), plain_alone);
    const char* const end_followed = followed.string(text.data(), plain_followed);
    // Where the text ends inside the string, the two readings differ by
    // the text after it.
    if (end_alone == nullptr && alone.refusal().fault == Fault::string_end) continue;
    const std::string shown = text::debug_quote(inside);
    ASSERT_EQ(end_alone == nullptr, end_followed == nullptr) << shown;
    if (end_alone != nullptr) {
      EXPECT_EQ(end_alone - quoted.data(), end_followed - text.data()) << shown;
      EXPECT_EQ(plain_alone, plain_followed) << shown;
      EXPECT_EQ(alone.rewritten_escapes() - rewritten_alone,
                followed.rewritten_escapes() - rewritten_followed)
          << shown;
    } else {
      EXPECT_EQ(alone.refusal().fault, followed.refusal().fault) << shown;
      EXPECT_EQ(alone.refusal().at - quoted.data(), followed.refusal().at - text.data()) << shown;
    }
  }
}

TEST(JsonScanner, TypesNumbersAsTheStrictReaderDoes) {
  struct Typed {
    std::string token;
    Number::Kind kind;
    double value;
  };
  const std::vector<Typed> cases = {
      {"0", Number::Kind::unsigned_integer, 0},
      {"18446744073709551615", Number::Kind::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", Number::Kind::floating, 18446744073709551616.0},
      {"-9223372036854775808", Number::Kind::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", Number::Kind::floating, -9223372036854775809.0},
      {"-0", Number::Kind::signed_integer, 0},
      {"2.5e-3", Number::Kind::floating, 2.5e-3},
      {"1e-400", Number::Kind::floating, 0},
  };
  for (const Typed& c : cases) {
    const Number n = number_value(c.token);
    EXPECT_EQ(n.kind, c.kind) << c.token;
    EXPECT_EQ(n.as_double(), c.value) << c.token;
    EXPECT_EQ(n.as_double(), as_f64(parse_strict(c.token))) << c.token;
  }
}

} // namespace
} // namespace ovrin::json
