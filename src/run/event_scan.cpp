#include "run/event_scan.hpp"

#include "base/strict_json.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// feed when `stop_at_line_feed`.
void unescape(std::string_view inside, std::string& to, bool stop_at_line_feed = false) {
  to.clear();
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (stop_at_line_feed && !to.empty() && to.back() == '\n') {
      to.pop_back();
      return;
    }
    const char c = inside[i];
    if (c != '\\') {
      to += c;
      continue;
    }
    const char e = inside[++i];
    switch (e) {
    case 'b':
      to += '\b';
      break;
    case 'f':
      to += '\f';
      break;
    case 'n':
      to += '\n';
      break;
    case 'r':
      to += '\r';
      break;
    case 't':
      to += '\t';
      break;
    case 'u': {
      auto code = static_cast<unsigned>(code_unit(inside.data() + i + 1));
      i += 4;
      if (code >= 0xD800 && code <= 0xDBFF) {
        const auto low = static_cast<unsigned>(code_unit(inside.data() + i + 3));
        i += 6;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      text::append_utf8(to, static_cast<char32_t>(code));
      break;
    }
    default:
      to += e;
      break; // '"', '\\', '/'
    }
  }
}

// Where the plain text from `p` on ends: the first quote, backslash,
// control character or byte outside ASCII, or `end`. Most of a transcript is
// the inside of long strings of plain text, so it goes many bytes at a time.
const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those outside ASCII are negative: below a space like
    // the control characters.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    const int found = _mm_movemask_epi8(special);
    if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    // A byte below the limit sets its high bit in (x - limit) & ~x; a word
    // that may hold one is left to the byte loop below.
    const std::uint64_t special = (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                                   ((backslash - ones) & ~backslash) | word) &
                                  highs;
    if (special != 0) break;
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

// The member of a block the rendering reads by that name, if any.
Value* block_member(Block& block, std::string_view key) {
  if (key == "type") return &block.type;
  if (key == "text") return &block.text;
  if (key == "id") return &block.id;
  if (key == "name") return &block.name;
  if (key == "input") return &block.input;
  if (key == "tool_use_id") return &block.tool_use_id;
  if (key == "is_error") return &block.is_error;
  if (key == "content") return &block.content;
  return nullptr;
}

} // namespace

std::string_view Scanner::string_of(Value value, std::string& scratch) {
  const std::string_view inside = value.text.substr(1, value.text.size() - 2);
  if (inside.find('\\') == std::string_view::npos) return inside;
  unescape(inside, scratch);
  return scratch;
}

std::string_view Scanner::first_line_of(Value value, std::string& scratch) {
  const std::string_view inside = value.text.substr(1, value.text.size() - 2);
  const std::size_t escape = inside.find('\\');
  if (escape == std::string_view::npos) return inside.substr(0, inside.find('\n'));
  unescape(inside, scratch, true);
  if (!scratch.empty() && scratch.back() == '\n') scratch.pop_back();
  return scratch;
}

double Scanner::number_of(Value value) {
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

bool Scanner::compact_plain_object(Value value, std::string& to) {
  // The value was accepted by the scan, so only its shape is looked at.
  std::string_view rest = value.text;
  const auto skip = [&] {
    while (!rest.empty() && is_space(rest.front()))
      rest.remove_prefix(1);
  };
  // A string without escapes, with its quotes.
  const auto plain_string = [&](std::string_view& out) {
    if (rest.empty() || rest.front() != '"') return false;
    const std::size_t close = rest.find('"', 1);
    out = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    return out.find('\\') == std::string_view::npos;
  };
  if (rest.empty() || rest.front() != '{') return false;
  rest.remove_prefix(1);
  members_.clear();
  skip();
  if (rest.front() != '}') {
    for (;;) {
      skip();
      std::string_view name;
      std::string_view said;
      if (!plain_string(name)) return false;
      skip();
      rest.remove_prefix(1); // ':'
      skip();
      if (rest.front() == '"') {
        if (!plain_string(said)) return false;
      } else {
        for (const std::string_view word : {"true", "false", "null"})
          if (rest.starts_with(word)) said = word;
        if (said.empty()) return false;
        rest.remove_prefix(said.size());
      }
      members_.emplace_back(name, said);
      skip();
      if (rest.front() == '}') break;
      rest.remove_prefix(1); // ','
    }
  }
  std::sort(members_.begin(), members_.end());
  to.assign(1, '{');
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) to += ',';
    to += members_[i].first;
    to += ':';
    to += members_[i].second;
  }
  to += '}';
  return true;
}

bool Scanner::scan(std::string_view line, Event& event) {
  p_ = line.data();
  end_ = line.data() + line.size();
  open_ = 0;
  event_ = &event;
  event.type = {};
  event.result = {};
  event.total_cost_usd = {};
  event.cost_usd = {};
  event.blocks.clear();
  keys_.clear();
  decoded_.clear();
  if (!value(Role::root, 0, nullptr)) return false;
  skip_space();
  return p_ == end_;
}

void Scanner::skip_space() {
  while (p_ != end_ && is_space(*p_))
    ++p_;
}

bool Scanner::value(Role role, std::size_t block, Value* out) {
  skip_space();
  if (p_ == end_) return false;
  const char* start = p_;
  bool ok = false;
  switch (*p_) {
  case '{':
    ok = object(role, block);
    break;
  case '[':
    ok = array(role);
    break;
  case '"': {
    bool escaped = false;
    ok = string(escaped);
    break;
  }
  case 't':
    ok = literal("true");
    break;
  case 'f':
    ok = literal("false");
    break;
  case 'n':
    ok = literal("null");
    break;
  default:
    ok = (*p_ == '-' || is_digit(*p_)) && number();
    break;
  }
  if (ok && out) out->text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return ok;
}

bool Scanner::object(Role role, std::size_t block) {
  if (open_ >= json::kMaxDepth) return false;
  ++open_;
  ++p_;
  const std::size_t first_key = keys_.size();
  skip_space();
  if (p_ != end_ && *p_ == '}') {
    ++p_;
    --open_;
    return true;
  }
  for (;;) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* key_start = p_ + 1;
    bool escaped = false;
    if (!string(escaped)) return false;
    std::string_view key(key_start, static_cast<std::size_t>(p_ - 1 - key_start));
    if (escaped) {
      decoded_.emplace_back();
      unescape(key, decoded_.back());
      key = decoded_.back();
    }
    keys_.push_back(key);
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;

    Role inner = Role::none;
    Value* slot = nullptr;
    if (role == Role::root) {
      if (key == "type")
        slot = &event_->type;
      else if (key == "message")
        inner = Role::message;
      else if (key == "result")
        slot = &event_->result;
      else if (key == "total_cost_usd")
        slot = &event_->total_cost_usd;
      else if (key == "cost_usd")
        slot = &event_->cost_usd;
    } else if (role == Role::message) {
      if (key == "content") inner = Role::content;
    }
    Value found;
    if (!value(inner, 0, &found)) return false;
    // A block's member is written only now: reading a value can add
    // blocks, which moves them.
    if (role == Role::block) slot = block_member(event_->blocks[block], key);
    if (slot) *slot = found;

    skip_space();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      continue;
    }
    if (*p_ != '}') return false;
    ++p_;
    break;
  }
  if (!unique_keys(first_key)) return false;
  keys_.resize(first_key);
  --open_;
  return true;
}

bool Scanner::unique_keys(std::size_t from) {
  const std::size_t n = keys_.size() - from;
  if (n < 2) return true;
  if (n <= 8) {
    for (std::size_t i = from; i < keys_.size(); ++i)
      for (std::size_t j = i + 1; j < keys_.size(); ++j)
        if (keys_[i] == keys_[j]) return false;
    return true;
  }
  sorted_.assign(keys_.begin() + static_cast<std::ptrdiff_t>(from), keys_.end());
  std::sort(sorted_.begin(), sorted_.end());
  return std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
}

bool Scanner::array(Role role) {
  if (open_ >= json::kMaxDepth) return false;
  ++open_;
  ++p_;
  skip_space();
  if (p_ != end_ && *p_ == ']') {
    ++p_;
    --open_;
    return true;
  }
  for (;;) {
    skip_space();
    if (role == Role::content && p_ != end_ && *p_ == '{') {
      const std::size_t index = event_->blocks.size();
      event_->blocks.emplace_back();
      const char* start = p_;
      if (!object(Role::block, index)) return false;
      event_->blocks[index].whole = std::string_view(start, static_cast<std::size_t>(p_ - start));
    } else if (!value(Role::none, 0, nullptr)) {
      return false;
    }
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      continue;
    }
    if (*p_ != ']') return false;
    ++p_;
    break;
  }
  --open_;
  return true;
}

bool Scanner::string(bool& escaped) {
  ++p_;
  for (;;) {
    p_ = plain_run_end(p_, end_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (!escape()) return false;
    } else if (c < 0x20) {
      return false;
    } else if (!utf8()) {
      return false;
    }
  }
}

bool Scanner::escape() {
  if (end_ - p_ < 2) return false;
  switch (p_[1]) {
  case '"':
  case '\\':
  case '/':
  case 'b':
  case 'f':
  case 'n':
  case 'r':
  case 't':
    p_ += 2;
    return true;
  case 'u':
    break;
  default:
    return false;
  }
  if (end_ - p_ < 6) return false;
  const int code = code_unit(p_ + 2);
  if (code < 0) return false;
  p_ += 6;
  if (code >= 0xDC00 && code <= 0xDFFF) return false;
  if (code < 0xD800 || code > 0xDBFF) return true;
  // A high surrogate must be followed by the escape of a low one.
  if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
  const int low = code_unit(p_ + 2);
  if (low < 0xDC00 || low > 0xDFFF) return false;
  p_ += 6;
  return true;
}

// One multi-byte UTF-8 sequence, well formed: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool Scanner::utf8() {
  const auto at = [&](std::ptrdiff_t i) {
    return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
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
  if (length == 0) return false;
  p_ += length;
  return true;
}

bool Scanner::number() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && is_digit(*p_))
      ++p_;
  }
  bool exponent = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_))
      ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    exponent = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_))
      ++p_;
  }
  // Only an exponent or some three hundred digits can pass a double's range,
  // which the strict reader refuses.
  const auto length = static_cast<std::size_t>(p_ - start);
  if (!exponent && length < 300) return true;
  const std::string text(start, length);
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::string_view(p_, word.size()) != word)
    return false;
  p_ += word.size();
  return true;
}

} // namespace ovrin::run::event_scan
