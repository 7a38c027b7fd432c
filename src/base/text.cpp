#include "base/text.hpp"

#include "base/escapes.hpp"
#include "base/json_bytes.hpp"
#include "base/text_into.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovrin::text {

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F; // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    const unsigned char b = byte(pos + i);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // Runs of ASCII many bytes at a time: most text is ASCII, and files are
  // read whole through here.
  for (const char* p = json_bytes::ascii_run_end(begin, end); p != end;
       p = json_bytes::ascii_run_end(p, end)) {
    const Decoded d = decode_at(s, static_cast<std::size_t>(p - begin));
    if (!d.valid) return false;
    p += d.length;
  }
  return true;
}

std::size_t whole_characters_length(std::string_view s) {
  const std::size_t size = s.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::size_t lead = size - back;
    const auto c = static_cast<unsigned char>(s[lead]);
    if ((c & 0xC0) == 0x80) continue; // a continuation byte: look further back
    if (c < 0xC2 || c > 0xF4) return size;
    const Decoded d = decode_at(s, lead);
    return !d.valid && lead + d.length == size ? lead : size;
  }
  return size;
}

std::string decode_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += d.length;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view without_byte_order_mark(std::string_view s) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  if (s.starts_with(mark)) s.remove_prefix(mark.size());
  return s;
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view trim_start(std::string_view s) {
  if (!s.empty() && is_ascii_ink(s.front())) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    if (!d.valid || !is_unicode_space(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  if (!s.empty() && is_ascii_ink(s.back())) return s;
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode_at(s, start);
    if (!d.valid || start + d.length != end || !is_unicode_space(d.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_at(s, i).length;
  }
  return n;
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_at(s, i).length;
  }
  return s.substr(0, i);
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (const std::string_view escape = short_escape(byte); !escape.empty()) {
      out += escape;
    } else if (byte == 0) {
      out += "\\0";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u{";
      if (byte >= 0x10) out += hex[byte >> 4];
      out += hex[byte & 0xf];
      out += '}';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool is_control(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f);
}

bool is_format(char32_t c) {
  return c >= 0xad && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

namespace {

#if defined(__SSE2__)
// The bytes of `block` that end a run of printable ASCII: DEL, and those
// below a space (as signed bytes, those outside ASCII are negative: below
// it like the control characters) but for any equal to `kept`.
__m128i run_stops(__m128i block, __m128i kept) {
  const __m128i below = _mm_cmplt_epi8(block, _mm_set1_epi8(' '));
  return _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(block, kept), below),
                      _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F)));
}
#endif

// Where the run of printable ASCII that starts at `i` in `s` ends; line
// feeds belong to the run when `breaks` keeps them, so prose goes over as
// one run of its lines.
std::size_t ascii_run_end(std::string_view s, std::size_t i, Breaks breaks) {
  const char kept = breaks == Breaks::keep ? '\n' : ' ';
#if defined(__SSE2__)
  const __m128i kept_bytes = _mm_set1_epi8(kept);
  // Prose runs for thousands of bytes: four blocks are looked at before one
  // answer is waited for, and the block that stops is found below.
  while (s.size() - i >= 64) {
    const auto stops_at = [&](std::size_t at) {
      return run_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at)),
                       kept_bytes);
    };
    const __m128i any = _mm_or_si128(_mm_or_si128(stops_at(i), stops_at(i + 16)),
                                     _mm_or_si128(stops_at(i + 32), stops_at(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (s.size() - i >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int found = _mm_movemask_epi8(run_stops(bytes, kept_bytes));
    if (found != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    i += 16;
  }
  // The last few bytes of a text of sixteen or more are looked at in the
  // sixteen that end it, those already passed masked out, instead of one
  // at a time.
  if (i < s.size() && s.size() >= 16) {
    const std::size_t from = s.size() - 16;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(run_stops(bytes, kept_bytes)));
    const unsigned ahead = found >> (i - from);
    return ahead != 0 ? i + static_cast<std::size_t>(__builtin_ctz(ahead)) : s.size();
  }
#endif
  while (i < s.size() && (s[i] >= ' ' || s[i] == kept) && s[i] < 0x7F)
    ++i;
  return i;
}

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that end a single-spaced run: those that
// are not printable ASCII (as signed bytes, those outside ASCII are
// negative: below a space like the control characters), and a space that
// another follows. Reads seventeen bytes.
unsigned single_spaced_stops(const char* p) {
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  // A space is no control character: kept or not, it does not stop a run.
  const __m128i stop =
      _mm_or_si128(run_stops(bytes, space),
                   _mm_and_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(next, space)));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// Where the printable ASCII from `i` on ends, or a space that another
// follows: sixteen bytes at a time, as most of a tool call's input is words
// with one space between them.
std::size_t single_spaced_run_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  for (; s.size() - i >= 17; i += 16) {
    if (const unsigned found = single_spaced_stops(s.data() + i); found != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(found));
  }
  // The last few bytes but the very last are looked at in the seventeen
  // that end the text, those already passed masked out; the last byte has
  // no byte after it, so only whether it is printable is asked below.
  if (s.size() - i >= 2 && s.size() >= 17) {
    const std::size_t from = s.size() - 17;
    const unsigned ahead = single_spaced_stops(s.data() + from) >> (i - from);
    if (ahead != 0) return i + static_cast<std::size_t>(__builtin_ctz(ahead));
    i = s.size() - 1;
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] < ' ' || s[i] >= 0x7F) break;
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') break;
  }
  return i;
}

} // namespace

std::string printable(std::string_view s, Breaks breaks) {
  std::string out;
  out.reserve(s.size());
  append_printable(out, s, breaks);
  return out;
}

void append_printable(std::string& out, std::string_view s, Breaks breaks) {
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII, most of any text, goes over as a run, with the line
    // feeds it keeps.
    const std::size_t run = ascii_run_end(s, i, breaks);
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const Decoded d = decode_at(s, i);
    const bool kept_break =
        breaks == Breaks::keep &&
        (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'));
    if (!d.valid) {
      append_utf8(out, 0xFFFD);
    } else if ((is_control(d.code_point) && !kept_break) || is_format(d.code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
}

namespace {

// What a POSIX shell (and zsh) takes as a plain word character wherever it
// stands: no quoting, expansion, globbing or separating meaning.
bool is_plain_shell_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:,+@-").find(c) != std::string_view::npos;
}

} // namespace

std::string shell_quote(std::string_view s) {
  if (!s.empty() && std::all_of(s.begin(), s.end(), is_plain_shell_byte)) return std::string(s);
  return shell_quote_always(s);
}

std::string shell_quote_always(std::string_view s) {
  std::string quoted = "'";
  for (const char c : s) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string truncate_one_line(std::string_view s, std::size_t max_chars) {
  std::string collapsed;
  collapsed.reserve(std::min(s.size(), max_chars) + 8);
  append_one_line(collapsed, s, max_chars);
  return collapsed;
}

namespace {

// Printable ASCII with single spaces inside it, most of what is shown, is
// one line as it stands, and printable too.
bool is_one_line_as_it_stands(std::string_view s, std::size_t max_chars) {
  return s.size() <= max_chars && single_spaced_run_end(s, 0) == s.size() &&
         (s.empty() || (s.front() != ' ' && s.back() != ' '));
}

} // namespace

OneLineWriter::OneLineWriter(std::string& out, std::size_t max_chars, bool printable)
    : out_(out), start_(out.size()), max_chars_(max_chars), printable_(printable) {}

// The one space that a run of white space between two characters folds to.
void OneLineWriter::add_space_before_character() {
  in_space_ = false;
  if (++chars_ > max_chars_) {
    over_ = true;
    return;
  }
  out_ += ' ';
  if (chars_ == max_chars_) cut_ = out_.size() - start_;
}

void OneLineWriter::add_character(std::string_view bytes, const Decoded& decoded) {
  if (++chars_ > max_chars_) {
    over_ = true;
    return;
  }
  if (!decoded.valid) {
    append_utf8(out_, 0xFFFD);
  } else if (printable_ && (is_control(decoded.code_point) || is_format(decoded.code_point))) {
    out_ += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.code_point));
  } else {
    out_.append(bytes);
  }
  if (chars_ == max_chars_) cut_ = out_.size() - start_;
}

bool OneLineWriter::add(std::string_view s) {
  for (std::size_t i = 0; i < s.size() && !over_;) {
    if (s[i] == ' ') {
      in_space_ = true;
      ++i;
      continue;
    }
    // Printable ASCII whose spaces stand alone, most of any text (words and
    // the single spaces between them), is its own one line: it goes over
    // as one run, less a space it ends with, which may start a wider gap.
    std::size_t run = single_spaced_run_end(s, i);
    if (run > i && s[run - 1] == ' ') --run;
    if (run > i) {
      if (in_space_ && out_.size() > start_) add_space_before_character();
      if (over_) break;
      in_space_ = false;
      const std::size_t kept = std::min(run - i, max_chars_ - chars_);
      out_.append(s.substr(i, kept));
      chars_ += kept;
      if (kept > 0 && chars_ == max_chars_) cut_ = out_.size() - start_;
      if (kept < run - i) {
        ++chars_;
        over_ = true;
        break;
      }
      i = run;
      continue;
    }
    const Decoded d = decode_at(s, i);
    const std::string_view bytes = s.substr(i, d.length);
    i += d.length;
    if (d.valid && is_unicode_space(d.code_point)) {
      in_space_ = true;
      continue;
    }
    if (in_space_ && out_.size() > start_) add_space_before_character();
    in_space_ = false;
    if (!over_) add_character(bytes, d);
  }
  return !over_;
}

void OneLineWriter::finish() {
  if (!over_) return;
  out_.resize(start_ + (cut_ == std::string::npos ? 0 : cut_));
  out_ += "…";
}

namespace {

// `s` folded to one line and appended to `out`, made printable when asked:
// printable ASCII with single spaces, within the limit, as it stands.
void append_folded(std::string& out, std::string_view s, std::size_t max_chars, bool printable) {
  if (is_one_line_as_it_stands(s, max_chars)) {
    out.append(s);
    return;
  }
  OneLineWriter line(out, max_chars, printable);
  line.add(s);
  line.finish();
}

} // namespace

void append_one_line(std::string& collapsed, std::string_view s, std::size_t max_chars) {
  append_folded(collapsed, s, max_chars, false);
}

void append_printable_one_line(std::string& out, std::string_view s, std::size_t max_chars) {
  append_folded(out, s, max_chars, true);
}

bool is_alphabetic(char32_t c) {
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view s) {
  const std::string valid = decode_lossy(s);
  if (valid.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::u16string wide(valid.size(), u'\0'); // never more UTF-16 units than UTF-8 bytes
  int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  // Lower-casing grows a text by at most three units per unit.
  std::u16string lower(static_cast<std::size_t>(wide_length) * 3 + 1, u'\0');
  const int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                            wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return valid;
  std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::string hide_url_passwords(std::string_view s) {
  constexpr std::string_view host_part_ends = "/?# \t\r\n";
  std::string shown;
  std::size_t copied = 0;
  for (std::size_t scheme_end = s.find("://"); scheme_end != std::string_view::npos;) {
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(s.find_first_of(host_part_ends, start), s.size());
    const std::string_view host_part = s.substr(start, end - start);
    const std::size_t at = host_part.rfind('@');
    const std::size_t colon =
        at == std::string_view::npos ? std::string_view::npos : host_part.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      shown.append(s.substr(copied, start + colon + 1 - copied));
      shown += "***";
      copied = start + at;
    }
    scheme_end = s.find("://", end);
  }
  shown.append(s.substr(copied));
  return shown;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

} // namespace ovrin::text
