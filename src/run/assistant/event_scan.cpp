#include "run/assistant/event_scan.hpp"

#include "base/json_bytes.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ovrin::run::event_scan {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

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

// Unescapes the inside of a string the scan accepted, up to the first line
// feed when `stop_at_line_feed`. Only an escape makes a line feed there: the
// scan refuses control characters in strings.
void unescape(std::string_view inside, std::string& to, bool stop_at_line_feed = false) {
  to.clear();
  const char* p = inside.data();
  const char* const last = p + inside.size();
  while (p != last) {
    const char* escape =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(last - p)));
    if (escape == nullptr) escape = last;
    to.append(p, escape);
    if (escape == last) return;
    p = escape + 2;
    switch (escape[1]) {
    case 'b':
      to += '\b';
      break;
    case 'f':
      to += '\f';
      break;
    case 'n':
      if (stop_at_line_feed) return;
      to += '\n';
      break;
    case 'r':
      to += '\r';
      break;
    case 't':
      to += '\t';
      break;
    case 'u': {
      auto code = static_cast<unsigned>(code_unit(p));
      p += 4;
      if (code >= 0xD800 && code <= 0xDBFF) {
        const auto low = static_cast<unsigned>(code_unit(p + 2));
        p += 6;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (code == '\n' && stop_at_line_feed) return;
      text::append_utf8(to, static_cast<char32_t>(code));
      break;
    }
    default:
      to += escape[1]; // '"', '\\', '/'
      break;
    }
  }
}

using json_bytes::plain_run_end;

using json_bytes::short_plain_string_end;

// The member of a block the rendering reads by that name, if any. Names are
// told apart by length first, so most are passed over with one comparison.
Value* block_member(Block& block, std::string_view key) {
  switch (key.size()) {
  case 2:
    if (key == "id") return &block.id;
    break;
  case 4:
    if (key == "type") return &block.type;
    if (key == "text") return &block.text;
    if (key == "name") return &block.name;
    break;
  case 5:
    if (key == "input") return &block.input;
    break;
  case 7:
    if (key == "content") return &block.content;
    break;
  case 8:
    if (key == "is_error") return &block.is_error;
    break;
  case 11:
    if (key == "tool_use_id") return &block.tool_use_id;
    break;
  default:
    break;
  }
  return nullptr;
}

// Writes the compact JSON of an object, counting down the printable ASCII
// characters it writes, and leaves off once enough of them are written:
// the one-line summary that shows it keeps no more than that many
// characters, each of which is at least one such byte, so the rest is cut
// before it would be looked at.
class HeadWriter {
public:
  HeadWriter(std::string& to, std::size_t wanted) : to_(to), left_(wanted) { to_.clear(); }

  bool full() const { return left_ == 0; }

  void put(std::string_view bytes) {
    while (!bytes.empty() && left_ > 0) {
      // Every byte counts at most once: a piece of `left_` bytes never
      // overshoots.
      const std::string_view piece = bytes.substr(0, left_);
      to_.append(piece);
      left_ -= static_cast<std::size_t>(
          std::count_if(piece.begin(), piece.end(), [](char c) { return c > ' ' && c < 0x7F; }));
      bytes.remove_prefix(piece.size());
    }
  }

  // A string the scan accepted, with its quotes, as the JSON library writes
  // the text it reads as: the escapes it needs in its own form, all else as
  // UTF-8.
  void put_string(std::string_view quoted) {
    const std::string_view inside = quoted.substr(1, quoted.size() - 2);
    if (inside.find('\\') == std::string_view::npos) return put(quoted);
    put("\"");
    const char* p = inside.data();
    const char* const last = p + inside.size();
    while (p != last && !full()) {
      const char* escape =
          static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(last - p)));
      if (escape == nullptr) escape = last;
      put(std::string_view(p, static_cast<std::size_t>(escape - p)));
      if (escape == last) break;
      p = escape + 2;
      switch (escape[1]) {
      case 'u': {
        auto code = static_cast<unsigned>(code_unit(p));
        p += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          const auto low = static_cast<unsigned>(code_unit(p + 2));
          p += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        put_code_point(static_cast<char32_t>(code));
        break;
      }
      case '/':
        put("/");
        break;
      default: // '"', '\\', 'b', 'f', 'n', 'r' and 't' are written as they are read
        put(std::string_view(escape, 2));
        break;
      }
    }
    put("\"");
  }

private:
  void put_code_point(char32_t code) {
    switch (code) {
    case '"':
      return put("\\\"");
    case '\\':
      return put("\\\\");
    case '\b':
      return put("\\b");
    case '\f':
      return put("\\f");
    case '\n':
      return put("\\n");
    case '\r':
      return put("\\r");
    case '\t':
      return put("\\t");
    default:
      break;
    }
    if (code < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      const char written[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
      return put(std::string_view(written, sizeof written));
    }
    std::string bytes;
    text::append_utf8(bytes, code);
    put(bytes);
  }

  std::string& to_;
  std::size_t left_;
};

// Whether `number`, as the scan accepted it, is written back the same by the
// JSON library: a whole number that surely fits its integers, other than
// minus zero (which it writes as 0).
bool is_written_as_read(std::string_view number) {
  return number.size() <= 18 && number != "-0" &&
         number.find_first_of(".eE") == std::string_view::npos;
}

} // namespace

std::string_view Scanner::string_of(Value value, std::string& scratch) {
  const std::string_view inside = value.text.substr(1, value.text.size() - 2);
  if (value.plain || inside.find('\\') == std::string_view::npos) return inside;
  unescape(inside, scratch);
  return scratch;
}

std::string_view Scanner::first_line_of(Value value, std::string& scratch) {
  const std::string_view inside = value.text.substr(1, value.text.size() - 2);
  if (value.plain || inside.find('\\') == std::string_view::npos)
    return inside.substr(0, inside.find('\n'));
  unescape(inside, scratch, true);
  if (!scratch.empty() && scratch.back() == '\n') scratch.pop_back();
  return scratch;
}

double Scanner::number_of(Value value) {
  // The usual cost reads in place; a number out of a double's or an
  // integer's range goes the long way, which says what the reader makes of it.
  const char* const first = value.text.data();
  const char* const last = first + value.text.size();
  if (value.text.find_first_of(".eE") == std::string_view::npos) {
    if (value.text.front() == '-') {
      long long whole = 0;
      if (const auto [end, ec] = std::from_chars(first, last, whole); ec == std::errc())
        return static_cast<double>(whole);
    } else {
      unsigned long long whole = 0;
      if (const auto [end, ec] = std::from_chars(first, last, whole); ec == std::errc())
        return static_cast<double>(whole);
    }
  } else {
    double read = 0;
    if (const auto [end, ec] = std::from_chars(first, last, read); ec == std::errc()) return read;
  }
  const std::string text(value.text);
  if (text.find_first_of(".eE") == std::string::npos) {
    // As the reader does: a whole number is an integer while it fits one.
    errno = 0;
    if (text.front() == '-') {
      const long long whole = std::strtoll(text.c_str(), nullptr, 10);
      if (errno != ERANGE) return static_cast<double>(whole);
    } else {
      const unsigned long long whole = std::strtoull(text.c_str(), nullptr, 10);
      if (errno != ERANGE) return static_cast<double>(whole);
    }
  }
  return std::strtod(text.c_str(), nullptr);
}

std::optional<std::string_view> Scanner::compact_flat_object(Value value, std::string& to,
                                                             std::size_t shown) {
  // The value was accepted by the scan, so only its shape is looked at.
  std::string_view rest = value.text;
  bool spaced = false;
  // Escapes other than the short ones the library writes: \/ and \u.
  bool rewritten = false;
  const auto skip = [&] {
    while (!rest.empty() && is_space(rest.front())) {
      rest.remove_prefix(1);
      spaced = true;
    }
  };
  // A string with its quotes; whether it holds an escape is noted.
  const auto string = [&](std::string_view& out, bool& has_escape) {
    if (rest.empty() || rest.front() != '"') return false;
    // The run of plain text ends at the closing quote or at a backslash;
    // past multi-byte characters (always well formed here) and escapes it
    // goes on.
    const char* const last = rest.data() + rest.size();
    const char* p = rest.data() + 1;
    has_escape = false;
    for (;;) {
      p = plain_run_end(p, last);
      if (*p == '"') break;
      if (*p == '\\') {
        has_escape = true;
        rewritten = rewritten || p[1] == 'u' || p[1] == '/';
        p += 2;
        continue;
      }
      ++p;
    }
    const auto length = static_cast<std::size_t>(p + 1 - rest.data());
    out = rest.substr(0, length);
    rest.remove_prefix(length);
    return true;
  };
  if (rest.empty() || rest.front() != '{') return std::nullopt;
  rest.remove_prefix(1);
  members_.clear();
  flat_names_.clear();
  skip();
  if (rest.front() != '}') {
    for (;;) {
      skip();
      FlatMember member;
      bool has_escape = false;
      if (!string(member.name, has_escape)) return std::nullopt;
      member.key = member.name.substr(1, member.name.size() - 2);
      if (has_escape) {
        unescape(member.key, flat_names_.emplace_back());
        member.key = flat_names_.back();
      }
      skip();
      rest.remove_prefix(1); // ':'
      skip();
      if (rest.front() == '"') {
        if (!string(member.value, has_escape)) return std::nullopt;
      } else if (rest.front() == '-' || is_digit(rest.front())) {
        const std::size_t length = rest.find_first_of(",} \t\r\n");
        member.value = rest.substr(0, length);
        if (!is_written_as_read(member.value)) return std::nullopt;
        rest.remove_prefix(member.value.size());
      } else {
        for (const std::string_view word : {"true", "false", "null"})
          if (rest.starts_with(word)) member.value = word;
        if (member.value.empty()) return std::nullopt;
        rest.remove_prefix(member.value.size());
      }
      members_.push_back(member);
      skip();
      if (rest.front() == '}') break;
      rest.remove_prefix(1); // ','
    }
  }
  // By name as the document orders them: the names as read, so that "a"
  // comes before "a b".
  const auto by_name = [](const FlatMember& a, const FlatMember& b) { return a.key < b.key; };
  if (std::is_sorted(members_.begin(), members_.end(), by_name)) {
    // Already compact and in order, with its escapes as the library writes
    // them (an assistant writes line feeds and quotes so), the usual input
    // is its own writing.
    if (!spaced && !rewritten) return value.text;
  } else {
    std::sort(members_.begin(), members_.end(), by_name);
  }
  HeadWriter writer(to, shown);
  writer.put("{");
  for (std::size_t i = 0; i < members_.size() && !writer.full(); ++i) {
    if (i > 0) writer.put(",");
    writer.put_string(members_[i].name);
    writer.put(":");
    if (members_[i].value.front() == '"') {
      writer.put_string(members_[i].value);
    } else {
      writer.put(members_[i].value);
    }
  }
  writer.put("}");
  return to;
}

void Scanner::begin(const char* to, Event& event, bool line_mode) {
  end_ = to;
  line_mode_ = line_mode;
  open_ = 0;
  event_ = &event;
  event.type = {};
  event.result = {};
  event.total_cost_usd = {};
  event.cost_usd = {};
  event.blocks.clear();
  keys_.clear();
  if (!decoded_.empty()) decoded_.clear();
}

// Every reading step below takes where it starts and gives back where it
// stopped, or nullptr when what it read is not JSON: the cursor stays in a
// register instead of going through memory at every byte.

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

// Compact JSON has no space between tokens: the usual case is one look.
inline const char* Scanner::space(const char* p) const {
  return p != end_ && static_cast<unsigned char>(*p) <= ' ' ? skip_space(p) : p;
}

// Where the next token starts, or nullptr at the end. Compact JSON has no
// space between tokens: the usual case is one look.
inline const char* Scanner::token(const char* p) const {
  if (p != end_ && static_cast<unsigned char>(*p) > ' ') return p;
  p = skip_space(p);
  return p != end_ ? p : nullptr;
}

// Just past the token `c` that comes next, or nullptr when another does.
inline const char* Scanner::past(const char* p, char c) const {
  if (p != end_ && *p == c) return p + 1;
  p = skip_space(p);
  return p != end_ && *p == c ? p + 1 : nullptr;
}

// Read inline by the loops of objects and arrays: most values are short
// strings, which then cost no call.
[[gnu::always_inline]] inline const char* Scanner::value(const char* p, Role role,
                                                         std::size_t block, Value* out) {
  p = token(p);
  if (p == nullptr) return nullptr;
  const char* start = p;
  bool plain = false;
  switch (*p) {
  case '{':
    p = any_object(p, role, block);
    break;
  case '[':
    p = array(p, role);
    break;
  case '"':
    if (const char* close = short_plain_string_end(p + 1, end_)) {
      plain = true;
      p = close + 1;
    } else {
      p = string(p, plain);
    }
    break;
  case 't':
    p = literal(p, "true");
    break;
  case 'f':
    p = literal(p, "false");
    break;
  case 'n':
    p = literal(p, "null");
    break;
  default:
    p = number(p);
    break;
  }
  if (p != nullptr && out != nullptr) {
    out->text = std::string_view(start, static_cast<std::size_t>(p - start));
    out->plain = plain;
  }
  return p;
}

// Each role has its own reading of objects, so the members of the usual
// object are matched with no test of what it is.
const char* Scanner::any_object(const char* p, Role role, std::size_t block) {
  switch (role) {
  case Role::root:
    return object<Role::root>(p, block);
  case Role::message:
    return object<Role::message>(p, block);
  case Role::block:
    return object<Role::block>(p, block);
  case Role::input:
    return object<Role::input>(p, block);
  default:
    return object<Role::none>(p, block);
  }
}

// The member of the event itself that the rendering reads by that name.
Value* Scanner::root_member(std::string_view key, Role& inner) {
  switch (key.size()) {
  case 4:
    if (key == "type") return &event_->type;
    break;
  case 6:
    if (key == "result") return &event_->result;
    break;
  case 7:
    if (key == "message") inner = Role::message;
    break;
  case 8:
    if (key == "cost_usd") return &event_->cost_usd;
    break;
  case 14:
    if (key == "total_cost_usd") return &event_->total_cost_usd;
    break;
  default:
    break;
  }
  return nullptr;
}

template <Scanner::Role role> const char* Scanner::object(const char* p, std::size_t block) {
  [[maybe_unused]] const char* const opening = p;
  if (open_ >= json::kMaxDepth) return nullptr;
  ++open_;
  p = space(p + 1);
  if (p != end_ && *p == '}') {
    --open_;
    return p + 1;
  }
  const std::size_t first_key = keys_.size();
  // One bit for each name, picked by its length and its first and last
  // bytes: names the usual events use fall on bits of their own, so only
  // an object two of whose names share a bit has its names compared.
  std::uint64_t bits = 0;
  bool shared_bit = false;
  // What an input's reading finds out about how it is written.
  [[maybe_unused]] Value member;
  [[maybe_unused]] bool as_written = true;
  [[maybe_unused]] std::string_view previous;
  [[maybe_unused]] std::size_t written_size = 1;
  for (;;) {
    p = past(p, '"');
    if (p == nullptr) return nullptr;
    const char* key_start = p;
    bool plain = true;
    if (const char* close = short_plain_string_end(key_start, end_)) {
      p = close + 1;
    } else {
      p = string(p - 1, plain);
      if (p == nullptr) return nullptr;
    }
    std::string_view key(key_start, static_cast<std::size_t>(p - 1 - key_start));
    if (!plain) {
      decoded_.emplace_back();
      unescape(key, decoded_.back());
      key = decoded_.back();
    }
    keys_.push_back(key);
    const std::uint64_t bit =
        key.empty()
            ? 1
            : std::uint64_t{1} << ((key.size() + 2 * static_cast<unsigned char>(key.front()) +
                                    8 * static_cast<unsigned char>(key.back())) &
                                   63);
    shared_bit = shared_bit || (bits & bit) != 0;
    bits |= bit;
    p = past(p, ':');
    if (p == nullptr) return nullptr;

    Role inner = Role::none;
    Value* slot = nullptr;
    if constexpr (role == Role::root) {
      slot = root_member(key, inner);
    } else if constexpr (role == Role::message) {
      if (key == "content") inner = Role::content;
    } else if constexpr (role == Role::block) {
      // A block's members hold no blocks, so reading them moves none.
      slot = block_member(event_->blocks[block], key);
      if (slot == &event_->blocks[block].input) inner = Role::input;
    } else if constexpr (role == Role::input) {
      slot = &member;
    }
    p = value(p, inner, block, slot);
    if (p == nullptr) return nullptr;
    if constexpr (role == Role::input) {
      // Names in order, plain, and values that need no rewriting.
      as_written = as_written && plain && (previous.data() == nullptr || previous < key) &&
                   (member.plain || member.text == "true" || member.text == "false" ||
                    member.text == "null");
      previous = key;
      written_size += key.size() + 3 + member.text.size() + 1;
    }

    p = token(p);
    if (p == nullptr) return nullptr;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != '}') return nullptr;
    ++p;
    break;
  }
  if (shared_bit && !unique_keys(first_key)) return nullptr;
  keys_.resize(first_key);
  --open_;
  // Its size tells that no space was passed over.
  if constexpr (role == Role::input)
    event_->blocks[block].input_as_written =
        as_written && static_cast<std::size_t>(p - opening) == written_size;
  return p;
}

bool Scanner::unique_keys(std::size_t from) {
  const std::size_t n = keys_.size() - from;
  if (n < 2) return true;
  if (n <= 8) {
    // Names of different lengths, the usual case, are told apart without
    // comparing their bytes.
    for (std::size_t i = from; i < keys_.size(); ++i)
      for (std::size_t j = i + 1; j < keys_.size(); ++j)
        if (keys_[i].size() == keys_[j].size() &&
            std::memcmp(keys_[i].data(), keys_[j].data(), keys_[i].size()) == 0)
          return false;
    return true;
  }
  sorted_.assign(keys_.begin() + static_cast<std::ptrdiff_t>(from), keys_.end());
  std::sort(sorted_.begin(), sorted_.end());
  return std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
}

const char* Scanner::array(const char* p, Role role) {
  if (open_ >= json::kMaxDepth) return nullptr;
  ++open_;
  p = space(p + 1);
  if (p != end_ && *p == ']') {
    --open_;
    return p + 1;
  }
  for (;;) {
    p = space(p);
    if (role == Role::content && p != end_ && *p == '{') {
      const std::size_t index = event_->blocks.size();
      event_->blocks.emplace_back();
      const char* start = p;
      p = object<Role::block>(p, index);
      if (p == nullptr) return nullptr;
      event_->blocks[index].whole = std::string_view(start, static_cast<std::size_t>(p - start));
    } else {
      p = value(p, Role::none, 0, nullptr);
      if (p == nullptr) return nullptr;
    }
    p = token(p);
    if (p == nullptr) return nullptr;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != ']') return nullptr;
    ++p;
    break;
  }
  --open_;
  return p;
}

const char* Scanner::string(const char* p, bool& plain) {
  ++p;
  plain = true;
  for (;;) {
    p = plain_run_end(p, end_);
    if (p == end_) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      plain = false;
      p = escape(p);
    } else if (c < 0x20) {
      return nullptr;
    } else {
      p = utf8(p);
    }
    if (p == nullptr) return nullptr;
  }
}

const char* Scanner::escape(const char* p) const {
  if (end_ - p < 2) return nullptr;
  switch (p[1]) {
  case '"':
  case '\\':
  case '/':
  case 'b':
  case 'f':
  case 'n':
  case 'r':
  case 't':
    return p + 2;
  case 'u':
    break;
  default:
    return nullptr;
  }
  if (end_ - p < 6) return nullptr;
  const int code = code_unit(p + 2);
  if (code < 0) return nullptr;
  p += 6;
  if (code >= 0xDC00 && code <= 0xDFFF) return nullptr;
  if (code < 0xD800 || code > 0xDBFF) return p;
  // A high surrogate must be followed by the escape of a low one.
  if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
  const int low = code_unit(p + 2);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  return p + 6;
}

// One multi-byte UTF-8 sequence, well formed: no overlong forms, no
// surrogates, nothing past U+10FFFF.
const char* Scanner::utf8(const char* p) const {
  const auto at = [&](std::ptrdiff_t i) {
    return p + i < end_ ? static_cast<unsigned char>(p[i]) : 0u;
  };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  std::ptrdiff_t length = 0;
  if (in(b0, 0xC2, 0xDF)) {
    length = in(at(1), 0x80, 0xBF) ? 2 : 0;
  } else if (b0 == 0xE0) {
    length = in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    length = in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  } else if (b0 == 0xED) {
    length = in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  } else if (b0 == 0xF0) {
    length = in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  } else if (in(b0, 0xF1, 0xF3)) {
    length = in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  } else if (b0 == 0xF4) {
    length = in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  if (length == 0) return nullptr;
  return p + length;
}

const char* Scanner::number(const char* p) const {
  const char* start = p;
  if (*p == '-') ++p;
  if (p == end_ || !is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end_ && is_digit(*p))
      ++p;
  }
  bool exponent = false;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_ || !is_digit(*p)) return nullptr;
    while (p != end_ && is_digit(*p))
      ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return nullptr;
    while (p != end_ && is_digit(*p))
      ++p;
  }
  // Only an exponent or some three hundred digits can pass a double's range,
  // which the strict reader refuses.
  const auto length = static_cast<std::size_t>(p - start);
  if (!exponent && length < 300) return p;
  const std::string text(start, length);
  return std::isfinite(std::strtod(text.c_str(), nullptr)) ? p : nullptr;
}

const char* Scanner::literal(const char* p, std::string_view word) const {
  if (static_cast<std::size_t>(end_ - p) < word.size() || std::string_view(p, word.size()) != word)
    return nullptr;
  return p + word.size();
}

bool Scanner::scan(std::string_view line, Event& event) {
  begin(line.data() + line.size(), event, false);
  const char* p = value(line.data(), Role::root, 0, nullptr);
  if (p == nullptr) return false;
  p = skip_space(p);
  return p == end_;
}

const char* Scanner::scan_line(const char* from, const char* to, Event& event) {
  begin(to, event, true);
  const char* p = value(from, Role::root, 0, nullptr);
  if (p == nullptr) return nullptr;
  p = skip_space(p);
  return p != end_ && *p == '\n' ? p : nullptr;
}

} // namespace ovrin::run::event_scan
