/*
 * Walks a JSON text with one pointer that moves forward as values are taken. The scanner steps
 * over each string, number or literal and returns where it stopped; a null from it becomes
 * NotStrictJson before the pointer changes. finish belongs after the last value, since it refuses
 * any text left over.
 */
#include "workspace/json_cursor.hpp"

#include <cstring>

namespace ovrin::workspace {

using json::Json;
using json_bytes::is_space;

// Only white space may follow the value.
void JsonCursor::finish() {
  while (p_ < end_ && is_space(*p_))
    ++p_;
  if (p_ != end_) throw NotStrictJson{};
}

std::string_view JsonCursor::string(std::string& buffer) {
  std::string_view text;
  p_ = checked(scanner_.string(p_, text, buffer));
  return text;
}

void JsonCursor::literal(std::string_view word) {
  p_ = checked(scanner_.literal(p_, word));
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
    return json_of(number_token());
  }
}

// For `-1.5e3` all three flags are set; for `1e-5` only the exponent is, as the sign is taken from
// the first byte alone.
JsonCursor::Token JsonCursor::number_syntax() {
  Token t{p_};
  p_ = checked(scanner_.number(p_));
  // A few bytes: looked at in place rather than searched (a search is a call
  // for each number).
  t.negative = *t.start == '-';
  for (const char* c = t.start; c != p_; ++c) {
    t.fraction = t.fraction || *c == '.';
    t.exponent = t.exponent || *c == 'e' || *c == 'E';
  }
  return t;
}

JsonCursor::Number JsonCursor::number_token() {
  const char* const start = p_;
  p_ = checked(scanner_.number(p_));
  return json::number_value({start, static_cast<std::size_t>(p_ - start)});
}

void JsonCursor::skip_value() {
  // The scanner gets the current depth first, so that nesting inside the skipped value counts on
  // from the containers already open.
  scanner_.set_depth(depth_);
  p_ = checked(scanner_.skip_value(p_));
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
