#include "run/prompt_data.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unicode/uchar.h>

namespace ovrin::run {

namespace {

constexpr std::array<std::string_view, 6> block_names = {"task-title", "task-body", "track-spec",
                                                         "work-list",  "evidence",  "gate-output"};

constexpr std::size_t none = std::string_view::npos;

// Characters a reader does not see: a tag may hide them between its parts.
bool is_unseen(char32_t c, bool white_space_too) {
  if (white_space_too && text::is_unicode_space(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

std::size_t skip_unseen(std::string_view s, std::size_t pos, bool white_space_too = true) {
  while (pos < s.size()) {
    const text::Decoded d = text::decode_at(s, pos);
    if (!d.valid || !is_unseen(d.code_point, white_space_too)) break;
    pos += d.length;
  }
  return pos;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Whether `name` is spelt from `pos` as a reader would still take it for
// the marker: in any case, with unseen characters between its letters, and
// its hyphen written as `_`, white space, or left out.
bool spells_name(std::string_view s, std::size_t pos, std::string_view name) {
  for (const char want : name) {
    if (want == '-') {
      pos = skip_unseen(s, pos);
      while (pos < s.size() && (s[pos] == '-' || s[pos] == '_'))
        pos = skip_unseen(s, pos + 1);
      continue;
    }
    pos = skip_unseen(s, pos, false);
    if (pos == s.size() || (s[pos] | 0x20) != want) return false;
    ++pos;
  }
  pos = skip_unseen(s, pos, false);
  return pos == s.size() || !is_name_char(s[pos]);
}

// Whether the `<` at `lt` starts a tag of a data block.
bool starts_marker(std::string_view s, std::size_t lt) {
  std::size_t pos = skip_unseen(s, lt + 1);
  if (pos < s.size() && s[pos] == '/') pos = skip_unseen(s, pos + 1);
  return std::any_of(block_names.begin(), block_names.end(),
                     [&](std::string_view name) { return spells_name(s, pos, name); });
}

// The separators that end a line for many readers without being control
// characters.
constexpr std::string_view line_separator = "\u2028";
constexpr std::string_view paragraph_separator = "\u2029";

void escape_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != none; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

} // namespace

std::string_view data_block_name(DataBlock block) {
  return block_names[static_cast<std::size_t>(block)];
}

std::string neutralise_markers(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  std::size_t kept = 0;
  for (std::size_t lt = data.find('<'); lt != none; lt = data.find('<', lt + 1)) {
    if (!starts_marker(data, lt)) continue;
    out.append(data.substr(kept, lt - kept));
    out += "&lt;";
    kept = lt + 1;
  }
  out.append(data.substr(kept));
  return out;
}

std::string one_line(std::string_view field) {
  std::string out = text::printable(neutralise_markers(field), text::Breaks::escape);
  escape_all(out, line_separator, "\\u{2028}");
  escape_all(out, paragraph_separator, "\\u{2029}");
  return out;
}

std::string data_block(DataBlock block, std::string_view data, std::string_view id) {
  const std::string_view name = data_block_name(block);
  std::string out(1, '<');
  out += name;
  if (!id.empty()) {
    std::string value = one_line(id);
    escape_all(value, "\"", "&quot;");
    out += fmt::format(" id=\"{}\"", value);
  }
  out += ">\n";
  out += neutralise_markers(data);
  // The closing marker stands on a line of its own.
  if (out.back() != '\n') out += '\n';
  return out + fmt::format("</{}>", name);
}

std::string inline_data_block(DataBlock block, std::string_view field) {
  const std::string_view name = data_block_name(block);
  return fmt::format("<{0}>{1}</{0}>", name, one_line(field));
}

} // namespace ovrin::run
