#pragma once
// What a run is for. Records and prompts carry the mode by name.

#include <optional>
#include <string_view>

namespace ovrin::workspace {

enum class RunMode { prompt, task, triage, fix, incident };

// Exactly "prompt", "task", "triage" or "scout" (both triage), "fix",
// "incident"; anything else is nullopt.
std::optional<RunMode> parse_run_mode(std::string_view text);
std::string_view run_mode_name(RunMode mode);

} // namespace ovrin::workspace
