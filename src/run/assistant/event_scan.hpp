#pragma once
// One line of the assistant's stream, checked and looked into in a single
// pass without building a document. A transcript is mostly tool output that
// is never shown; building nlohmann's tree of every line (and copying every
// large string into it) was nearly all the time of `ovrin transcript`.
//
// The scan accepts exactly what `json::parse_strict_or_none` accepts (one
// value, white space around it, no repeated member names at any depth,
// nesting of at most `json::kMaxDepth`, no number beyond a double's range,
// strings of well-formed UTF-8 and valid escapes: its tokens are read by the
// one JSON scanner), so a line passed over as unreadable is the same line
// either way. What it hands back are the bytes of
// the few members a transcript's rendering reads; a member that needs its
// full reading (a tool call's input, a failed result's content) is parsed
// from those bytes alone.

#include "base/json_scanner.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::run::event_scan {

// The types of events and blocks the rendering tells apart, when the scan
// found one written plainly where it stands; `untold` when it did not look,
// or the text is none of them as written there.
enum class Type : std::uint8_t { untold, assistant, user, result, text, tool_use, tool_result };

// How each type is spelled.
std::string_view spelling(Type type);

// A member's value as its JSON text in the line; empty when the member is
// absent. Kept small: a line's blocks hold eight each, and the lines read
// ahead pass them to the rendering on another processor.
class Value {
public:
  Value() = default;
  Value(std::string_view text, bool plain, Type told = Type::untold)
      : data_(text.data()), size_(static_cast<std::uint32_t>(text.size())), plain_(plain),
        told_(told) {}

  // The most a value can span: a longer one is refused by the scan.
  static constexpr std::size_t kLongest = UINT32_MAX;

  std::string_view text() const { return {data_, size_}; }
  bool plain() const { return plain_; } // a string known to hold no escape
  bool present() const { return size_ != 0; }
  bool is_string() const { return size_ != 0 && *data_ == '"'; }
  bool is_true() const { return text() == "true"; }
  // Which type a `type` member's value is, when the scan told it.
  Type told() const { return told_; }

private:
  const char* data_ = nullptr;
  std::uint32_t size_ = 0;
  bool plain_ = false;
  Type told_ = Type::untold;
};

// A member of a block's `input` object as written in the line: its name
// with its quotes, and its value's JSON text.
struct InputMember {
  std::string_view name, value;
};

// Where a block's `input` members lie among the event's `input_members`,
// when the scan could list them: every name without an escape, every value
// a string, true, false, null or a number. A summary of the input is then
// written from the list without reading the input's text again.
struct InputIndex {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool listed = false;
  bool spaced = false;    // white space lies between its tokens
  bool rewritten = false; // a string value holds a `\u` or `\/` escape
};

// One object among the content blocks of the event's message.
struct Block {
  Value type, text, id, name, input, tool_use_id, is_error, content;
  // `input` is written as the strict reader's document would write it:
  // compact, its members in order of name, its names strings without
  // escapes, its values true, false, null or strings whose escapes the
  // document writes the same (none is `\u` or `\/`).
  bool input_as_written = false;
  InputIndex input_members;
};

// The event's own members that are read, beside its blocks.
struct TopMembers {
  Value type;                             // the top-level `type`
  Value result, total_cost_usd, cost_usd; // members of the same names, read at a turn's end
};

struct Event : TopMembers {
  std::vector<Block> blocks; // the objects of `message.content`, in order, when it is a list
  std::vector<InputMember> input_members; // of the blocks' inputs, see InputIndex
};

class Scanner {
public:
  // True when `line` is one JSON value the strict reader accepts; `event`
  // then holds what was found of it (views into `line`).
  bool scan(std::string_view line, Event& event);

  // The same for the line that starts at `from` in a buffer that ends at
  // `to`, read up to its line feed without looking for that first: where the
  // line feed is when the line before it is one value the strict reader
  // accepts, or nullptr when it is not, or when the buffer ends first (where
  // the line ends is then not known).
  const char* scan_line(const char* from, const char* to, Event& event);

  // The same, the line's blocks and their inputs' members added after those
  // `event` lists already, so the lines of a piece read ahead share two
  // lists instead of each line's being copied into them; a refused line
  // adds none. Only the top members are the line's own.
  const char* scan_line_adding(const char* from, const char* to, Event& event);

  // The text of a string `value` (which must be one), unescaped. The result
  // views the line or `scratch`.
  static std::string_view string_of(Value value, std::string& scratch);

  // Unescapes a string `value` up to its first line feed; the rest of a
  // long text that only has its first line shown is never copied.
  static std::string_view first_line_of(Value value, std::string& scratch);

  // The number a numeric `value` reads as, as the strict reader's document
  // gives it as a double: integers are read as integers first.
  static double number_of(Value value);

private:
  enum class Role { none, root, message, content, block, input };

  void begin(const char* to, Event& event, bool line_mode, bool adding = false);
  const char* scan_line(const char* from, const char* to, Event& event, bool adding);
  const char* value(const char* p, Role role, std::size_t block, Value* out);
  Value* root_member(int known, Role& inner);
  template <Role role> static int known_name_at(const char* p, std::size_t& length);
  template <Role role> static int known_name(std::string_view key);
  template <Role role> static const char* type_at(const char* p, Value& to);
  const char* any_object(const char* p, Role role, std::size_t block);
  template <Role role> const char* object(const char* p, std::size_t block);
  const char* array(const char* p, Role role);

  json::Scanner scan_;
  Event* event_ = nullptr;
};

} // namespace ovrin::run::event_scan
