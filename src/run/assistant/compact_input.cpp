#include "run/assistant/compact_input.hpp"

#include "base/json_bytes.hpp"
#include "base/json_scanner.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ovrin::run {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The number of bits set in a sixteen-bit mask, without a library call.
unsigned ones(unsigned mask) {
  mask = mask - ((mask >> 1) & 0x5555);
  mask = (mask & 0x3333) + ((mask >> 2) & 0x3333);
  mask = (mask + (mask >> 4)) & 0x0F0F;
  return (mask + (mask >> 8)) & 0x1F;
}

// How many bytes of `bytes` to take so that `wanted` of them are printable
// ASCII other than a space: all of them when they hold fewer. `wanted` is
// lowered by the number taken. Sixteen bytes are looked at at a time, as
// the head of a tool input is mostly such bytes.
std::size_t take_ink(std::string_view bytes, std::size_t& wanted) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i del = _mm_set1_epi8(0x7F);
  // Sixteen bytes at a time, then eight of the last fifteen at once.
  for (std::size_t step = 16; bytes.size() - i >= 8; i += step) {
    if (bytes.size() - i < 16) step = 8;
    const auto* at = reinterpret_cast<const __m128i*>(bytes.data() + i);
    const __m128i block = step == 16 ? _mm_loadu_si128(at) : _mm_loadl_epi64(at);
    // As signed bytes, those outside ASCII are negative: not above a space.
    unsigned ink = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(block, space), _mm_cmplt_epi8(block, del))));
    if (step == 8) ink &= 0xFF;
    const unsigned found = ones(ink);
    if (found < wanted) {
      wanted -= found;
      continue;
    }
    // The wanted one is the lowest bit left once those before it are cleared.
    for (; wanted > 1; --wanted)
      ink &= ink - 1;
    wanted = 0;
    return i + static_cast<std::size_t>(__builtin_ctz(ink)) + 1;
  }
#endif
  for (; i < bytes.size(); ++i) {
    if (text::is_ascii_ink(bytes[i]) && --wanted == 0) return i + 1;
  }
  return bytes.size();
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

  // Writes `bytes` up to the last printable one still wanted.
  void put(std::string_view bytes) {
    if (left_ == 0) return;
    to_.append(bytes.substr(0, take_ink(bytes, left_)));
  }

  // A string the scan accepted, with its quotes, as the JSON library writes
  // the text it reads as: the escapes it needs in its own form, all else as
  // UTF-8. Only `\u` and `\/` read differently from how the library writes
  // them; every other escape stays inside the run copied as it stands.
  void put_string(std::string_view quoted) {
    const char* p = quoted.data();
    const char* const last = p + quoted.size();
    const char* run = p; // the start of the bytes not written yet
    while (!full()) {
      // A run of at least `left_` bytes is written before it grows
      // further: it may be all that is shown, and the rest of a long string
      // is then never looked at.
      if (static_cast<std::size_t>(p - run) >= left_) {
        put(std::string_view(run, static_cast<std::size_t>(p - run)));
        run = p;
        continue;
      }
      const char* const escape =
          static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(last - p)));
      if (escape == nullptr) break;
      p = escape + 2;
      if (escape[1] != 'u' && escape[1] != '/') continue;
      put(std::string_view(run, static_cast<std::size_t>(escape - run)));
      if (escape[1] == 'u') {
        const json::EscapedCode decoded = json::decode_escape(escape);
        put_code_point(decoded.code);
        p = decoded.next;
      } else {
        put("/");
      }
      run = p;
    }
    put(std::string_view(run, static_cast<std::size_t>(last - run)));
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
// JSON library: a whole number that fits the library's integers (one that
// does not is read as a double), other than minus zero (written as 0). The
// usual number, of up to eighteen characters, fits whatever its digits.
bool is_written_as_read(std::string_view number) {
  if (number == "-0" || number.find_first_of(".eE") != std::string_view::npos) return false;
  if (number.size() <= 18) return true;
  const char* const first = number.data();
  const char* const last = first + number.size();
  std::int64_t negative = 0;
  std::uint64_t positive = 0;
  const std::from_chars_result read = number.front() == '-'
                                          ? std::from_chars(first, last, negative)
                                          : std::from_chars(first, last, positive);
  return read.ec == std::errc() && read.ptr == last;
}

} // namespace

std::optional<std::string_view> CompactInput::write(event_scan::Value value, std::string& to,
                                                    std::size_t shown) {
  // The value was accepted by the scan, so only its shape is looked at.
  std::string_view rest = value.text();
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
      p = json_bytes::plain_run_end(p, last);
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
        json::unescape(member.key, flat_names_.emplace_back());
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
  return write_gathered(value, spaced, rewritten, to, shown);
}

std::optional<std::string_view> CompactInput::write(event_scan::Value value,
                                                    const event_scan::InputIndex& index,
                                                    std::span<const event_scan::InputMember> listed,
                                                    std::string& to, std::size_t shown) {
  members_.clear();
  for (const event_scan::InputMember& member : listed.subspan(index.first, index.count)) {
    // Numbers are written back the same only when whole and small enough.
    const char first = member.value.front();
    if ((first == '-' || is_digit(first)) && !is_written_as_read(member.value)) return std::nullopt;
    members_.push_back({member.name.substr(1, member.name.size() - 2), member.name, member.value});
  }
  return write_gathered(value, index.spaced, index.rewritten, to, shown);
}

std::optional<std::string_view> CompactInput::write_gathered(event_scan::Value value, bool spaced,
                                                             bool rewritten, std::string& to,
                                                             std::size_t shown) {
  // By name as the document orders them: the names as read, so that "a"
  // comes before "a b".
  // Names that differ in their first byte, as most do, are told apart
  // without a call to compare them whole.
  const auto by_name = [](const FlatMember& a, const FlatMember& b) {
    if (!a.key.empty() && !b.key.empty() && a.key.front() != b.key.front())
      return static_cast<unsigned char>(a.key.front()) < static_cast<unsigned char>(b.key.front());
    return a.key < b.key;
  };
  if (std::is_sorted(members_.begin(), members_.end(), by_name)) {
    // Already compact and in order, with its escapes as the library writes
    // them (an assistant writes line feeds and quotes so), the usual input
    // is its own writing.
    if (!spaced && !rewritten) return value.text();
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

} // namespace ovrin::run
