/*
 * Walks a TOML text once from front to back and records the byte range of each header and pair;
 * values are stepped over, not interpreted. `scan` runs the loop in `statements`, which skips
 * blanks, reads a key, then closing brackets or a value, then the rest of the line. The reading
 * helpers share one position: each starts where the one before it stopped, so their call order is
 * the grammar. Text that does not fit ends in `lost`, which throws.
 */
#include "base/toml_layout.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/toml_cursor.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace ovrin::toml_layout {

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

class Scanner : toml_cursor::Cursor {
public:
  explicit Scanner(std::string_view text) : Cursor(text) {}

  std::vector<Statement> statements() {
    // The mark is stepped over, not cut off, so that spans still count from the first byte of the
    // caller's text.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    std::vector<Statement> out;
    // At most one statement per line; growing the vector would move every
    // statement again and again in a long file.
    out.reserve(static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) + 1);
    // Key of the latest header, put before each pair's own key; empty until the first header,
    // which gives pairs at the top a depth of 0.
    std::vector<std::string> table;
    for (;;) {
      skip_blank_lines();
      if (at_end()) return out;
      Statement s;
      // The cursor stands past any indentation here, and that belongs to the statement's lines
      // too.
      s.lines.begin = line_start(pos_);
      if (peek() == '[') {
        ++pos_;
        s.kind = StatementKind::table;
        if (peek() == '[') {
          ++pos_;
          s.kind = StatementKind::array_table;
        }
        s.path = key().parts;
        expect(']');
        if (s.kind == StatementKind::array_table) expect(']');
        table = s.path;
      } else {
        Key k = key();
        expect('=');
        skip_space();
        // Blanks around the value stay outside its span: `a = 1 # x` gives [4, 5), while `lines`
        // runs on through the comment and line break.
        const std::size_t start = pos_;
        value();
        s.value = {start, pos_};
        s.last_key = k.last;
        // Under `[a.b]`, the pair `c.d = 1` gets the path a, b, c, d with depth 2.
        s.table_depth = table.size();
        s.path = table;
        s.path.insert(s.path.end(), k.parts.begin(), k.parts.end());
      }
      end_of_line();
      s.lines.end = pos_;
      out.push_back(std::move(s));
    }
  }

private:
  struct Key {
    std::vector<std::string> parts;
    Span last;
  };

  [[noreturn]] void lost() const {
    throw Error(fmt::format("unexpected text at byte {} of a TOML file", pos_));
  }

  void expect(char c) {
    skip_space();
    if (peek() != c) lost();
    ++pos_;
  }

  std::size_t line_start(std::size_t offset) const {
    // At offset 0, `offset - 1` would wrap round and search the whole text.
    const std::size_t nl = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    if (begin == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") return 3;
    return begin;
  }

  void skip_space() {
    while (peek() == ' ' || peek() == '\t')
      ++pos_;
  }

  void skip_comment() {
    if (peek() != '#') return;
    // At the end `peek` gives '\0', which is no line break, so without the `at_end` test this loop
    // would never stop.
    while (!at_end() && peek() != '\n')
      ++pos_;
  }

  // White space, line breaks and comments, as between statements and inside
  // arrays.
  void skip_blank_lines() {
    for (;;) {
      skip_space();
      skip_comment();
      // A '\r' is passed only as half of "\r\n"; a lone one stays and fails in whatever reads
      // next.
      if (peek() == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
      if (peek() != '\n') return;
      ++pos_;
    }
  }

  // After a statement: white space, an optional comment, then the line break.
  void end_of_line() {
    skip_space();
    skip_comment();
    if (peek() == '\r') ++pos_;
    if (at_end()) return;
    if (peek() != '\n') lost();
    ++pos_;
  }

  // Stops at the first non-blank that is not a dot, leaving '=' or ']' to the caller. `last` is
  // set before blanks are skipped: for `a . "b.c" = 1` the parts are a and b.c, and `last` is [4,
  // 9), quotes included.
  Key key() {
    Key k;
    for (;;) {
      skip_space();
      const std::size_t start = pos_;
      if (peek() == '"') {
        k.parts.push_back(basic_string());
      } else if (peek() == '\'') {
        k.parts.push_back(literal_string());
      } else {
        while (!at_end() && is_bare_key_char(peek()))
          ++pos_;
        // An empty bare part, as in `a..b`, ends here; an empty quoted one is accepted.
        if (pos_ == start) lost();
        k.parts.emplace_back(text_.substr(start, pos_ - start));
      }
      k.last = {start, pos_};
      skip_space();
      if (peek() != '.') return k;
      ++pos_;
    }
  }

  // Exactly `n` hexadecimal digits as a code point.
  char32_t hex_digits(std::size_t n) {
    char32_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int digit = text::hex_digit_value(peek());
      if (digit < 0) lost();
      c = (c << 4) | static_cast<char32_t>(digit);
      ++pos_;
    }
    return c;
  }

  // A one-line basic string, unescaped.
  std::string basic_string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end() || peek() == '\n') lost();
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte yields '\0', which falls to the default case.
      const char e = at_end() ? '\0' : text_[pos_++];
      switch (e) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        text::append_utf8(out, hex_digits(2));
        break;
      case 'u':
        text::append_utf8(out, hex_digits(4));
        break;
      case 'U':
        text::append_utf8(out, hex_digits(8));
        break;
      default:
        lost();
      }
    }
  }

  std::string literal_string() {
    ++pos_;
    const std::size_t start = pos_;
    while (!at_end() && peek() != '\'' && peek() != '\n')
      ++pos_;
    if (peek() != '\'') lost();
    // The length is taken before the increment, which then steps past the closing quote.
    return std::string(text_.substr(start, pos_++ - start));
  }

  void multi_line_string(char quote) {
    if (!skip_multi_line_string(quote)) lost();
  }

  void value() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      // Tested first, or `"""` would pass for an empty string with a stray quote behind it.
      if (next_is(std::string(3, c))) {
        multi_line_string(c);
      } else if (c == '"') {
        basic_string();
      } else {
        literal_string();
      }
    } else if (c == '[') {
      ++pos_;
      for (;;) {
        skip_blank_lines();
        // Testing for the bracket on each round accepts both `[]` and a comma after the last
        // element.
        if (peek() == ']') break;
        value();
        skip_blank_lines();
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != ']') {
          lost();
        }
      }
      ++pos_;
    } else if (c == '{') {
      ++pos_;
      for (;;) {
        skip_blank_lines();
        if (peek() == '}') break;
        key();
        expect('=');
        skip_space();
        value();
        skip_blank_lines();
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != '}') {
          lost();
        }
      }
      ++pos_;
    } else {
      // A number, boolean, date or time; a date and a time may be joined by
      // one space, so the value ends at the last non-blank before a
      // delimiter.
      const std::size_t start = pos_;
      std::size_t end = pos_;
      while (!at_end() && std::string_view(",]}#\r\n").find(peek()) == std::string_view::npos) {
        ++pos_;
        if (text_[pos_ - 1] != ' ' && text_[pos_ - 1] != '\t') end = pos_;
      }
      // Nothing stood before the delimiter, as in `a = # x`.
      if (end == start) lost();
      pos_ = end;
    }
  }
};

} // namespace

std::vector<Statement> scan(std::string_view text) {
  // The statements hold offsets and their own strings, so they do not depend on `text` staying
  // alive.
  return Scanner(text).statements();
}

std::string_view line_ending(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

} // namespace ovrin::toml_layout
