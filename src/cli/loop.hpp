#pragma once
// `ovrin loop`: work task queues by hand, pass after pass, until one pass was
// asked for, the run limit is reached or the person presses Ctrl-C; with
// `--dry-run`, only show what a pass would do. `ovrin triage`: one run that
// proposes new tasks for a repository and implements nothing.

#include "base/signals.hpp"
#include "cli/commands.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ovrin::cli {

// The shortest wait between two passes, whatever `[loop].interval_secs` says.
inline constexpr std::uint64_t least_pass_interval_secs = 60;

// The wait a configured interval gives: never below the shortest.
inline std::uint64_t pass_interval_secs(std::uint64_t configured) {
  return configured < least_pass_interval_secs ? least_pass_interval_secs : configured;
}

// The run cap of the next pass: none without `--max` (0), else what is left
// of it, never below 0.
std::optional<std::uint32_t> pass_cap(std::uint32_t max, std::uint32_t total);

// What ended the wait between passes.
enum class WaitEnd { timer, interrupt };

// Waits `secs` seconds (saturating) or until `listener` hears Ctrl-C or
// SIGTERM, whichever is first; a signal already heard ends it at once. When
// both are due on waking, a coin decides.
WaitEnd wait_next_pass(const signals::Listener& listener, std::uint64_t secs);

// `operator.toml` read again between passes; when it does not load, WARN
// "operator.toml reload failed, keeping the running config: {error}" and
// `current` stays in force.
workspace::SharedOperator reload_operator(const std::filesystem::path& home,
                                          workspace::SharedOperator current);

void loop_command(const workspace::Workspace& workspace, const command::Loop& command);
void triage_command(const workspace::Workspace& workspace, const command::Triage& command);

} // namespace ovrin::cli
