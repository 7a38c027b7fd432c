#include "base/json_scanner.hpp"

#include "base/json_bytes.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace ovrin::json {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The four hex digits at `p` (which has at least four bytes), or -1.
int code_unit(const char* p) {
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = text::hex_digit_value(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A number's value as the strict reader reads it, for tokens past the range
// `from_chars` gives a value for (underflow reads as the nearest double,
// overflow as infinity).
double strtod_c(std::string_view token) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(token);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

void append_code_point(std::string& to, char32_t code) {
  if (code < 0x80) {
    to += static_cast<char>(code);
  } else {
    text::append_utf8(to, code);
  }
}

} // namespace

bool NameCheck::close_comparing(std::size_t first) {
  bool unique = true;
  const std::size_t n = names_.size() - first;
  if (n <= 8) {
    // Names of different lengths, the usual case, are told apart without
    // comparing their bytes.
    for (std::size_t i = first; i < names_.size() && unique; ++i)
      for (std::size_t j = i + 1; j < names_.size(); ++j)
        if (names_[i].size() == names_[j].size() &&
            std::memcmp(names_[i].data(), names_[j].data(), names_[i].size()) == 0) {
          unique = false;
          break;
        }
  } else {
    sorted_.assign(names_.begin() + static_cast<std::ptrdiff_t>(first), names_.end());
    std::sort(sorted_.begin(), sorted_.end());
    unique = std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
  }
  names_.resize(first);
  return unique;
}

std::string_view NameCheck::keep(std::string decoded) {
  return decoded_.emplace_back(std::move(decoded));
}

std::nullptr_t Scanner::refuse(Fault fault, const char* at) {
  refusal_ = {fault, at};
  return nullptr;
}

const char* Scanner::skip_space(const char* p) const {
  while (p != end_) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && !line_mode_)) {
      ++p;
      continue;
    }
    break;
  }
  return p;
}

namespace {

// One escape of those that need no more than their second byte checked:
// the usual ones, which a JSON writer writes back the same.
bool is_short_escape(char c) {
  switch (c) {
  case '"':
  case '\\':
  case 'b':
  case 'f':
  case 'n':
  case 'r':
  case 't':
    return true;
  default:
    return false;
  }
}

} // namespace

template <std::uint64_t (*stops_in_64)(const char*)>
[[gnu::always_inline]] inline const char* Scanner::long_string_with(const char* p, bool& plain) {
  ++p;
  plain = true;
  // Sixty-four bytes at a time while the buffer has them (a string is read
  // within a buffer that usually goes on far past it): the stops of a
  // window are found at once, and each escape or multi-byte character is
  // passed over within it.
  while (end_ - p >= 64) {
    std::uint64_t stops = stops_in_64(p);
    std::size_t next = 64; // where the bytes not yet passed begin
    while (stops != 0) {
      const auto at = static_cast<std::size_t>(std::countr_zero(stops));
      const char* const stop = p + at;
      const auto c = static_cast<unsigned char>(*stop);
      if (c == '"') return stop + 1;
      const char* after = nullptr;
      if (c == '\\') {
        plain = false;
        after = at < 63 && is_short_escape(stop[1]) ? stop + 2 : escape(stop);
      } else if (c < 0x20) {
        return refuse(Fault::control_character, stop);
      } else {
        after = utf8(stop);
      }
      if (after == nullptr) return nullptr;
      const auto passed = static_cast<std::size_t>(after - p);
      if (passed >= 64) {
        next = passed;
        break;
      }
      stops &= ~std::uint64_t{0} << passed;
    }
    p += next;
  }
  for (;;) {
    p = json_bytes::plain_run_end(p, end_);
    if (p == end_) return refuse(Fault::string_end, end_);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      plain = false;
      p = escape(p);
    } else if (c < 0x20) {
      return refuse(Fault::control_character, p);
    } else {
      p = utf8(p);
    }
    if (p == nullptr) return nullptr;
  }
}

const char* Scanner::long_string(const char* p, bool& plain) {
  return long_string_with<json_bytes::stops_in_64>(p, plain);
}

#if defined(OVRIN_JSON_AVX2)
[[gnu::target("avx2")]] const char* Scanner::long_string_avx2(const char* p, bool& plain) {
  return long_string_with<json_bytes::stops_in_64_avx2>(p, plain);
}
#endif

// Checks and decodes in one pass: a text of many escapes (an assistant's
// prose, with a line feed every few words) is not looked through again.
const char* Scanner::string(const char* p, std::string_view& text, std::string& buffer) {
  const char* const inside = p + 1;
  // Names and words end within a few bytes: a byte loop finds their end
  // sooner than a block's worth of work, whose answer every later step has
  // to wait for, and longer texts go on in blocks.
  const char* const short_end = end_ - inside > 16 ? inside + 16 : end_;
  for (p = inside; p != short_end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      text = std::string_view(inside, static_cast<std::size_t>(p - inside));
      return p + 1;
    }
    if (c < 0x20 || c >= 0x80 || c == '\\') break;
  }
  const char* run = inside;
  bool escaped = false;
  for (;;) {
    p = json_bytes::plain_run_end(p, end_);
    if (p == end_) return refuse(Fault::string_end, end_);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (escaped) {
        buffer.append(run, p);
        text = buffer;
      } else {
        text = std::string_view(inside, static_cast<std::size_t>(p - inside));
      }
      return p + 1;
    }
    if (c == '\\') {
      const char* const next = escape(p);
      if (next == nullptr) return nullptr;
      if (!escaped) buffer.clear();
      escaped = true;
      buffer.append(run, p);
      append_code_point(buffer, decode_escape(p).code);
      p = run = next;
    } else if (c < 0x20) {
      return refuse(Fault::control_character, p);
    } else {
      p = utf8(p);
      if (p == nullptr) return nullptr;
    }
  }
}

const char* Scanner::escape(const char* p) {
  if (end_ - p < 2) return refuse(Fault::string_end, end_);
  if (is_short_escape(p[1])) return p + 2;
  switch (p[1]) {
  case '/':
    ++rewritten_escapes_;
    return p + 2;
  case 'u':
    ++rewritten_escapes_;
    break;
  default:
    return refuse(Fault::escape, p + 1);
  }
  // Four hex digits after `\u`, at `at`.
  const auto hex = [&](const char* at) -> int {
    for (int i = 0; i < 4; ++i) {
      if (at + i == end_) return refuse(Fault::string_end, end_), -1;
      if (text::hex_digit_value(at[i]) < 0) return refuse(Fault::escape, at + i), -1;
    }
    return code_unit(at);
  };
  const int unit = hex(p + 2);
  if (unit < 0) return nullptr;
  p += 6;
  if (is_low_surrogate(unit)) return refuse(Fault::code_point, p - 1);
  if (!is_high_surrogate(unit)) return p;
  // A high surrogate must be followed by the escape of a low one.
  if (p == end_) return refuse(Fault::code_point, end_);
  if (*p != '\\') return refuse(Fault::code_point, p);
  if (p + 1 == end_) return refuse(Fault::code_point, end_);
  if (p[1] != 'u') return refuse(Fault::code_point, p + 1);
  const int low = hex(p + 2);
  if (low < 0) return nullptr;
  if (!is_low_surrogate(low)) return refuse(Fault::code_point, p + 5);
  return p + 6;
}

// One multi-byte sequence, checked by the one UTF-8 decoder.
const char* Scanner::utf8(const char* p) {
  const text::Decoded d = text::decode_at({p, static_cast<std::size_t>(end_ - p)}, 0);
  if (d.valid) return p + d.length;
  // The byte that could not be taken: the first when it cannot start a
  // sequence, else the one that cannot go on with it.
  const auto lead = static_cast<unsigned char>(*p);
  return refuse(Fault::utf8, lead < 0xC2 || lead > 0xF4 ? p : p + d.length);
}

const char* Scanner::number(const char* p) {
  const char* const start = p;
  if (*p == '-') {
    ++p;
  } else if (!is_digit(*p)) {
    return refuse(Fault::unexpected, p);
  }
  const auto digits = [&] {
    if (p == end_) return refuse(Fault::end, end_), false;
    if (!is_digit(*p)) return refuse(Fault::number, p), false;
    while (p != end_ && is_digit(*p))
      ++p;
    return true;
  };
  if (p != end_ && *p == '0') {
    ++p;
  } else if (!digits()) {
    return nullptr;
  }
  bool exponent = false;
  if (p != end_ && *p == '.') {
    ++p;
    if (!digits()) return nullptr;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return nullptr;
  }
  // Only an exponent or some three hundred digits can pass a double's range.
  const auto length = static_cast<std::size_t>(p - start);
  if (!exponent && length < 300) return p;
  if (!std::isfinite(strtod_c({start, length}))) return refuse(Fault::range, start);
  return p;
}

// Where a literal that does not stand whole at `p` goes wrong.
const char* Scanner::misread_literal(const char* p, std::string_view word) {
  for (const char c : word) {
    if (p == end_) return refuse(Fault::end, end_);
    if (*p != c) return refuse(Fault::unexpected, p);
    ++p;
  }
  return p;
}

std::string_view Scanner::decoded_name(std::string_view escaped) {
  std::string decoded;
  unescape(escaped, decoded);
  return names_.keep(std::move(decoded));
}

const char* Scanner::skip_value(const char* p) {
  p = token(p);
  if (p == nullptr) return nullptr;
  bool plain = true;
  switch (*p) {
  case '{':
    return skip_object(p);
  case '[':
    return skip_array(p);
  case '"':
    return string(p, plain);
  case 't':
    return literal(p, "true");
  case 'f':
    return literal(p, "false");
  case 'n':
    return literal(p, "null");
  default:
    return number(p);
  }
}

const char* Scanner::skip_object(const char* p) {
  if (!enter(p)) return nullptr;
  p = space(p + 1);
  if (p != end_ && *p == '}') {
    leave();
    return p + 1;
  }
  NameCheck::Object object = names_.open();
  for (;;) {
    p = token(p);
    if (p == nullptr) return nullptr;
    if (*p != '"') return refuse(Fault::unexpected, p);
    std::string_view key;
    p = name(p, object, key);
    if (p == nullptr) return nullptr;
    p = past(p, ':');
    if (p == nullptr) return nullptr;
    p = skip_value(p);
    if (p == nullptr) return nullptr;
    p = token(p);
    if (p == nullptr) return nullptr;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != '}') return refuse(Fault::unexpected, p);
    ++p;
    break;
  }
  if (!names_unique(object, p)) return nullptr;
  leave();
  return p;
}

const char* Scanner::skip_array(const char* p) {
  if (!enter(p)) return nullptr;
  p = space(p + 1);
  if (p != end_ && *p == ']') {
    leave();
    return p + 1;
  }
  for (;;) {
    p = skip_value(p);
    if (p == nullptr) return nullptr;
    p = token(p);
    if (p == nullptr) return nullptr;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != ']') return refuse(Fault::unexpected, p);
    ++p;
    break;
  }
  leave();
  return p;
}

Number number_value(std::string_view token) {
  const char* const first = token.data();
  const char* const last = first + token.size();
  const bool integer = std::none_of(token.begin(), token.end(),
                                    [](char c) { return c == '.' || c == 'e' || c == 'E'; });
  Number n{Number::Kind::floating};
  if (integer && token.front() != '-') {
    if (std::from_chars(first, last, n.u).ec == std::errc()) {
      n.kind = Number::Kind::unsigned_integer;
      return n;
    }
  } else if (integer) {
    if (std::from_chars(first, last, n.i).ec == std::errc()) {
      n.kind = Number::Kind::signed_integer;
      return n;
    }
  }
  if (std::from_chars(first, last, n.d).ec != std::errc()) n.d = strtod_c(token);
  return n;
}

EscapedCode decode_escape(const char* backslash) {
  switch (backslash[1]) {
  case 'b':
    return {U'\b', backslash + 2};
  case 'f':
    return {U'\f', backslash + 2};
  case 'n':
    return {U'\n', backslash + 2};
  case 'r':
    return {U'\r', backslash + 2};
  case 't':
    return {U'\t', backslash + 2};
  case 'u':
    break;
  default: // '"', '\\', '/'
    return {static_cast<char32_t>(static_cast<unsigned char>(backslash[1])), backslash + 2};
  }
  const int unit = code_unit(backslash + 2);
  if (!is_high_surrogate(unit)) return {static_cast<char32_t>(unit), backslash + 6};
  const int low = code_unit(backslash + 8);
  return {static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)),
          backslash + 12};
}

void unescape(std::string_view inside, std::string& to, bool stop_at_line_feed) {
  to.clear();
  const char* p = inside.data();
  const char* const last = p + inside.size();
  while (p != last) {
    const char* escape =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(last - p)));
    if (escape == nullptr) escape = last;
    to.append(p, escape);
    if (escape == last) return;
    const EscapedCode decoded = decode_escape(escape);
    if (decoded.code == U'\n' && stop_at_line_feed) return;
    append_code_point(to, decoded.code);
    p = decoded.next;
  }
}

} // namespace ovrin::json
