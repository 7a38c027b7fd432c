#pragma once
// The one strict JSON tokenizer: every reader of JSON text (the strict
// reader's documents, the run record reader, the scan of the assistant's
// stream) reads its strings, numbers, literals and white space here, and
// passes over values it does not want here, without decoding them.
//
// Strict is the strict reader's grammar (base/strict_json.hpp): strings of
// well-formed UTF-8 with no control characters and only the escapes JSON
// has, a high surrogate escape followed by a low one and no lone low one;
// numbers without leading zeros and within a double's range; no repeated
// member names in an object; at most `kMaxDepth` nested containers.
//
// Every reading step takes where it starts and gives back where it stopped,
// or nullptr when the text is not strict JSON there: the cursor stays in a
// register instead of going through memory at every byte. A refusal notes
// what went wrong and on which byte, for readers that word a message.

#include "base/json_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::json {

// Deepest nesting of arrays and objects accepted (128 nested arrays parse,
// 129 do not). Records are shallow; the cap keeps hostile input away from the
// recursive code that walks a document (dumping, comparing).
inline constexpr std::size_t kMaxDepth = 128;

// What made the scanner refuse a text.
enum class Fault : std::uint8_t {
  none,
  end,               // the text ended inside a value
  string_end,        // the text ended inside a string
  unexpected,        // a byte that cannot start or go on with what stands there
  control_character, // a control character inside a string
  escape,            // an escape JSON does not have, or a `\u` without four hex digits
  code_point,        // a lone surrogate escape
  utf8,              // bytes that are not well-formed UTF-8 inside a string
  number,            // a number cut short by a byte that cannot go on with it
  range,             // a number beyond a double's range
  depth,             // a container nested deeper than kMaxDepth
  duplicate,         // a member name repeated in one object
};

// Where a refusal was noticed: `at` is the byte that could not be taken (the
// end of the text when it ended first).
struct Refusal {
  Fault fault = Fault::none;
  const char* at = nullptr;
};

// The member names of the open objects, checked for repeats once an object
// closes. One bit for each name, picked by its length and its first and last
// bytes: names of an object fall on bits of their own in the usual case, so
// only an object two of whose names share a bit has its names compared.
class NameCheck {
public:
  struct Object {
    std::size_t first = 0;
    std::uint64_t bits = 0;
    std::uint64_t shared = 0; // the bits two names fell on
  };

  Object open() const { return {names_.size()}; }
  void add(Object& object, std::string_view name) {
    names_.push_back(name);
    const std::uint64_t bit =
        name.empty()
            ? 1
            : std::uint64_t{1} << ((name.size() + 2 * static_cast<unsigned char>(name.front()) +
                                    8 * static_cast<unsigned char>(name.back())) &
                                   63);
    object.shared |= object.bits & bit;
    object.bits |= bit;
  }
  // Whether the names since `object` opened are all different; forgets them.
  bool close(const Object& object) {
    // Only the names' start is handed on, so the object is not taken by
    // address and its bits stay in registers while names are added.
    if (object.shared != 0) return close_comparing(object.first);
    names_.resize(object.first);
    return true;
  }
  // Keeps `decoded` (an unescaped name) for as long as the check runs and
  // gives back the copy.
  std::string_view keep(std::string decoded);
  // Inline: a reader of many short lines clears the check for each.
  void clear() {
    names_.clear();
    if (!decoded_.empty()) decoded_.clear();
  }

private:
  bool close_comparing(std::size_t first);

  std::vector<std::string_view> names_;
  std::vector<std::string_view> sorted_;
  std::deque<std::string> decoded_; // its strings stay where they are
};

class Scanner {
public:
  // Starts reading a text that ends at `end`. In line mode a line feed ends
  // the text instead of being white space: the readers of one line of a
  // stream read up to it without looking for it first.
  void begin(const char* end, bool line_mode = false) {
    end_ = end;
    line_mode_ = line_mode;
    depth_ = 0;
    refusal_ = {};
    names_.clear();
  }
  const char* end() const { return end_; }
  const Refusal& refusal() const { return refusal_; }

  // White space from `p` on passed over.
  const char* skip_space(const char* p) const;
  // The same, one look for compact text, which has no space between tokens.
  const char* space(const char* p) const {
    return p != end_ && static_cast<unsigned char>(*p) <= ' ' ? skip_space(p) : p;
  }
  // Where the next token starts, or nullptr (a refusal) at the end.
  const char* token(const char* p) {
    if (p != end_ && static_cast<unsigned char>(*p) > ' ') return p;
    p = skip_space(p);
    return p != end_ ? p : refuse(Fault::end, end_);
  }
  // Just past the token `c` that comes next, or nullptr when another does.
  const char* past(const char* p, char c) {
    if (p != end_ && *p == c) return p + 1;
    p = token(p);
    if (p == nullptr) return nullptr;
    return *p == c ? p + 1 : refuse(Fault::unexpected, p);
  }

  // The string whose opening quote is at `p`, checked: just past its
  // closing quote. `plain` tells it holds no escape. Names and short values
  // usually close plain within a block, which costs no call.
  const char* string(const char* p, bool& plain) {
    if (const char* close = json_bytes::short_plain_string_end(p + 1, end_)) {
      plain = true;
      return close + 1;
    }
#if defined(OVRIN_JSON_AVX2)
    if (json_bytes::has_avx2) return long_string_avx2(p, plain);
#endif
    return long_string(p, plain);
  }
  // The same, its text given as `text`: a view of the string itself when it
  // holds no escape, else of `buffer`, into which it is unescaped.
  const char* string(const char* p, std::string_view& text, std::string& buffer);
  // The number at `p`, checked: its grammar, and its range when it could be
  // beyond a double's.
  const char* number(const char* p);
  // The literal `word` ("true", "false" or "null") at `p`. Inline: the
  // word stands whole in the usual text, and is told with one comparison.
  const char* literal(const char* p, std::string_view word) {
    if (static_cast<std::size_t>(end_ - p) >= word.size() &&
        std::memcmp(p, word.data(), word.size()) == 0)
      return p + word.size();
    return misread_literal(p, word);
  }
  // Any value at `p` (after white space), checked and passed over: no
  // string is decoded but a member name with an escape.
  const char* skip_value(const char* p);

  // How many `\u` and `\/` escapes the strings read so far held: those a
  // JSON writer writes back otherwise. A reader that keeps a string as it
  // is written tells from the count before and after reading it whether
  // it may.
  std::size_t rewritten_escapes() const {
    return rewritten_escapes_;
  }

  // Opens a container whose bracket is at `p`; false (a refusal) past
  // kMaxDepth.
  bool enter(const char* p) {
    if (depth_ >= kMaxDepth) return refuse(Fault::depth, p), false;
    ++depth_;
    return true;
  }
  void leave() {
    --depth_;
  }
  // The containers open; a reader that keeps its own count of them hands
  // it over before a value is passed over here.
  std::size_t depth() const {
    return depth_;
  }
  void set_depth(std::size_t depth) {
    depth_ = depth;
  }

  // A member name of an object being passed over or read: `name` holds it
  // unescaped until the object closes.
  const char* name(const char* p, NameCheck::Object& object, std::string_view& name) {
    p = name_text(p, name);
    if (p == nullptr) return nullptr;
    names_.add(object, name);
    return p;
  }
  // The same, the name left out of the object's check: a reader that tells
  // some names apart itself checks those for repeats and adds the others.
  const char* name_text(const char* p, std::string_view& name) {
    const char* const inside = p + 1;
    bool plain = true;
    p = string(p, plain);
    if (p == nullptr) return nullptr;
    name = std::string_view(inside, static_cast<std::size_t>(p - 1 - inside));
    if (!plain) name = decoded_name(name);
    return p;
  }
  // Closes the names of an object whose closing brace is just before `p`:
  // false (a refusal) when one repeats.
  bool names_unique(const NameCheck::Object& object, const char* p) {
    if (names_.close(object)) return true;
    refuse(Fault::duplicate, p - 1);
    return false;
  }
  NameCheck& names() {
    return names_;
  }

  // Notes a refusal and gives back nullptr.
  [[gnu::cold]] std::nullptr_t refuse(Fault fault, const char* at);

private:
  const char* misread_literal(const char* p, std::string_view word);
  const char* long_string(const char* p, bool& plain);
#if defined(OVRIN_JSON_AVX2)
  [[gnu::target("avx2")]] const char* long_string_avx2(const char* p, bool& plain);
#endif
  template <std::uint64_t (*stops_in_64)(const char*)>
  const char* long_string_with(const char* p, bool& plain);
  std::string_view decoded_name(std::string_view escaped);
  const char* escape(const char* p);
  const char* utf8(const char* p);
  const char* skip_object(const char* p);
  const char* skip_array(const char* p);

  const char* end_ = nullptr;
  bool line_mode_ = false;
  std::size_t depth_ = 0;
  std::size_t rewritten_escapes_ = 0;
  Refusal refusal_;
  NameCheck names_;
};

// A number's value, typed as the strict reader types it: integers without a
// sign unsigned, with one signed, and either as a double when out of range.
struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  double as_double() const {
    switch (kind) {
    case Kind::unsigned_integer:
      return static_cast<double>(u);
    case Kind::signed_integer:
      return static_cast<double>(i);
    default:
      return d;
    }
  }
};
// The value of a number token the scanner accepted.
Number number_value(std::string_view token);

// The code point of the escape at `backslash`, which the scanner accepted,
// and where the escape ends (past the low surrogate's escape for a pair).
struct EscapedCode {
  char32_t code;
  const char* next;
};
EscapedCode decode_escape(const char* backslash);

// Unescapes the inside of a string the scanner accepted into `to`, up to
// its first line feed when `stop_at_line_feed`: only an escape makes a line
// feed there, as the scanner refuses control characters in strings.
void unescape(std::string_view inside, std::string& to, bool stop_at_line_feed = false);

} // namespace ovrin::json
