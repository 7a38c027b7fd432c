#pragma once
// The assistant hands work back through its final message. A verb at the very
// start stops the run with a verdict (`BLOCKED:`, `WONTFIX:`, `NEEDS:`);
// `SUBTASK:` lines split the task into ordered children and `NEXT:` lines
// propose follow-up work, each optionally tagged `[kind/pN/effort]`. The
// prompts teach this format; these readers are its other half. Lenient by
// design: whatever does not read as a verb or a marker line is prose.

#include "workspace/vocabulary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

using workspace::Verdict;

// "blocked", "wontfix", "needs"; "" for none: the word the run record keeps.
inline std::string_view verdict_name(Verdict verdict) {
  return workspace::name_of(verdict);
}

// The verb at the start of `final_text` (leading white space skipped, ASCII
// case ignored); a verb later in the message is no verdict.
Verdict final_verdict(std::string_view final_text);

// The two kinds of marker line.
enum class Marker { subtask, next };

// "SUBTASK:" or "NEXT:".
std::string_view marker_text(Marker marker);

// One `kind/pN/effort` tag, read.
struct WorkTag {
  std::string kind;
  std::uint8_t priority = 3;
  std::string effort;

  bool operator==(const WorkTag&) const = default;
};

// Three '/'-separated parts, each trimmed: one of the seven task kinds;
// "p" or "P", an optional '+' and a decimal value 1 to 4 (leading zeros
// allowed); one of the four efforts. Anything else is no tag.
std::optional<WorkTag> parse_work_tag(std::string_view tag);

// One SUBTASK or NEXT line, read.
struct MarkerLine {
  std::string title;              // one line, cut to 120 characters and "…"
  std::string kind = "chore";     // from a valid tag, else chore
  std::string effort = "unknown"; // from a valid tag, else unknown
  std::string context;            // after " -- ", " — " or " – ", trimmed; may be empty
  std::uint8_t priority = 3;      // from a valid tag, else 3

  bool operator==(const MarkerLine&) const = default;
};

// The most marker lines of one kind read from one message; later ones are
// ignored.
inline constexpr std::size_t max_marker_lines = 5;
// Marker titles longer than this many characters are cut.
inline constexpr std::size_t max_marker_title_chars = 120;

// The `marker` lines of `final_text`, in order, at most five. A line counts
// when, trimmed, it starts with the marker (ASCII case ignored) and something
// follows it. A leading "[tag]" is always consumed, valid or not; a bare
// "kind/pN/effort" counts only when a '-', '–', '—' or ':' follows it. The
// context is split off at the first of " -- ", " — ", " – " that occurs, in
// that order of preference. Lines with an empty title are skipped.
std::vector<MarkerLine> parse_marker_lines(std::string_view final_text, Marker marker);

} // namespace ovrin::run
