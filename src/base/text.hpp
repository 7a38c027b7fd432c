#pragma once
// Text helpers. Text from outside (files, child output, the environment, the
// command line) may be invalid UTF-8: it is checked or decoded lossily here,
// never trusted. Widths and cuts count characters (code points), not bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::text {

bool is_valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string decode_lossy(std::string_view s);

// The part of a path text after its last '/'.
std::string_view file_name_of(std::string_view path);

// A byte that is a whole ASCII character other than white space. Inline:
// the loops that count or trim characters ask it of every byte.
inline bool is_ascii_ink(char c) {
  return c > ' ' && c < 0x7F;
}

// Unicode white space (the White_Space property) removed from the ends.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Inline: most texts trimmed (each paragraph of a transcript) start and end
// with ink, and are told so with two looks.
inline std::string_view trim(std::string_view s) {
  if (!s.empty() && is_ascii_ink(s.front()) && is_ascii_ink(s.back())) return s;
  return trim_end(trim_start(s));
}
bool is_blank(std::string_view s);

// `s` without the UTF-8 byte-order mark (EF BB BF) some editors put at the
// start of a file; `s` itself when it has none.
std::string_view without_byte_order_mark(std::string_view s);
bool is_unicode_space(char32_t c);

std::string to_lower_ascii(std::string_view s);
// Full Unicode lower-casing in no particular language (ICU's root locale),
// so a character may grow ("İ" becomes "i" and a combining dot) or become
// ASCII (the Kelvin sign becomes "k"). Invalid UTF-8 is replaced first.
std::string to_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Number of characters; an invalid byte counts as one.
std::size_t char_count(std::string_view s);
// The first `n` characters of `s`.
std::string_view cut_chars(std::string_view s, std::size_t n);

// `s` padded with spaces to `width` characters; a longer `s` is left whole.
std::string pad_right(std::string_view s, std::size_t width);
std::string pad_left(std::string_view s, std::size_t width);

// The items joined with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// `s` in double quotes with the escapes a debugging display uses: quote and
// backslash escaped, \n \r \t \0, other control characters as \u{hex}.
// How messages quote a value they found.
std::string debug_quote(std::string_view s);

// What `printable` does with line breaks: a one-line display (a listing row,
// a log event, a message) escapes them like any control character, so stored
// text cannot start a line of its own; a display of a whole file keeps each
// '\n' and each '\r' right before one.
enum class Breaks { escape, keep };

// `s` made safe to show on a terminal: stored text and text from outside
// (titles an assistant proposed, file names, URLs) could otherwise retitle,
// clear or recolour the person's terminal. Invalid UTF-8 shows as U+FFFD and
// each control character (C0 but tab, DEL, C1) as `\u{hex}`, the escape
// `debug_quote` uses, and so does each format character (`is_format`). Only
// for displays: stored files keep their bytes.
std::string printable(std::string_view s, Breaks breaks = Breaks::escape);

// A control character: C0 but tab, DEL, or C1. What `printable` escapes.
bool is_control(char32_t c);

// A format character (general category Cf): the bidi controls (U+202E, the
// right-to-left override, among them), zero-width characters, soft hyphens,
// tags. They draw nothing of their own but can reorder or hide the text
// around them, so `printable` escapes them as it does control characters.
bool is_format(char32_t c);

// `s` as one word for a POSIX shell, for commands printed for the person to
// paste: as it is when it is not empty and holds only ASCII letters, digits
// and "_./:,+@-", else in single quotes with each single quote written as
// '\''. So a path holding spaces, quotes, `$(...)` or a glob runs nothing
// and reaches the command as exactly the path (in zsh as well).
std::string shell_quote(std::string_view s);

// `s` in single quotes whatever it holds, each single quote written as
// '\''. For texts others match word for word (the pre-receive hook's `B=`
// line, which the doctor looks for) and for commands another machine's shell
// reads, where the quotes are what git itself writes.
std::string shell_quote_always(std::string_view s);

// `s` with the password of every URL in it replaced by "***": in each
// "scheme://user:password@host/…" (the host part ends at the first '/', '?',
// '#' or white space; the password runs from the user's ':' to the host
// part's last '@'). A password written into a remote must never reach a
// message, a log line or a listing, and libgit2's own messages quote the URL
// they were given. Anything else is returned unchanged.
std::string hide_url_passwords(std::string_view s);

// White-space runs collapsed to one space, the ends trimmed, and a text longer
// than `max_chars` cut to `max_chars` characters followed by "…".
std::string truncate_one_line(std::string_view s, std::size_t max_chars);

// One decoded character: its code point and byte length. An invalid sequence
// decodes as U+FFFD with `valid` false and the length of its maximal subpart.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Decoded decode_at(std::string_view s, std::size_t pos);
// The length of `s` without a character cut short at its very end (the
// first bytes of a sequence whose last ones are missing), so that bytes cut
// at a count, or still being written, end on a whole character. Invalid
// bytes elsewhere are left as they are.
std::size_t whole_characters_length(std::string_view s);
void append_utf8(std::string& out, char32_t c);

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
int hex_digit_value(char c);

// The Unicode Alphabetic property (letters of every script, and marks and
// numbers that behave as letters), as ICU knows it.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No: digits, letter-like numbers (Roman numerals)
// and other numbers (superscripts, fractions) of every script.
bool is_numeric(char32_t c);

// The lines of `s`, as every reader of command and model output takes them:
// cut after each '\n'; each piece loses its '\n' and then one '\r' at its end.
// A text that ends with '\n' yields no empty last line; "" yields no line.
std::vector<std::string_view> split_lines(std::string_view s);

} // namespace ovrin::text
