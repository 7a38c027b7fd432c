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
// pass over the usual text (printable ASCII with single spaces, no longer
// than `max_chars`); `room` holds the one line of any other on its way.
void append_printable_one_line(std::string& out, std::string_view s, std::size_t max_chars,
                               std::string& room);

} // namespace ovrin::text
