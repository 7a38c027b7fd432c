#pragma once
// Which runs are still going, and finishing the records of those whose
// driving process is gone. A record names its driver (`pid`) and its current
// assistant child (`claude_pid`), each with its start time, so a pid that a
// later process reuses (after a reboot, say) is never taken for either. The
// work loop sweeps at the start of every pass, the daemon at every tick, `gc`
// before it strips run directories.

#include "workspace/run_record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::workspace {

// The detail a swept record ends with.
inline constexpr std::string_view stale_run_detail =
    "stale: the driving process is gone (crash or reboot mid-run)";

// Whether `pid` is alive and is the process that started at `started`: the
// lock files' judgement (`lock_owner_alive`), so a pid outside
// 1..2147483647 is never alive, a recorded start time must match, and a
// process whose start /proc cannot show, or a record without a start time,
// counts as alive: doubt keeps a run going, it never finishes one.
bool same_process(std::uint32_t pid, const std::optional<std::string>& started);

// A record that says "running" and whose driver is `same_process`. A record
// without a `pid` is never live.
bool is_live_run(const RunRecord& record);

// How many commits an abandoned run's work checkout holds that reached no
// branch of the person's, read by a layer that can look into it (`record` as
// read again, `run_dir` its directory); nothing when it cannot tell. A run
// that died mid-turn last saved its count before that turn's commits: the
// finished record takes this one instead, so it says what the clean-up
// later finds there. Must not throw.
using CountAbandonedCommits = std::function<std::optional<std::uint32_t>(
    const RunRecord& record, const std::filesystem::path& run_dir)>;

// Finishes every abandoned run under `runs_dir`: a record that says
// "running" in its own directory (`RunEntry::id_matches`) whose driver is not
// `same_process` (or that names none). Its assistant child is killed when the
// record holds the child's start time and it still matches
// (`process::kill_if_started_at`, the child's whole group when it leads one);
// a live child recorded without its start time is only named in a warning;
// then, when the record read again still says "running" for the same driver
// (a driver that wrote its last record and ended meanwhile keeps that), it
// becomes "failed" with `stale_run_detail` and `ended_at` now, its `commits`
// raised to what `count` gives (when given and it tells; a count the run
// saved itself, of commits it published, is never lowered). Returns the ids
// finished, newest first. Changes no task and never fails: a record that
// cannot be written stays "running" for the next sweep.
std::vector<std::string> stale_run_sweep(const std::filesystem::path& runs_dir,
                                         const CountAbandonedCommits& count = {});

// What `stale_run_sweep` does for one record it found "running" in its own
// directory: `seen` is the record as read then (its `status`, `pid` and
// `pid_started` at least). Returns the id when the run was finished.
std::optional<std::string> finish_if_abandoned(const std::filesystem::path& runs_dir,
                                               const RunEntry& seen,
                                               const CountAbandonedCommits& count = {});

// The members of a record `finish_if_abandoned` needs from the first reading.
const RecordFields& sweep_fields();

} // namespace ovrin::workspace
