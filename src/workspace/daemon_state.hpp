#pragma once
// The daemon as other commands see it: `daemon.lock` in the home directory,
// a lock file of the one lock-file kind (owner pid and start time). The
// daemon takes it at start-up; `status` shows the daemon it names, and
// `adopt` and `daemon --stop` ask whether one runs.

#include <filesystem>
#include <optional>

namespace ovrin::workspace {

// `<home>/daemon.lock`.
std::filesystem::path daemon_lock_path(const std::filesystem::path& home);

// The pid `daemon.lock` names when that daemon is alive (`lock_owner_alive`:
// a pid in 1..2147483647 whose process lives and, when the file records a
// start time, started then); nothing when the file is missing, unreadable,
// names no usable pid, or names a process that is gone. Only reads: a stale
// file is left for the next daemon to take over. Never fails.
std::optional<long long> read_daemon_pid(const std::filesystem::path& home);

} // namespace ovrin::workspace
