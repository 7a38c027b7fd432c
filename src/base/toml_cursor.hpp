#pragma once
// A position in a TOML text, for the scanners that walk a text without
// parsing it: the comment-keeping editor's layout scanner and the strict
// reader's nesting check. What they share is how a text is stepped through,
// including the one construct both must skip whole, the multi-line string.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::toml_cursor {

class Cursor {
protected:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool next_is(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  // Steps past a multi-line string opened by three `quote`s at the cursor.
  // Up to two more quotes right before the closing three belong to the
  // content. False when the text ends before the string does.
  bool skip_multi_line_string(char quote) {
    const std::string delimiter(3, quote);
    pos_ += 3;
    while (!at_end()) {
      if (peek() == '\\' && quote == '"') {
        pos_ += 2;
      } else if (next_is(delimiter)) {
        pos_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra)
          ++pos_;
        return true;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

} // namespace ovrin::toml_cursor
