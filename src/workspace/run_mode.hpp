#pragma once
// What a run is for. Records and prompts carry the mode by name.

#include "workspace/vocabulary.hpp"

#include <optional>
#include <string_view>

namespace ovrin::workspace {

enum class RunMode { prompt, task, triage, fix, incident };

// Exactly "prompt", "task", "triage" or "scout" (both triage), "fix",
// "incident"; anything else is nullopt.
std::optional<RunMode> parse_run_mode(std::string_view text);
// The mode's word, the one its run's record stores.
std::string_view run_mode_name(RunMode mode);

// What a run's record says of a run in `mode`.
RecordMode record_mode_of(RunMode mode);

} // namespace ovrin::workspace
