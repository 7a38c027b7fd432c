#pragma once
// SIGINT and SIGTERM are blocked in every thread (before the first thread
// starts) and taken by one signal thread. While no command listens, a signal
// gets its default action, exactly as if nothing had blocked it. The loop and
// the daemon listen: they see the signal between passes or ticks and stop in
// their own time, so a run in flight finishes first.
//
// The signal thread starts with the first thing that needs it: a listener,
// an ignoring of interrupts, a child process (which a signal must take down
// too) or another thread (which must inherit the blocked signals). A command
// that needs none of them, such as `ovrin list`, leaves the signals alone and
// they take their default action directly: a second thread, with the
// cross-processor work it brings to every change of the address space and to
// the exit, was a fifth of such a command's time.

#include <chrono>
#include <csignal>

namespace ovrin::signals {

// Ends the process by `sig`'s default action, so the parent sees death by
// that signal: restores the default disposition, unblocks `sig` in the calling
// thread and raises it. Should the default action not end the process, exits
// with status 128 + `sig` all the same.
[[noreturn]] void die_by_signal(int sig);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and starts the signal thread. A second call only blocks the
// two signals in its own thread. Listener, InterruptsIgnored, process::Child
// and TaskSet call it first; anything else that starts a thread must too,
// before it does.
void start_signal_thread();

// While a Listener lives, SIGINT and SIGTERM are recorded instead of ending
// the process.
class Listener {
public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The signal received since this listener started, or 0.
  int received() const;
  // Waits until a signal arrives or `timeout` passes; returns the signal or 0.
  int wait_for(std::chrono::milliseconds timeout) const;
  // Waits until a signal arrives or the steady clock reaches `deadline`;
  // returns the signal or 0. A signal received before the call returns at
  // once.
  int wait_until(std::chrono::steady_clock::time_point deadline) const;
};

// While one lives, SIGINT and SIGQUIT do nothing to ovrin; SIGTERM keeps its
// meaning. For an attended child that shares the terminal and its foreground
// process group: a Ctrl-C or Ctrl-\ typed there is meant for the child, and
// ovrin must outlive it to report what the session did. Make one only after
// the child is spawned (children start with default dispositions anyway) and
// drop it once the child is reaped. Does not nest with another of its kind.
class InterruptsIgnored {
public:
  InterruptsIgnored();
  ~InterruptsIgnored();
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

private:
  struct sigaction old_quit_ {};
};

// While one lives, SIGPIPE is blocked in the calling thread, and one raised
// meanwhile is taken back when it ends. A write into a pipe or socket whose
// reader is gone raises SIGPIPE in the writing thread, and its default action
// ends the whole process. ovrin ignores it process-wide, but the git layer
// also runs in tests and tools that do not: git network work (libgit2's
// socket writes, the pipe to ssh) runs under one of these, so a remote that
// hangs up shows as an error (EPIPE) and never as a dead process. Nests.
class SigpipeBlocked {
public:
  SigpipeBlocked();
  ~SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

} // namespace ovrin::signals
