#pragma once
// `ovrin daemon`: one long-running process per home that ticks on a schedule
// (sweep abandoned runs, trim old run directories, a loop pass when the loop
// is on, the daily chores) until SIGTERM or SIGINT, seen between ticks so a
// run in flight always finishes; `--once` does one tick. `daemon --stop` asks
// it to end from another shell.

#include "workspace/workspace.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ovrin::cli {

// How long `--stop` waits for the daemon to go before it reports.
inline constexpr int stop_patience_secs = 30;

// Runs `kill -<signal> <pid>` (the `kill` found on PATH, its messages reaching
// the terminal). Fails with the context "spawning kill" when it cannot start,
// with "kill -{} {} failed" when it does not succeed.
void kill_pid(long long pid, std::string_view signal);

// `ovrin daemon --stop [--force]`: SIGTERM to the daemon `daemon.lock` names,
// then up to `patience` (`stop_patience_secs`) for it to go; with `force`, SIGKILL when it
// has not, and the lock removed. A lock that names no running daemon (a dead
// pid, a reused one, a zombie, no pid at all) is removed and nothing is
// signalled. A live owner that cannot be identified (`lock_owner_identified`)
// is never signalled: that fails, naming the pid, and the lock stays.
void stop_daemon(const std::filesystem::path& home, bool force,
                 std::chrono::seconds patience = std::chrono::seconds(stop_patience_secs));

// `ovrin daemon` and `ovrin daemon --once`.
void run_daemon(const workspace::Workspace& workspace, bool once);

} // namespace ovrin::cli
