#include "workspace/stale_runs.hpp"

#include "base/error.hpp"
#include "base/lock_file.hpp"
#include "base/log.hpp"
#include "base/process_identity.hpp"
#include "base/time.hpp"

#include <algorithm>

namespace ovrin::workspace {

bool same_process(std::uint32_t pid, const std::optional<std::string>& started) {
  return lock_owner_alive(LockOwner{static_cast<long long>(pid), started});
}

bool is_live_run(const RunRecord& record) {
  return record.status == RunStatus::running && record.pid &&
         same_process(*record.pid, record.pid_started);
}

namespace {

bool same_driver(const RunRecord& a, const RunRecord& b) {
  return a.pid == b.pid && a.pid_started == b.pid_started;
}

// The assistant a dead driver left behind is killed only when the record
// proves which process it is; a live pid recorded without its start time may
// be anybody's by now, so it is named and left alone.
void stop_orphaned_child(const RunRecord& record) {
  if (!record.claude_pid) return;
  const long long pid = *record.claude_pid;
  if (record.claude_pid_started && !record.claude_pid_started->empty()) {
    process::kill_if_started_at(pid, *record.claude_pid_started);
    return;
  }
  if (process::process_alive(pid))
    log::get("ovrin::run")
        .warn("run {}: its assistant (pid {}) has no recorded start time, so it cannot be "
              "identified — left alone",
              record.id, pid);
}

} // namespace

const RecordFields& sweep_fields() {
  static const RecordFields fields{"id", "status", "created_at", "pid", "pid_started"};
  return fields;
}

std::optional<std::string> finish_if_abandoned(const std::filesystem::path& runs_dir,
                                               const RunEntry& entry,
                                               const CountAbandonedCommits& count) {
  const RunRecord& seen = entry.record;
  if (is_live_run(seen)) return std::nullopt;
  const auto dir = runs_dir / entry.dir_name;
  // The driver is gone, but it may have written its last record between our
  // read and the check; a dead driver writes nothing more, so what is there
  // now is final.
  RunRecord record;
  try {
    record = load_run_record(dir);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (record.status != RunStatus::running || !same_driver(record, seen)) return std::nullopt;
  stop_orphaned_child(record);
  record.status = RunStatus::failed;
  record.detail = std::string(stale_run_detail);
  record.ended_at = time::now_rfc3339();
  if (count)
    if (const std::optional<std::uint32_t> commits = count(record, dir))
      record.commits = std::max(record.commits, *commits);
  try {
    write_run_record(record, dir);
  } catch (const Error&) {
    return std::nullopt; // still "running" on disk: the next sweep tries again
  }
  return record.id;
}

std::vector<std::string> stale_run_sweep(const std::filesystem::path& runs_dir,
                                         const CountAbandonedCommits& count) {
  std::vector<std::string> finished;
  // Only the runs that say they are still going are kept while every record
  // is read; a finished record never goes back to running.
  const std::vector<RunEntry> going =
      gather_run_entries<RunEntry>(runs_dir, sweep_fields(), [](RunEntry&& entry) {
        return entry.record.status == RunStatus::running && entry.id_matches()
                   ? std::optional<RunEntry>(std::move(entry))
                   : std::nullopt;
      });
  for (const RunEntry& entry : going)
    if (std::optional<std::string> id = finish_if_abandoned(runs_dir, entry, count))
      finished.push_back(std::move(*id));
  return finished;
}

} // namespace ovrin::workspace
