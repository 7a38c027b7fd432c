#pragma once
// A cursor over one JSON text that holds to the strict JSON reader's rules
// (base/strict_json.hpp) without building a document: a reader derived from
// it walks the text once and takes each value where it stands. The run record
// reader is built on it; a text it refuses is thrown out as `NotStrictJson`,
// and the strict reader reads it again for the words of the message.

#include "base/json_bytes.hpp"
#include "base/json_scanner.hpp"
#include "base/strict_json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

// Thrown inside the pass when the text is not strict JSON. Nothing about the
// place is kept: the strict JSON reader reads such a text again and words the
// message itself.
struct NotStrictJson {};

class JsonCursor {
protected:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  explicit JsonCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    scanner_.begin(end_);
  }

  // Compact text has no space between tokens, and indented text runs of
  // it: one look for the one, a block at a time for the other.
  [[gnu::always_inline]] char peek() {
    p_ = json_bytes::space_run_end(p_, end_);
    if (p_ == end_) throw NotStrictJson{};
    return *p_;
  }

  void expect(char c) {
    if (peek() != c) throw NotStrictJson{};
    ++p_;
  }

  // Only white space may follow the value.
  void finish();

  void enter() {
    if (depth_ == json::kMaxDepth) throw NotStrictJson{};
    ++depth_;
  }

  // The string at the cursor, unescaped: a view of the text itself when it
  // has no escapes, else of `buffer`, which it overwrites.
  std::string_view string(std::string& buffer);

  void literal(std::string_view word);

  // A number, literal or nothing at all at the cursor, typed as the strict
  // JSON reader types it: integers without a sign unsigned, with one signed,
  // and either as a double when out of range; a double must be finite.
  json::Json scalar();

  using Number = json::Number;
  static json::Json json_of(const Number& n) {
    switch (n.kind) {
    case Number::Kind::unsigned_integer:
      return json::Json(n.u);
    case Number::Kind::signed_integer:
      return json::Json(n.i);
    default:
      return json::Json(n.d);
    }
  }

  // The shape of the number token the cursor has just passed.
  struct Token {
    const char* start;
    bool negative = false;
    bool fraction = false;
    bool exponent = false;

    std::size_t length(const char* end) const { return static_cast<std::size_t>(end - start); }
  };

  // Passes over the number at the cursor, checking its syntax only.
  Token number_syntax();
  // Passes over the number at the cursor and reads its value.
  Number number_token();

  // Calls `member(name)` for each member of the object at the cursor, with
  // the cursor on its value; `member` reads the value and says whether it
  // knew the name, else the value is passed over here. Known names keep
  // their own account of repeats; other names are checked here.
  template <class Member> void object(Member&& member) {
    ++p_;
    enter();
    if (peek() == '}') {
      ++p_;
      --depth_;
      return;
    }
    json::NameCheck& names = scanner_.names();
    json::NameCheck::Object others = names.open();
    for (;;) {
      if (peek() != '"') throw NotStrictJson{};
      const std::string_view name = string(name_buffer_);
      expect(':');
      peek();
      if (!member(name)) {
        names.add(others, name.data() == name_buffer_.data() ? names.keep(name_buffer_) : name);
        skip_value();
      }
      const char c = peek();
      ++p_;
      if (c == '}') break;
      if (c != ',') throw NotStrictJson{};
    }
    if (!names.close(others)) throw NotStrictJson{};
    --depth_;
  }

  // Calls `item()` for each item of the array at the cursor, with the cursor
  // on it.
  template <class Item> void array(Item&& item) {
    ++p_;
    enter();
    if (peek() == ']') {
      ++p_;
      --depth_;
      return;
    }
    for (;;) {
      peek();
      item();
      const char c = peek();
      ++p_;
      if (c == ']') break;
      if (c != ',') throw NotStrictJson{};
    }
    --depth_;
  }

  void skip_value();

  // Any value, for a message about its type: containers are read through
  // and stand as empty ones, which is all a type error says of them.
  json::Json any_value();

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0; // containers open at the cursor
  // Unescaped texts land here; a name is used before the value after it is
  // read, a value before the next name.
  std::string name_buffer_;
  std::string value_buffer_;

private:
  // Reads a step of the scanner's: where it stopped, or NotStrictJson.
  static const char* checked(const char* p) {
    if (p == nullptr) throw NotStrictJson{};
    return p;
  }

  json::Scanner scanner_;
};

} // namespace ovrin::workspace
