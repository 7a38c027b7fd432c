#include "run/verbs.hpp"

#include "base/text.hpp"
#include "workspace/vocabulary.hpp"

#include <array>

namespace ovrin::run {

namespace {

bool starts_with_ignoring_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         text::equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// "p2", "P+02": the priority part of a work tag.
std::optional<std::uint8_t> parse_tag_priority(std::string_view part) {
  if (part.empty() || (part.front() != 'p' && part.front() != 'P')) return std::nullopt;
  part.remove_prefix(1);
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (const char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros are fine; whatever is left must be one digit, 1 to 4.
  const std::size_t first = part.find_first_not_of('0');
  if (first == std::string_view::npos || part.size() - first != 1) return std::nullopt;
  const char digit = part[first];
  if (digit < '1' || digit > '4') return std::nullopt;
  return static_cast<std::uint8_t>(digit - '0');
}

// Characters that may end a bare tag, and that may lead the title after it.
constexpr std::array<std::string_view, 4> tag_separators = {"-", "–", "—", ":"};

bool starts_with_tag_separator(std::string_view s) {
  for (const std::string_view sep : tag_separators)
    if (s.starts_with(sep)) return true;
  return false;
}

std::string_view skip_tag_separators(std::string_view s) {
  for (bool more = true; more;) {
    more = false;
    for (const std::string_view sep : tag_separators)
      if (s.starts_with(sep)) {
        s.remove_prefix(sep.size());
        more = true;
      }
  }
  return s;
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
}

// The tag at the start of `rest`, applied to `line`; returns the rest after
// it. A bracketed tag is consumed whether it reads or not; a bare one only
// when it reads and is set off from the title.
std::string_view take_tag(std::string_view rest, MarkerLine& line) {
  const auto apply = [&](const std::optional<WorkTag>& tag) {
    if (!tag) return;
    line.kind = tag->kind;
    line.priority = tag->priority;
    line.effort = tag->effort;
  };
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      apply(parse_work_tag(rest.substr(1, close - 1)));
      return text::trim_start(rest.substr(close + 1));
    }
    return rest;
  }
  std::size_t end = 0;
  while (end < rest.size() && is_tag_char(rest[end]))
    ++end;
  const std::string_view candidate = rest.substr(0, end);
  const std::string_view after = rest.substr(end);
  const bool set_off = after.empty() || after.starts_with(' ') || after.starts_with('\t') ||
                       starts_with_tag_separator(after);
  if (!set_off || candidate.find('/') == std::string_view::npos ||
      !starts_with_tag_separator(text::trim_start(after)))
    return rest;
  const std::optional<WorkTag> tag = parse_work_tag(candidate);
  if (!tag) return rest;
  apply(tag);
  // White space may stand between the tag and its separator ("bug/p2/small -
  // title"); the title starts after both.
  return text::trim_start(skip_tag_separators(text::trim_start(after)));
}

// The rest of a line cut into its title and its context, both trimmed.
struct TitleAndContext {
  std::string_view title;
  std::string_view context;
};

TitleAndContext split_context(std::string_view rest) {
  for (const std::string_view separator : {" -- ", " — ", " – "}) {
    const std::size_t at = rest.find(separator);
    if (at != std::string_view::npos)
      return {text::trim(rest.substr(0, at)), text::trim(rest.substr(at + separator.size()))};
  }
  return {text::trim(rest), {}};
}

} // namespace

Verdict final_verdict(std::string_view final_text) {
  const std::string_view opening = text::trim_start(final_text);
  if (starts_with_ignoring_ascii_case(opening, "BLOCKED:")) return Verdict::blocked;
  if (starts_with_ignoring_ascii_case(opening, "WONTFIX:")) return Verdict::wontfix;
  if (starts_with_ignoring_ascii_case(opening, "NEEDS:")) return Verdict::needs;
  return Verdict::none;
}

std::string_view marker_text(Marker marker) {
  return marker == Marker::subtask ? "SUBTASK:" : "NEXT:";
}

std::optional<WorkTag> parse_work_tag(std::string_view tag) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = tag.find('/', start);
    parts.push_back(text::trim(tag.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  if (!workspace::is_task_kind(parts[0]) || !workspace::is_task_effort(parts[2]))
    return std::nullopt;
  const std::optional<std::uint8_t> priority = parse_tag_priority(parts[1]);
  if (!priority) return std::nullopt;
  return WorkTag{std::string(parts[0]), *priority, std::string(parts[2])};
}

std::vector<MarkerLine> parse_marker_lines(std::string_view final_text, Marker marker) {
  const std::string_view word = marker_text(marker);
  // Model output reaches here decoded already; a stray invalid byte from
  // elsewhere must not keep a task from being filed.
  const std::string decoded = text::decode_lossy(final_text);
  std::vector<MarkerLine> lines;
  for (const std::string_view raw : text::split_lines(decoded)) {
    const std::string_view trimmed = text::trim(raw);
    if (!starts_with_ignoring_ascii_case(trimmed, word)) continue;
    const std::string_view rest = text::trim(trimmed.substr(word.size()));
    if (rest.empty()) continue;
    MarkerLine line;
    const auto [title, context] = split_context(take_tag(rest, line));
    if (title.empty()) continue;
    if (lines.size() == max_marker_lines) break;
    line.title = text::truncate_one_line(title, max_marker_title_chars);
    line.context = context;
    lines.push_back(std::move(line));
  }
  return lines;
}

} // namespace ovrin::run
