#pragma once
// What a failing gate's output says. The turn loop asks two questions of it
// after every failing turn: did the turn change anything (two outputs reduced
// to their failure signatures, compared), and is the failure the
// environment's rather than the code's (a missing tool, an unreachable name
// server, a manifest that cannot load, a dependency outside the work
// checkout), which stops the run instead of climbing the model ladder. Pure
// text in, answers out; nothing here fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// The words that make a line of gate output telling, in the order they are
// tried; compared with the line's ASCII letters lower-cased.
inline constexpr std::string_view failure_words[] = {
    "error",   "failed",    "panicked", "fatal",   "cannot",
    "timeout", "timed out", "denied",   "refused", "unauthorized"};

// The telling lines of `output`, in order: each line holding a failure word,
// trimmed of Unicode white space, with every occurrence of `checkout` (when
// not empty) written "<run>" and every run of ASCII digits written "#", so
// timings, counts, addresses, line numbers and the run's own directory drop
// out.
std::vector<std::string> failure_excerpt(std::string_view output, std::string_view checkout);

// The telling lines joined with '\n'; "" when there are none. `checkout` is
// the work checkout's path as text (invalid UTF-8 already replaced). Two
// outputs with equal signatures mean the turn between them made no progress.
std::string failure_signature(std::string_view checkout, std::string_view output);

// The first line of `output` that shows an environmental cause, trimmed and in
// its own case; nothing when none does. Six passes, each over every line,
// and the first pass to accept a line decides, even when a later pass would
// accept an earlier line:
//  1. a manifest that cannot load ("failed to load manifest for workspace
//     member", "no matching package named");
//  2. "failed to read" (case-sensitive) followed by a backticked absolute path
//     that does not lie inside `checkout` (whole components, lexically);
//  3. a uv tool source that is missing ("does not exist", "no such file", "not
//     found", "cannot resolve", "could not resolve" together with
//     "sources.toml" or "tool.uv.sources");
//  4. name resolution ("enotfound" not preceded by a letter or digit — a
//     Python "ModuleNotFoundError" is the code's —, "could not resolve host",
//     "temporary failure in name resolution");
//  5. the gate's own program missing: its first word after the last '/',
//     lower-cased, on a line that also says "command not found" (bash, zsh),
//     or a line ending in ": {program}: not found", which is how dash — the
//     `/bin/sh` of Debian-family systems that gates run through — words it
//     ("sh: 1: pytest: not found"). A gate of only white space skips this
//     pass and the next;
//  6. any word of the gate missing, as a program or a Python module — the
//     words split at white space and shell operators, quotes dropped, options
//     and assignments passed over, the part after the last '/', lower-cased.
//     A word the shell runs as a command (the first, or the first after an
//     operator) counts on a line that says "{word}: command not found", or
//     ends in "command not found: {word}" or ": {word}: not found"; any word
//     on a line that says "failed to spawn: `{word}`" (uv), ends in "no
//     module named {word}" or says "no module named '{word}'" (Python). So
//     `make && pytest` without pytest, and `python3 -m pytest` or `uv run
//     pytest` without it, stop the run as a missing first word does.
std::optional<std::string> is_environment_failure(std::string_view gate, std::string_view checkout,
                                                  std::string_view output);

// How much of a failing gate's output the run log keeps: its last lines, each
// cut short, so a gate that prints megabytes leaves a log of bounded size.
inline constexpr std::size_t gate_tail_lines = 20;
inline constexpr std::size_t gate_tail_line_chars = 240;

// The last `gate_tail_lines` lines of `output` that are not blank, in order,
// each with its white space collapsed (`truncate_one_line`, at most
// `gate_tail_line_chars` characters) and control characters escaped
// (`text::printable`): what the run log says about why the gate failed.
// `output` is the gate's, already masked; the log masks again.
std::vector<std::string> gate_output_tail(std::string_view output);

// The run-log lines of a gate that fails on the environment: before turn 0
// of a task run, and after a turn.
std::string environment_failure_at_turn_zero_message(std::string_view line);
std::string environment_failure_message(std::string_view line);

} // namespace ovrin::run
