#include "base/strict_json.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <limits>
#include <vector>

namespace ovrin::json {

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "{message} at line L column C" for the byte before `end`: lines count from
// 1, the column is the number of bytes since the last newline, so it names
// the byte at `end - 1`.
Error error_at(std::string_view text, std::size_t end, const std::string& message) {
  end = std::min(end, text.size());
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

// The byte just past the JSON number starting at `pos`. Only used on numbers
// the parser already accepted, so the grammar can be followed greedily.
std::size_t number_end(std::string_view t, std::size_t pos) {
  std::size_t i = pos;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(t[i]))
      ++i;
  }
  if (i + 1 < n && t[i] == '.' && is_digit(t[i + 1])) {
    i += 2;
    while (i < n && is_digit(t[i]))
      ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < n && is_digit(t[j])) {
      i = j;
      while (i < n && is_digit(t[i]))
        ++i;
    }
  }
  return i;
}

// The parser's events carry no position, so the text is fed through this
// iterator, which publishes how far the parser has read. At a `key` event the
// parser has read exactly through the closing quote, at `start_object` and
// `start_array` exactly through the bracket.
class TrackingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *cursor_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

private:
  const char* p_;
  const char** cursor_;
};

// nlohmann's syntax errors read "... syntax error while parsing {context} -
// {detail}", where the detail is either "unexpected {token}; expected ..." (a
// whole token in the wrong place) or the lexer's own complaint about the bytes
// it was reading ("invalid literal; last read: ...").
struct NlohmannSyntaxError {
  std::string context;
  std::string detail;
};

NlohmannSyntaxError split_what(const std::string& what) {
  static constexpr std::string_view kWhile = "syntax error while parsing ";
  if (auto at = what.find(kWhile); at != std::string::npos) {
    auto rest = std::string_view(what).substr(at + kWhile.size());
    if (auto dash = rest.find(" - "); dash != std::string_view::npos) {
      return {std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 3))};
    }
  }
  return {"", what};
}

// The short message for a token that is not allowed where it
// stands (`token` is nlohmann's name for it, e.g. "']'").
std::string out_of_place(const std::string& context, std::string_view token, bool after_comma) {
  if (context == "object key") {
    return token == "'}'" && after_comma ? "trailing comma" : "key must be a string";
  }
  if (context == "object separator") return "expected `:`";
  if (context == "object") return "expected `,` or `}`";
  if (context == "array") return "expected `,` or `]`";
  return token == "']'" && after_comma ? "trailing comma" : "expected value";
}

std::string eof_in(const std::string& context) {
  if (context == "array") return "EOF while parsing a list";
  if (context == "object" || context == "object key" || context == "object separator") {
    return "EOF while parsing an object";
  }
  return "EOF while parsing a value";
}

// The message for a complaint of the lexer about the bytes it was reading.
std::string lexer_message(const NlohmannSyntaxError& e, bool at_eof) {
  std::string_view d = e.detail;
  if (d.starts_with("invalid literal")) {
    return at_eof ? eof_in(e.context) : out_of_place(e.context, "", false);
  }
  if (d.starts_with("invalid string: missing closing quote")) return "EOF while parsing a string";
  if (d.starts_with("invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (d.starts_with("invalid string: forbidden character after backslash") ||
      d.starts_with("invalid string: '\\u'")) {
    return at_eof ? "EOF while parsing a string" : "invalid escape";
  }
  if (d.starts_with("invalid string: surrogate")) return "invalid unicode code point";
  if (d.starts_with("invalid string: ill-formed UTF-8")) return "invalid UTF-8 in string";
  if (d.starts_with("invalid number")) return at_eof ? eof_in(e.context) : "invalid number";
  // Anything else: the lexer's words without the raw bytes it echoes back.
  return std::string(d.substr(0, d.find("; last read: '")));
}

// Builds the document from the parser's events, refusing duplicate member
// names and deep nesting. The object under construction is itself the set of
// names seen so far, so each member costs one map lookup.
class StrictHandler {
public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictHandler(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(name);
    if (!inserted) {
      error_ = error_at(text_, offset(), fmt::format("duplicate field `{}`", name));
      return false;
    }
    slot_ = &it->second;
    return true;
  }

  // `position` is one past the last byte the parser read; `token_text` is the
  // lexer's record of the current token, exact for strings and numbers.
  bool parse_error(std::size_t position, const std::string& token_text,
                   const nlohmann::json::exception& ex) {
    const bool at_eof = position > text_.size();
    if (ex.id == 406) {
      // A number too large for a double, read whole.
      error_ = error_at(text_, position - token_text.size() + 1, "number out of range");
      return false;
    }
    NlohmannSyntaxError e = split_what(ex.what());
    if (!std::string_view(e.detail).starts_with("unexpected ")) {
      // The lexer stopped on the byte it could not take.
      error_ = error_at(text_, position, lexer_message(e, at_eof));
      return false;
    }
    if (at_eof) {
      error_ = error_at(text_, position, eof_in(e.context));
      return false;
    }
    // A whole token in the wrong place: point at its first byte.
    std::string_view token = std::string_view(e.detail).substr(std::strlen("unexpected "));
    token = token.substr(0, token.find("; expected "));
    std::size_t length = 1;
    if (token == "string literal" || token == "number literal") {
      length = token_text.size();
    } else if (token == "true literal" || token == "null literal") {
      length = 4;
    } else if (token == "false literal") {
      length = 5;
    }
    std::size_t start = position >= length ? position - length : 0;
    std::size_t before = std::min(start, text_.size());
    while (before > 0 && is_json_space(text_[before - 1]))
      --before;
    const bool after_comma = before > 0 && text_[before - 1] == ',';
    error_ = error_at(text_, start + 1, out_of_place(e.context, token, after_comma));
    return false;
  }

  std::optional<Error>& error() { return error_; }
  Json& root() { return root_; }

private:
  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  template <class V> Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
      return &top.get_ref<Json::array_t&>().back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  template <class V> bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json empty) {
    if (stack_.size() >= kMaxDepth) {
      error_ = error_at(text_, offset(), "recursion limit exceeded");
      return false;
    }
    stack_.push_back(place(std::move(empty)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  Json root_;
  // Open containers, outermost first. Pointers stay valid: a container only
  // grows while it is the innermost open one, and then no pointer into it is
  // held.
  std::vector<Json*> stack_;
  Json* slot_ = nullptr; // the member the next value of the open object fills
  std::optional<Error> error_;
};

// A double as messages show it: always with a decimal point
// or exponent, so 2.0 does not read as an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

[[noreturn]] void wrong_type(const Json& value, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

[[noreturn]] void out_of_range(const Json& value, std::string_view expected) {
  throw Error(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

// nlohmann writes the shortest digits that read back to the same double, but
// its exponents look like C's printf ("1e-07", "1e+15"). Records are read by
// other tools and by people, so exponents are written the short way ("1e-7",
// "1e15"); the digits and every other byte stay as nlohmann wrote them. The
// text is nlohmann's own output, so outside strings an 'e' right after a
// digit can only start a number's exponent.
std::string shortest_exponents(std::string text) {
  if (text.find_first_of("eE") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (in_string) {
      if (c == '\\') {
        if (i + 1 < text.size()) out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if ((c != 'e' && c != 'E') || i == 0 || text[i - 1] < '0' || text[i - 1] > '9') continue;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '-') out += '-';
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    // Leading zeros go, but an exponent keeps at least one digit.
    while (j + 1 < text.size() && text[j] == '0' && text[j + 1] >= '0' && text[j + 1] <= '9')
      ++j;
    i = j - 1;
  }
  return out;
}

} // namespace

Json parse_strict(std::string_view text) {
  // nlohmann skips a byte-order mark; ovrin refuses one: a record is plain
  // UTF-8 text, and a mark in front of it means another program wrote it.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    throw error_at(text, 1, "expected value");
  }
  const char* cursor = text.data();
  StrictHandler handler(text, &cursor);
  TrackingIterator first(text.data(), &cursor);
  TrackingIterator last(text.data() + text.size(), &cursor);
  // Not nlohmann's strict mode: its end check reads one token past the value,
  // and we want to point at where the trailing characters begin.
  bool ok = Json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (!ok) {
    if (handler.error()) throw std::move(*handler.error());
    throw Error("invalid JSON");
  }

  // Where the value ended: after a number the parser has read one byte of
  // look-ahead, so numbers are measured; anything else ends where it stopped.
  std::size_t end = static_cast<std::size_t>(cursor - text.data());
  if (handler.root().is_number()) {
    std::size_t start = 0;
    while (start < text.size() && is_json_space(text[start]))
      ++start;
    end = number_end(text, start);
  }
  while (end < text.size() && is_json_space(text[end]))
    ++end;
  if (end < text.size()) throw error_at(text, end + 1, "trailing characters");
  return std::move(handler.root());
}

std::optional<Json> parse_strict_or_none(std::string_view text) {
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) return std::nullopt;
  // Positions only go into messages, which nobody reads here: the cursor
  // stays at the start.
  const char* cursor = text.data();
  StrictHandler handler(text, &cursor);
  // nlohmann's strict mode refuses trailing characters; where they begin
  // does not matter here.
  if (!Json::sax_parse(text.data(), text.data() + text.size(), &handler,
                       nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return std::move(handler.root());
}

std::string dump_json(const Json& value, int indent) {
  return shortest_exponents(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string dump_json(const OrderedJson& value, int indent) {
  return shortest_exponents(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string describe(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case Json::value_t::string:
    return "string " + text::debug_quote(value.get_ref<const std::string&>());
  case Json::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<std::int64_t>());
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.get<std::uint64_t>());
  case Json::value_t::number_float:
    return fmt::format("floating point `{}`", float_text(value.get<double>()));
  case Json::value_t::object:
    return "map";
  case Json::value_t::array:
    return "sequence";
  case Json::value_t::binary:
    return "byte array";
  case Json::value_t::discarded:
    break;
  }
  return "unknown value";
}

std::string as_string(const Json& value) {
  if (!value.is_string()) wrong_type(value, "a string");
  return value.get_ref<const std::string&>();
}

std::uint64_t as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // nlohmann stores non-negative integers as unsigned, so this is negative.
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    out_of_range(value, "u64");
  }
  wrong_type(value, "u64");
}

std::uint32_t as_u32(const Json& value) {
  if (!value.is_number_integer()) wrong_type(value, "u32");
  if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
    auto v = value.get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  out_of_range(value, "u32");
}

std::int64_t as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out_of_range(value, "i64");
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  wrong_type(value, "i64");
}

double as_f64(const Json& value) {
  if (!value.is_number()) wrong_type(value, "f64");
  return value.get<double>();
}

bool as_bool(const Json& value) {
  if (!value.is_boolean()) wrong_type(value, "a boolean");
  return value.get<bool>();
}

const Json::array_t& as_array(const Json& value) {
  if (!value.is_array()) wrong_type(value, "a sequence");
  return value.get_ref<const Json::array_t&>();
}

const Json::object_t& as_object(const Json& value) {
  if (!value.is_object()) wrong_type(value, "a map");
  return value.get_ref<const Json::object_t&>();
}

JsonObject::JsonObject(const Json& value) : object_(&as_object(value)) {}

const Json* JsonObject::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &it->second;
}

const Json& JsonObject::required(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) throw Error(fmt::format("missing field `{}`", key));
  return *v;
}

} // namespace ovrin::json
