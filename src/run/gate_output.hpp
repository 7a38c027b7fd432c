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
// its own case; nothing when none does. Five passes, each over every line,
// and the first pass to accept a line decides, even when a later pass would
// accept an earlier line:
//  1. a manifest that cannot load ("failed to load manifest for workspace
//     member", "no matching package named");
//  2. "failed to read" (case-sensitive) followed by a backticked absolute path
//     that does not lie inside `checkout` (whole components, lexically);
//  3. a uv tool source that is missing ("does not exist", "no such file", "not
//     found", "cannot resolve", "could not resolve" together with
//     "sources.toml" or "tool.uv.sources");
//  4. name resolution ("enotfound", "could not resolve host", "temporary
//     failure in name resolution");
//  5. the gate's own program missing: its first word after the last '/',
//     lower-cased, on a line that also says "command not found" (bash, zsh),
//     or a line ending in ": {program}: not found", which is how dash — the
//     `/bin/sh` of Debian-family systems that gates run through — words it
//     ("sh: 1: pytest: not found"). A gate of only white space skips this pass.
std::optional<std::string> is_environment_failure(std::string_view gate, std::string_view checkout,
                                                  std::string_view output);

// The run-log lines of a gate that fails on the environment: before turn 0
// of a task run, and after a turn.
std::string environment_failure_at_turn_zero_message(std::string_view line);
std::string environment_failure_message(std::string_view line);

} // namespace ovrin::run
