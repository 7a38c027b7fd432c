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

// What the reading expects next, which words a refusal: a value, a member's
// name, the colon after it, or what may follow a member or an item.
enum class Expecting { value, name, colon, after_member, after_item };

// Reads one document off the scanner, its objects built as their members
// are read, so a repeated name is found where it stands.
class DocumentReader {
public:
  explicit DocumentReader(std::string_view text) : text_(text) {
    scanner_.begin(text.data() + text.size());
  }

  std::optional<Json> read() {
    // A byte-order mark in front of a record means another program wrote it.
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      scanner_.refuse(Fault::unexpected, text_.data());
      return std::nullopt;
    }
    Json root;
    const char* p = value(text_.data(), root);
    if (p == nullptr) return std::nullopt;
    p = scanner_.skip_space(p);
    if (p != scanner_.end()) {
      trailing_ = p;
      return std::nullopt;
    }
    return root;
  }

  // Why `read` refused the text, and where.
  Error error() const {
    if (trailing_ != nullptr) return at(trailing_, "trailing characters");
    const Refusal& refusal = scanner_.refusal();
    switch (refusal.fault) {
    case Fault::end:
      return at(refusal.at, end_in());
    case Fault::string_end:
      return at(refusal.at, "EOF while parsing a string");
    case Fault::control_character:
      return at(refusal.at, "control character (\\u0000-\\u001F) found while parsing a string");
    case Fault::escape:
      return at(refusal.at, "invalid escape");
    case Fault::code_point:
      return at(refusal.at, "invalid unicode code point");
    case Fault::utf8:
      return at(refusal.at, "invalid UTF-8 in string");
    case Fault::number:
      return at(refusal.at, "invalid number");
    case Fault::range:
      return at(refusal.at, "number out of range");
    case Fault::depth:
      return at(refusal.at, "recursion limit exceeded");
    case Fault::duplicate:
      return at(refusal.at, fmt::format("duplicate field `{}`", duplicate_));
    case Fault::unexpected:
    case Fault::none:
      break;
    }
    return at(refusal.at, out_of_place(refusal.at));
  }

private:
  Error at(const char* byte, const std::string& message) const {
    return error_at(text_, static_cast<std::size_t>(byte - text_.data()) + 1, message);
  }

  std::string end_in() const {
    switch (expecting_) {
    case Expecting::after_item:
      return "EOF while parsing a list";
    case Expecting::name:
    case Expecting::colon:
    case Expecting::after_member:
      return "EOF while parsing an object";
    default:
      return "EOF while parsing a value";
    }
  }

  // The words for the byte `at`, which cannot stand where it does.
  std::string out_of_place(const char* at) const {
    std::size_t before = static_cast<std::size_t>(at - text_.data());
    while (before > 0 && is_json_space(text_[before - 1]))
      --before;
    const bool after_comma = before > 0 && text_[before - 1] == ',';
    switch (expecting_) {
    case Expecting::name:
      return *at == '}' && after_comma ? "trailing comma" : "key must be a string";
    case Expecting::colon:
      return "expected `:`";
    case Expecting::after_member:
      return "expected `,` or `}`";
    case Expecting::after_item:
      return "expected `,` or `]`";
    default:
      return *at == ']' && after_comma ? "trailing comma" : "expected value";
    }
  }

  // Refuses the token at `p`, which cannot stand where it does; a token
  // that is not JSON at all is refused for what is wrong inside it.
  std::nullptr_t misplaced(const char* p) {
    bool plain = true;
    const char* read = p;
    switch (*p) {
    case '"':
      read = scanner_.string(p, plain);
      break;
    case 't':
      read = scanner_.literal(p, "true");
      break;
    case 'f':
      read = scanner_.literal(p, "false");
      break;
    case 'n':
      read = scanner_.literal(p, "null");
      break;
    default:
      if (*p == '-' || (*p >= '0' && *p <= '9')) read = scanner_.number(p);
      break;
    }
    if (read == nullptr) return nullptr;
    return scanner_.refuse(Fault::unexpected, p);
  }

  const char* value(const char* p, Json& out) {
    expecting_ = Expecting::value;
    p = scanner_.token(p);
    if (p == nullptr) return nullptr;
    const char* start = p;
    switch (*p) {
    case '{':
      return object(p, out);
    case '[':
      return array(p, out);
    case '"': {
      std::string_view text;
      p = scanner_.string(p, text, buffer_);
      if (p != nullptr) out = std::string(text);
      return p;
    }
    case 't':
      out = true;
      return scanner_.literal(p, "true");
    case 'f':
      out = false;
      return scanner_.literal(p, "false");
    case 'n':
      out = nullptr;
      return scanner_.literal(p, "null");
    case ']':
    case '}':
    case ',':
    case ':':
      return misplaced(p);
    default:
      break;
    }
    p = scanner_.number(p);
    if (p == nullptr) return nullptr;
    const Number n = number_value({start, static_cast<std::size_t>(p - start)});
    switch (n.kind) {
    case Number::Kind::unsigned_integer:
      out = n.u;
      break;
    case Number::Kind::signed_integer:
      out = n.i;
      break;
    case Number::Kind::floating:
      out = n.d;
      break;
    }
    return p;
  }

  const char* object(const char* p, Json& out) {
    if (!scanner_.enter(p)) return nullptr;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    expecting_ = Expecting::name;
    p = scanner_.token(p + 1);
    if (p == nullptr) return nullptr;
    if (*p != '}') {
      for (;;) {
        if (*p != '"') return misplaced(p);
        std::string_view name;
        p = scanner_.string(p, name, buffer_);
        if (p == nullptr) return nullptr;
        auto [slot, added] = members.try_emplace(std::string(name));
        if (!added) {
          duplicate_ = name;
          return scanner_.refuse(Fault::duplicate, p - 1);
        }
        expecting_ = Expecting::colon;
        p = scanner_.token(p);
        if (p == nullptr) return nullptr;
        if (*p != ':') return misplaced(p);
        p = value(p + 1, slot->second);
        if (p == nullptr) return nullptr;
        expecting_ = Expecting::after_member;
        p = scanner_.token(p);
        if (p == nullptr) return nullptr;
        if (*p == '}') break;
        if (*p != ',') return misplaced(p);
        expecting_ = Expecting::name;
        p = scanner_.token(p + 1);
        if (p == nullptr) return nullptr;
      }
    }
    scanner_.leave();
    return p + 1;
  }

  const char* array(const char* p, Json& out) {
    if (!scanner_.enter(p)) return nullptr;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    expecting_ = Expecting::value;
    p = scanner_.token(p + 1);
    if (p == nullptr) return nullptr;
    if (*p != ']') {
      for (;;) {
        // Its own item only: nothing is added to `items` while it is read.
        p = value(p, items.emplace_back());
        if (p == nullptr) return nullptr;
        expecting_ = Expecting::after_item;
        p = scanner_.token(p);
        if (p == nullptr) return nullptr;
        if (*p == ']') break;
        if (*p != ',') return misplaced(p);
        ++p;
      }
    }
    scanner_.leave();
    return p + 1;
  }

  std::string_view text_;
  Scanner scanner_;
  Expecting expecting_ = Expecting::value;
  const char* trailing_ = nullptr; // where characters after the value start
  std::string duplicate_;          // the name found twice
  std::string buffer_;             // an unescaped string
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
  DocumentReader reader(text);
  std::optional<Json> document = reader.read();
  if (!document) throw reader.error();
  return std::move(*document);
}

std::optional<Json> parse_strict_or_none(std::string_view text) {
  return DocumentReader(text).read();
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
