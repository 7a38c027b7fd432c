/*
 * Counts the run records created on one UTC day and subtracts that count from an optional daily
 * cap.
 */
#include "workspace/daily_runs.hpp"

#include "workspace/run_record.hpp"

namespace ovrin::workspace {

std::size_t runs_started_on(const std::filesystem::path& runs_dir, std::int64_t day) {
  std::size_t count = 0;
  for (const RunEntry& entry : list_run_entries(runs_dir, RecordFields{"id", "created_at"})) {
    // A record whose id does not match its entry is skipped, so a copied directory does not count
    // twice.
    if (!entry.id_matches()) continue;
    const std::optional<time::TimePoint> at = time::parse_rfc3339(entry.record.created_at);
    if (at && time::days_since_epoch(*at) == day) ++count;
  }
  return count;
}

std::optional<std::uint32_t> daily_runs_left(const std::filesystem::path& runs_dir,
                                             std::optional<std::uint32_t> max_per_day,
                                             time::TimePoint now) {
  if (!max_per_day) return std::nullopt;
  const std::size_t started = runs_started_on(runs_dir, time::days_since_epoch(now));
  // Compared before subtracting because the types are unsigned: a cap of 5 with 7 started would
  // wrap around instead of giving 0.
  if (started >= *max_per_day) return 0;
  return static_cast<std::uint32_t>(*max_per_day - started);
}

} // namespace ovrin::workspace
