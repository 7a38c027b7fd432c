#include "workspace/json_cursor.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace ovrin::workspace {

using json::Json;
using json_bytes::is_space;

namespace {

// Where the plain text of a string from `p` on ends (see json_bytes). Names
// and words end within a few bytes: a byte loop finds their end sooner than
// a block's worth of work, whose answer every later step has to wait for
// (measured: the blocks alone made a record's reading slower), and longer
// texts go on in blocks.
const char* plain_run_end_short_first(const char* p, const char* end) {
  const char* const short_end = end - p > 16 ? p + 16 : end;
  for (; p != short_end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
  }
  return json_bytes::plain_run_end(p, end);
}

// A number's value as the strict JSON reader reads it, for tokens past the
// range `from_chars` gives a value for (underflow reads as the nearest double,
// overflow as infinity).
double strtod_c(std::string_view token) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(token);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

} // namespace

// Only white space may follow the value.
void JsonCursor::finish() {
  while (p_ < end_ && is_space(*p_))
    ++p_;
  if (p_ != end_) throw NotStrictJson{};
}

std::string_view JsonCursor::string(std::string& buffer) {
  const char* start = ++p_;
  const char* run = start;
  bool escaped = false;
  for (;;) {
    p_ = plain_run_end_short_first(p_, end_);
    if (p_ == end_) throw NotStrictJson{};
    const char c = *p_;
    if (c == '"') {
      if (!escaped) return {start, static_cast<std::size_t>(p_++ - start)};
      buffer.append(run, p_++);
      return buffer;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const text::Decoded d = text::decode_at({p_, static_cast<std::size_t>(end_ - p_)}, 0);
      if (!d.valid) throw NotStrictJson{};
      p_ += d.length;
      continue;
    }
    if (c != '\\') throw NotStrictJson{}; // a control character
    if (!escaped) buffer.clear();
    escaped = true;
    buffer.append(run, p_);
    escape(buffer);
    run = p_;
  }
}

void JsonCursor::escape(std::string& buffer) {
  if (end_ - p_ < 2) throw NotStrictJson{};
  const char c = p_[1];
  p_ += 2;
  switch (c) {
  case '"':
  case '\\':
  case '/':
    buffer += c;
    return;
  case 'b':
    buffer += '\b';
    return;
  case 'f':
    buffer += '\f';
    return;
  case 'n':
    buffer += '\n';
    return;
  case 'r':
    buffer += '\r';
    return;
  case 't':
    buffer += '\t';
    return;
  case 'u':
    break;
  default:
    throw NotStrictJson{};
  }
  char32_t code = hex4();
  if (code >= 0xD800 && code <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw NotStrictJson{};
    p_ += 2;
    const char32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) throw NotStrictJson{};
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  } else if (code >= 0xDC00 && code <= 0xDFFF) {
    throw NotStrictJson{};
  }
  text::append_utf8(buffer, code);
}

char32_t JsonCursor::hex4() {
  if (end_ - p_ < 4) throw NotStrictJson{};
  char32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = text::hex_digit_value(*p_++);
    if (digit < 0) throw NotStrictJson{};
    code = (code << 4) | static_cast<char32_t>(digit);
  }
  return code;
}

void JsonCursor::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0)
    throw NotStrictJson{};
  p_ += word.size();
}

Json JsonCursor::scalar() {
  switch (peek()) {
  case 't':
    literal("true");
    return Json(true);
  case 'f':
    literal("false");
    return Json(false);
  case 'n':
    literal("null");
    return Json(nullptr);
  default:
    return number_token().json();
  }
}

JsonCursor::Token JsonCursor::number_syntax() {
  // The cursor is kept in a register until the end.
  const char* p = p_;
  const char* const end = end_;
  Token t{p};
  t.negative = *p == '-';
  if (t.negative) ++p;
  const auto digits = [&] {
    if (p == end || !is_digit(*p)) throw NotStrictJson{};
    ++p;
    while (p < end && is_digit(*p))
      ++p;
  };
  if (p < end && *p == '0') {
    ++p;
  } else {
    digits();
  }
  if (p < end && *p == '.') {
    ++p;
    t.fraction = true;
    digits();
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    t.exponent = true;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    digits();
  }
  p_ = p;
  return t;
}

JsonCursor::Number JsonCursor::number_token() {
  const Token t = number_syntax();
  const char* start = t.start;
  const bool negative = t.negative;
  const bool integer = !t.fraction && !t.exponent;
  Number n{Number::Kind::floating};
  if (integer && !negative) {
    if (std::from_chars(start, p_, n.u).ec == std::errc()) {
      n.kind = Number::Kind::unsigned_integer;
      return n;
    }
  } else if (integer) {
    if (std::from_chars(start, p_, n.i).ec == std::errc()) {
      n.kind = Number::Kind::signed_integer;
      return n;
    }
  }
  if (std::from_chars(start, p_, n.d).ec != std::errc())
    n.d = strtod_c({start, static_cast<std::size_t>(p_ - start)});
  if (!std::isfinite(n.d)) throw NotStrictJson{};
  return n;
}

void JsonCursor::skip_value() {
  switch (peek()) {
  case '"':
    string(value_buffer_);
    return;
  case '{':
    object([](std::string_view) { return false; });
    return;
  case '[':
    array([&] { skip_value(); });
    return;
  default:
    scalar();
  }
}

Json JsonCursor::any_value() {
  switch (peek()) {
  case '"':
    return Json(std::string(string(value_buffer_)));
  case '{':
    skip_value();
    return Json::object();
  case '[':
    skip_value();
    return Json::array();
  default:
    return scalar();
  }
}

} // namespace ovrin::workspace
