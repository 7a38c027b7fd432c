#pragma once
// How many runs started on one UTC day, by their records: what the daemon's
// `[daemon] max_runs_per_day` holds its loop passes to. Every run counts,
// whoever started it (a daemon pass, `loop`, `run`, a triage): the cap is
// there to bound what a day of unattended work can cost, and a run by hand
// spends the same.

#include "base/time.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ovrin::workspace {

// The records under `runs_dir` (each its directory's own) whose `created_at`
// falls on the UTC day `day` (`time::days_since_epoch`). A record that does
// not load or whose time does not parse is not counted. Never fails.
std::size_t runs_started_on(const std::filesystem::path& runs_dir, std::int64_t day);

// The runs `max_per_day` still allows on the UTC day of `now`: the cap less
// the runs already started that day, never below 0; nullopt when there is no
// cap.
std::optional<std::uint32_t> daily_runs_left(const std::filesystem::path& runs_dir,
                                             std::optional<std::uint32_t> max_per_day,
                                             time::TimePoint now);

} // namespace ovrin::workspace
