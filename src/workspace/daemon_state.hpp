#pragma once
// The daemon as other commands see it: `daemon.lock` in the home directory,
// a lock file of the one lock-file kind (owner pid and start time). The
// daemon takes it at start-up; `status` shows the daemon it names, and
// `adopt` and `daemon --stop` ask whether one runs. Beside it,
// `daemon-state.json` remembers which once-a-day chores already ran today.

#include "base/lock_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

// `<home>/daemon.lock`.
std::filesystem::path daemon_lock_path(const std::filesystem::path& home);

// Whether the daemon a lock names is still running: `lock_owner_alive`, and
// not a process that has exited and only waits to be reaped (a zombie does no
// more work and answers no signal).
bool daemon_owner_running(const LockOwner& owner);

// The owner `daemon.lock` names when that daemon is running
// (`daemon_owner_running`); nothing when the file is missing, unreadable,
// names no usable pid, or names a process that is gone. Only reads: a stale
// file is left for the next daemon to take over. Never fails.
std::optional<LockOwner> read_daemon_owner(const std::filesystem::path& home);

// `read_daemon_owner`'s pid.
std::optional<long long> read_daemon_pid(const std::filesystem::path& home);

// Takes `daemon.lock` for this process, taking over a stale one. Fails with
// "a daemon is already running (pid {})" while another daemon holds it, and
// with the context "writing the daemon lock" when the file cannot be made.
LockFile take_daemon_lock(const std::filesystem::path& home);

// The day stamps of the daemon's daily chores ("YYYY-MM-DD", UTC; empty when
// never), in the order the file holds them.
struct DaemonState {
  std::string last_triage_day;
  std::string last_review_day;
  std::string last_review_debt_day;
  std::vector<std::string> last_review_debt_repos;
  std::string last_pathological_day;
  std::string last_stale_day;
  bool operator==(const DaemonState&) const = default;
};

// `<home>/daemon-state.json`.
std::filesystem::path daemon_state_path(const std::filesystem::path& home);

// Reads the state's text: keys in any order, unknown keys ignored, missing
// ones empty, `last_scout_day` read as `last_triage_day`. Anything else amiss
// (bad JSON, a key twice, the old and new triage names together, a value of
// the wrong type) gives the empty state: the worst that follows is that
// today's chores run once more.
DaemonState parse_daemon_state(std::string_view text);

// The six keys in their order, two-space indentation, no final newline.
std::string render_daemon_state(const DaemonState& state);

// The state in `home`; empty when the file is missing or unreadable. Never
// fails.
DaemonState load_daemon_state(const std::filesystem::path& home);

// Replaces the state file (a temporary file renamed into place). Never fails:
// a failure is logged at ERROR and the caller goes on, so the chores it would
// have stamped run again on the next tick. Returns whether it was saved.
bool save_daemon_state(const std::filesystem::path& home, const DaemonState& state);

} // namespace ovrin::workspace
