#pragma once
// Telling a process from a later one that took its pid. Pids are recorded in
// run records and lock files and read back long after, when the process may
// be gone and its number given to anybody: whether it is alive, when it
// started, and a kill that happens only while the pid still names the process
// that was recorded.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ovrin::process {

// Whether a pid read from a file can be a live process. Only 1..2147483647 is
// ever considered (anything else is not alive and is never probed); alive
// means kill(pid, 0) succeeds or fails with EPERM.
bool process_alive(long long pid);

// When process `pid` started, in one fixed form whatever the caller's time
// zone and locale: what `TZ=UTC0 LC_ALL=C ps -o lstart=` prints, followed by
// the zone ("Sat Dec 12 09:05:01 2026 UTC", day of month padded with a
// space), so a reader never has to guess the zone. Computed from /proc:
// the process's start in clock ticks since boot (field 22 of /proc/<pid>/stat)
// over the system's ticks per second, added to the boot time (`btime` of
// /proc/stat), in whole seconds. Records are written and checked in this one
// form, so a check from a shell in another time zone still recognises the
// process. nullopt for a pid outside 1..2147483647 or a process that cannot
// be read (gone, say). Only ever compared for equality, to tell a process from
// a later one that reuses its pid.
std::optional<std::string> start_time(long long pid);

// The same start in whole seconds since the epoch; nullopt as above.
std::optional<long long> start_seconds(long long pid);

// Sends SIGKILL to process `pid` only when it is still the process that
// started at `started` (`start_time`'s text, compared exactly; the same text
// without its zone, as earlier records hold it, counts too): to its whole
// group when it leads a group of its own, as `Child::spawn` starts children,
// else to it alone. A pid taken from a record may name anybody by now, so
// doubt never kills: nothing is sent for a pid outside 1..2147483647, an
// empty `started`, a process /proc does not show, another start time, this
// process itself, or (as a group) ovrin's own group. Returns whether the
// signal was sent.
bool kill_if_started_at(long long pid, std::string_view started);

// Whether process `pid` runs this program: its executable is the file this
// process runs (after an upgrade in place /proc shows the old one as its path
// with " (deleted)" after it, which counts as the same) or a file of the same
// name as ours (another install). Only when /proc does not show its
// executable (another user's process) does the first word of its command
// line speak for it, by the same file name: a command line is the starter's
// choice, so a readable executable always outweighs it. A pid a file names
// without a start time may belong to anybody by now; this is what tells an
// ovrin process from a stranger. False for a pid outside 1..2147483647 and
// for a process /proc does not show.
bool runs_this_program(long long pid);

// Replaces the kill(2) behind `kill_if_started_at` until called again with
// nullptr, so a test sees what would be signalled without signalling it.
// The function gets kill(2)'s arguments (a negative pid for a group) and
// returns its result.
using SignalSender = int (*)(pid_t pid, int sig);
void set_signal_sender_for_testing(SignalSender sender);

} // namespace ovrin::process
