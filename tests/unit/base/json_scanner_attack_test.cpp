// A string's reading where a hostile writer would aim at it: its escapes
// and multi-byte characters at every place against the edges of the
// windows it is read in, and the text's end at every place against them
// too. The text sits at the very end of a heap buffer of its own size, so
// a byte read past its end is caught by the address sanitizer instead of
// landing on a string's terminating NUL.

#include "base/json_scanner.hpp"
#include "base/text.hpp"
#include "support/repeated.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::json {
namespace {

// `text` copied into a buffer that ends where it ends.
class ExactBuffer {
public:
  explicit ExactBuffer(const std::string& text)
      : bytes_(new char[text.size()]), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  const char* begin() const { return bytes_.get(); }
  const char* end() const { return bytes_.get() + size_; }

private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

struct WindowStringCase {
  std::string inside; // the string's inside, up to where it is refused
  Fault fault;        // Fault::none: accepted
  std::size_t at;     // the byte refused, as an offset in `inside`
  bool plain = false;
  std::size_t rewritten = 0; // its `\u` and `\/` escapes, a pair counted once
};

const std::vector<WindowStringCase>& window_string_cases() {
  static const std::vector<WindowStringCase> cases = {
      {std::string(150, 'o'), Fault::none, 0, true},
      {"\x7f"
       " is no control character",
       Fault::none, 0, true},
      {R"(\"\\\/\b\f\n\r\t\u00e9\u00E9\ud83d\ude00)", Fault::none, 0, false, 4},
      // Backslashes whose second byte is a backslash or a quote, one after
      // another: one of them falls on every byte of a window.
      {testing::repeated(R"(\\)", 40) + testing::repeated(R"(\")", 40), Fault::none, 0},
      {testing::repeated(R"(\ud83d\ude00)", 12), Fault::none, 0, false, 12},
      {testing::repeated(R"(\u2028/\/)", 12), Fault::none, 0, false, 24},
      {testing::repeated("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", 12), Fault::none, 0, true},
      {R"(\ud800)", Fault::code_point, 6},        // a lone high surrogate before the quote
      {R"(\ud800\u0041)", Fault::code_point, 11}, // not followed by a low one
      {R"(\ud800\n)", Fault::code_point, 7},      // followed by another escape
      {R"(\ud800\ud800)", Fault::code_point, 11}, // followed by a high one
      {R"(\udc00\ud800)", Fault::code_point, 5},  // a lone low surrogate
      {R"(\q)", Fault::escape, 1},                // an escape JSON does not have
      {"\\\x01", Fault::escape, 1},               // a control character escaped
      {"\\\xc3\xa9", Fault::escape, 1},           // a multi-byte character escaped
      {R"(\u12g4)", Fault::escape, 4},            // a `\u` without four hex digits
      {R"(\ud83d\ude0g)", Fault::escape, 11},     // nor its low surrogate
      {"a\nb", Fault::control_character, 1},      // a line feed ends a line's text
      {"a\x01", Fault::control_character, 1},
      {"\xff", Fault::utf8, 0},            // a byte that starts no sequence
      {"\xa9", Fault::utf8, 0},            // a lone continuation byte
      {"\xc3(", Fault::utf8, 1},           // a sequence cut by a plain byte
      {"\xe6\x97\"", Fault::utf8, 2},      // or by the closing quote
      {"\xf0\x9f\x98\\n", Fault::utf8, 3}, // or by an escape
      {"\xc0\xaf", Fault::utf8, 0},        // an overlong form
      {"\xe0\x80\x80", Fault::utf8, 1},
      {"\xed\xa0\x80", Fault::utf8, 1},     // an encoded surrogate
      {"\xf4\x90\x80\x80", Fault::utf8, 1}, // past U+10FFFF
  };
  return cases;
}

// The bytes after a string: each would stop its reading, were it read on
// past the closing quote.
std::string stops_after(std::size_t size) {
  static const std::string stops = "\"\\\xc3\n\x01\xff";
  std::string s;
  for (std::size_t i = 0; i < size; ++i)
    s += stops[i % stops.size()];
  return s;
}

// Every case, with 0 to 140 bytes before it in the string, so that each of
// its bytes falls on every place of the first two windows, and with 0 to 64
// bytes after the string before the buffer ends: a string read a window at
// a time up to the buffer's last window, and one left to the byte loop
// near the end, read alike, in line mode or not.
TEST(JsonScannerAttack, AStringReadsTheSameWhereverTheBufferEnds) {
  for (const WindowStringCase& c : window_string_cases()) {
    for (std::size_t lead = 0; lead <= 140; ++lead) {
      const std::string quoted = "\"" + std::string(lead, 'a') + c.inside + "\"";
      for (std::size_t after = 0; after <= 64; ++after) {
        const ExactBuffer buffer(quoted + stops_after(after));
        const std::string shown = text::debug_quote(c.inside.substr(0, 30)) + " after " +
                                  std::to_string(lead) + " bytes, " + std::to_string(after) +
                                  " bytes before the buffer's end";
        for (const bool line_mode : {false, true}) {
          Scanner scanner;
          scanner.begin(buffer.end(), line_mode);
          bool plain = !c.plain;
          const char* const end = scanner.string(buffer.begin(), plain);
          if (c.fault == Fault::none) {
            ASSERT_EQ(end, buffer.begin() + quoted.size()) << shown;
            EXPECT_EQ(plain, c.plain) << shown;
            EXPECT_EQ(scanner.rewritten_escapes(), c.rewritten) << shown;
          } else {
            ASSERT_EQ(end, nullptr) << shown;
            EXPECT_EQ(scanner.refusal().fault, c.fault) << shown;
            EXPECT_EQ(scanner.refusal().at - buffer.begin(),
                      static_cast<std::ptrdiff_t>(1 + lead + c.at))
                << shown;
          }
        }
      }
    }
  }
}

// The same strings with the buffer ending inside them, at every byte: none
// is accepted, none is read past the buffer's end, and each is refused on
// the byte its own fault lies on when the buffer holds it, else at the
// buffer's end, where the string, an escape or a character was cut short.
TEST(JsonScannerAttack, AStringCutByTheBufferEndIsRefusedAtItsEnd) {
  for (const WindowStringCase& c : window_string_cases()) {
    // An accepted string is cut before its closing quote at the latest.
    const std::size_t fault_at = c.fault == Fault::none ? c.inside.size() : c.at;
    for (std::size_t lead = 0; lead <= 140; ++lead) {
      for (std::size_t cut = 0; cut <= c.inside.size(); ++cut) {
        const std::string text = "\"" + std::string(lead, 'a') + c.inside.substr(0, cut);
        const ExactBuffer buffer(text);
        const std::string shown = text::debug_quote(c.inside.substr(0, 30)) + " after " +
                                  std::to_string(lead) + " bytes, cut after " + std::to_string(cut);
        for (const bool line_mode : {false, true}) {
          Scanner scanner;
          scanner.begin(buffer.end(), line_mode);
          bool plain = false;
          ASSERT_EQ(scanner.string(buffer.begin(), plain), nullptr) << shown;
          EXPECT_EQ(scanner.refusal().at - buffer.begin(),
                    static_cast<std::ptrdiff_t>(1 + lead + std::min(cut, fault_at)))
              << shown;
          if (cut > fault_at) {
            EXPECT_EQ(scanner.refusal().fault, c.fault) << shown;
          } else {
            const Fault cut_short[] = {Fault::string_end, Fault::utf8, Fault::code_point};
            EXPECT_NE(
                std::find(std::begin(cut_short), std::end(cut_short), scanner.refusal().fault),
                std::end(cut_short))
                << shown;
          }
        }
      }
    }
  }
}

} // namespace
} // namespace ovrin::json
