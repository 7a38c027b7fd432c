#pragma once
// Short texts the status screen and the run listings show: how long ago
// something happened, the note about held work, and a run's one-line label
// and state. Every text is ready to print (stored text passed through
// `text::printable`).

#include "workspace/run_record.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::workspace {

// How long ago the RFC 3339 time `at` was, by `time::now()`, in whole units
// cut toward zero: "{}s" below a minute, "{}m" below an hour, "{}h" below a
// day, else "{}d"; "now" for a time in the future, "?" for a text that is no
// such time.
std::string format_age(std::string_view at);

// "{subject} held — {reason}", the first held item's text split at its first
// ": " (no subject when it has none, so the note then begins with a space),
// with " (+{} more held)" when `held` is more than 1.
std::string held_note(std::string_view first, std::size_t held);

// "#{task} {prompt}" with the prompt cut to 26 characters on one line, or
// the prompt alone cut to 32 for a run of no task.
std::string run_label(const RunRecord& record);

// "{state} {age}": the record's status, "stale" for a "running" record that
// is not live (`is_live_run`), and `format_age` of when it was created.
std::string run_state_label(const RunRecord& record);

} // namespace ovrin::workspace
