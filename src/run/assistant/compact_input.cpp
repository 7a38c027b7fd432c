#include "run/assistant/compact_input.hpp"

#include "base/json_bytes.hpp"
#include "base/json_scanner.hpp"
#include "base/text.hpp"
#include "base/text_into.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace ovrin::run {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Writes the compact JSON of an object into a one-line summary, folded as
// it goes, and leaves off once the line is full: the rest of a long input
// is never looked at. The bytes are gathered in `pending` until they may
// fill the line, so the usual input is folded in a call or two rather than
// one for every name, quote and comma.
class HeadWriter {
public:
  HeadWriter(text::OneLineWriter& line, std::string& pending) : line_(line), pending_(pending) {
    pending_.clear();
  }

  bool full() const { return line_.full(); }

  void put(std::string_view bytes) {
    while (!bytes.empty() && !line_.full()) {
      const std::size_t room = this->room();
      if (pending_.size() >= room) {
        fold();
        continue;
      }
      std::size_t take = std::min(bytes.size(), room - pending_.size());
      // The line is folded a whole character at a time.
      while (take < bytes.size() && (static_cast<unsigned char>(bytes[take]) & 0xC0) == 0x80)
        ++take;
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
  }

  // Folds what was gathered into the line.
  void fold() {
    if (!line_.full()) line_.add(pending_);
    pending_.clear();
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
      // A run that may fill the line is written before it grows further:
      // the rest of a long string is then never looked at.
      if (pending_.size() + static_cast<std::size_t>(p - run) >= room()) {
        put(std::string_view(run, static_cast<std::size_t>(p - run)));
        run = p;
        if (pending_.size() >= room()) fold();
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
  // The bytes gathered before they are folded: as many as may fill the
  // line, and never so few that a long run of white space past a line
  // that is just full is folded a byte at a time.
  std::size_t room() const { return std::max(line_.bytes_before_full(), std::size_t{128}); }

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

  text::OneLineWriter& line_;
  std::string& pending_;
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

bool CompactInput::append_one_line(event_scan::Value value, std::string& out,
                                   std::size_t max_chars) {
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
  if (rest.empty() || rest.front() != '{') return false;
  rest.remove_prefix(1);
  members_.clear();
  flat_names_.clear();
  skip();
  if (rest.front() != '}') {
    for (;;) {
      skip();
      FlatMember member;
      bool has_escape = false;
      if (!string(member.name, has_escape)) return false;
      member.key = member.name.substr(1, member.name.size() - 2);
      if (has_escape) {
        json::unescape(member.key, flat_names_.emplace_back());
        member.key = flat_names_.back();
      }
      skip();
      rest.remove_prefix(1); // ':'
      skip();
      if (rest.front() == '"') {
        if (!string(member.value, has_escape)) return false;
      } else if (rest.front() == '-' || is_digit(rest.front())) {
        const std::size_t length = rest.find_first_of(",} \t\r\n");
        member.value = rest.substr(0, length);
        if (!is_written_as_read(member.value)) return false;
        rest.remove_prefix(member.value.size());
      } else {
        for (const std::string_view word : {"true", "false", "null"})
          if (rest.starts_with(word)) member.value = word;
        if (member.value.empty()) return false;
        rest.remove_prefix(member.value.size());
      }
      members_.push_back(member);
      skip();
      if (rest.front() == '}') break;
      rest.remove_prefix(1); // ','
    }
  }
  append_gathered(value, spaced, rewritten, out, max_chars);
  return true;
}

bool CompactInput::append_one_line(event_scan::Value value, const event_scan::InputIndex& index,
                                   std::span<const event_scan::InputMember> listed,
                                   std::string& out, std::size_t max_chars) {
  members_.clear();
  for (const event_scan::InputMember& member : listed.subspan(index.first, index.count)) {
    // Numbers are written back the same only when whole and small enough.
    const char first = member.value.front();
    if ((first == '-' || is_digit(first)) && !is_written_as_read(member.value)) return false;
    members_.push_back({member.name.substr(1, member.name.size() - 2), member.name, member.value});
  }
  append_gathered(value, index.spaced, index.rewritten, out, max_chars);
  return true;
}

void CompactInput::append_gathered(event_scan::Value value, bool spaced, bool rewritten,
                                   std::string& out, std::size_t max_chars) {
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
    if (!spaced && !rewritten) {
      text::append_printable_one_line(out, value.text(), max_chars);
      return;
    }
  } else {
    std::sort(members_.begin(), members_.end(), by_name);
  }
  text::OneLineWriter line(out, max_chars, true);
  HeadWriter writer(line, pending_);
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
  writer.fold();
  line.finish();
}

} // namespace ovrin::run
