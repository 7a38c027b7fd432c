#pragma once
// Text helpers that append to a buffer the caller keeps, for readers that
// render much text into one place (a transcript) and would otherwise make a
// string of every piece.

#include "base/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::text {

// `printable(s, breaks)` appended to `out`.
void append_printable(std::string& out, std::string_view s, Breaks breaks = Breaks::escape);

// `truncate_one_line(s, max_chars)` appended to `out`.
void append_one_line(std::string& out, std::string_view s, std::size_t max_chars);

// `printable(truncate_one_line(s, max_chars))` appended to `out`, in one
// pass.
void append_printable_one_line(std::string& out, std::string_view s, std::size_t max_chars);

// `truncate_one_line` (and `printable` of it, when asked) of a text that
// comes in pieces, appended to `out` as they come: a text written as it is
// shown (a tool call's input, from the bytes it was read from) is folded
// as it is written, and left off once the line is full. Each piece ends
// between two characters.
class OneLineWriter {
public:
  // What `out` already holds is kept.
  OneLineWriter(std::string& out, std::size_t max_chars, bool printable);

  // Adds `piece` to the line; false once more than `max_chars` characters
  // have come, when the line is cut and what follows is not looked at.
  bool add(std::string_view piece);
  bool full() const { return over_; }
  // Fewer bytes than this cannot fill the line: every character of it
  // takes at least one. A line of no limit is never full.
  std::size_t bytes_before_full() const {
    const std::size_t left = max_chars_ - chars_;
    return left == std::string::npos ? left : left + 1;
  }
  // Cuts the line with "…" when more came than it holds.
  void finish();

private:
  void add_space_before_character();
  void add_character(std::string_view bytes, const Decoded& decoded);

  std::string& out_;
  const std::size_t start_;
  const std::size_t max_chars_;
  const bool printable_;
  std::size_t chars_ = 0;
  // Where the first `max_chars` characters end, past `start_`.
  std::size_t cut_ = std::string::npos;
  bool in_space_ = false;
  bool over_ = false;
};

} // namespace ovrin::text
