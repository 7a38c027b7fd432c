#pragma once
// The one strict JSON reader behind every record ovrin reads back (run
// records, loop memory, daemon state, the assistant's stream-json events),
// plus typed field access and the one way we serialise.
//
// Strict means: exactly one value with optional white space around it, no
// repeated member names inside an object, no byte-order mark, no comments, at
// most `kMaxDepth` nested arrays/objects. Errors are short and name the
// place: "duplicate field `id` at line 3 column 6". Lines count from
// 1; columns count bytes from 1, and an error at the end of the text names the
// last byte of its line (column 0 on an empty line).
//
// Parsed documents are `nlohmann::json`: objects keep their members sorted by
// name, so a record read and written again comes out in one stable order.
// Writers that must control member order build `OrderedJson` themselves.
//
// Callers should name the types through this header (`json::Json`) rather
// than declaring their own `json` alias, which would hide this namespace.

#include "base/json_scanner.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ovrin::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses `text` as exactly one JSON value. Throws Error on a syntax error,
// trailing characters, a duplicate member name or nesting beyond kMaxDepth.
Json parse_strict(std::string_view text);

// The same reading without the message: nullopt wherever `parse_strict`
// throws; for streams where a line that is not JSON is simply passed over.
std::optional<Json> parse_strict_or_none(std::string_view text);

// Serialises `value`, compact when `indent` is negative, else pretty with
// that many spaces. Strings are written as UTF-8; invalid UTF-8 becomes
// U+FFFD instead of throwing. A float is written in the shortest form that
// reads back to the same double, with a decimal point or an exponent and no
// padding in the exponent: "0.5", "3.0", "1e-7", "2.5e-6", "1e15".
std::string dump_json(const Json& value, int indent = -1);
std::string dump_json(const OrderedJson& value, int indent = -1);

// What a value is, in the words type errors use: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const Json& value);

// Typed reads of one value. A value of the wrong type throws
// "invalid type: {describe}, expected {what}"; an integer outside the target
// range throws "invalid value: integer `{n}`, expected {what}".
std::string as_string(const Json& value);           // expected "a string"
std::uint32_t as_u32(const Json& value);            // expected "u32"
std::uint64_t as_u64(const Json& value);            // expected "u64"
std::int64_t as_i64(const Json& value);             // expected "i64"
double as_f64(const Json& value);                   // expected "f64"; integers accepted
bool as_bool(const Json& value);                    // expected "a boolean"
const Json::array_t& as_array(const Json& value);   // expected "a sequence"
const Json::object_t& as_object(const Json& value); // expected "a map"

// The typed reads above by type, for the templates below: T is one of
// std::string, std::uint32_t, std::uint64_t, std::int64_t, double, bool.
template <class T> T as(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return as_string(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return as_u32(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return as_u64(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return as_i64(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return as_f64(value);
  } else {
    static_assert(std::is_same_v<T, bool>, "no typed JSON read for this type");
    return as_bool(value);
  }
}

// A view of one JSON object for record readers: look members up, read them
// typed. It refers to the value it was made from, which must outlive it.
class JsonObject {
public:
  // Throws "invalid type: {describe}, expected a map" unless `value` is an
  // object.
  explicit JsonObject(const Json& value);

  // The member named `key`, or nullptr.
  const Json* find(std::string_view key) const;
  // The member named `key`; throws "missing field `{key}`" when absent.
  const Json& required(std::string_view key) const;

  // The member read as T; throws "missing field `{key}`" when absent and the
  // typed-read errors otherwise (null is a wrong type here).
  template <class T> T required(std::string_view key) const { return as<T>(required(key)); }
  // The member read as T; nullopt when absent or null.
  template <class T> std::optional<T> optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return as<T>(*v);
  }

  // All members, sorted by name.
  const Json::object_t& members() const { return *object_; }

private:
  const Json::object_t* object_;
};

} // namespace ovrin::json
