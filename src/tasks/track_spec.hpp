#pragma once
// Track specs: a root task with children is a track, and its body is the spec
// every descendant's run is handed verbatim. A useful spec names its goal,
// acceptance criteria, what is out of scope and a design, and the design is
// best drawn as d2 or Mermaid diagrams in fenced blocks. What is here starts
// such a body (the template) and polices it (its missing sections, and d2
// fences that `d2 --check` rejects); `task new` words what they find.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks {

// The body `task new --track` files when no body is given.
std::string_view track_template();

// The spec sections the body lacks, of "Goal", "Acceptance", "Out of scope",
// "Design", in that order. A section is there when some line starting with
// '#' (any level, fenced or not) reads, without its hashes and trimmed, as a
// text beginning with the section's name, ASCII case ignored.
std::vector<std::string> track_spec_gaps(std::string_view body);

// A d2 or Mermaid block found in a body.
struct DiagramFence {
  std::string lang;    // "d2" or "mermaid"
  std::string content; // the lines between the fence lines, joined with '\n', as written
  std::uint64_t line;  // the opening fence line, 1-based within the body

  bool operator==(const DiagramFence&) const = default;
};

// The body's closed d2 and Mermaid fences, in body order. A fence opens at a
// line that starts with three backticks after leading white space; the first
// word after them, ASCII-lower-cased, is its language; the next such line
// closes it, whatever follows the backticks. Fences do not nest.
std::vector<DiagramFence> check_diagram_fences(std::string_view body);

// How long one `d2 --check` may take before it is stopped: a diagram check
// must never hold up filing.
inline constexpr std::chrono::seconds d2_check_time_limit{30};

// What checking the body's d2 fences with `d2 --check` found, one warning per
// d2 fence at most, in fence order, without the "⚠ " a caller prints before
// each. PATH is searched once, and only when the body has a fence at all;
// Mermaid fences are not checked. A fence is fed to the program on standard
// input; its standard error says why it does not parse:
//   "a d2 fence at line {} was not checked: no `d2` on PATH (`go install
//   oss.terrastruct.com/d2@latest` installs it)" "d2 --check could not start: {error}" "d2 --check
//   failed to run: {error}" (also when it outlasts `time_limit`) "the d2 fence at line {} does not
//   parse: {standard error, trimmed}"
std::vector<std::string>
d2_fence_warnings(std::string_view body,
                  std::chrono::milliseconds time_limit = d2_check_time_limit);

} // namespace ovrin::tasks
