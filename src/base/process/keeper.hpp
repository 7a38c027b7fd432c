#pragma once
// The keeper: a small process between ovrin and a program whose every
// descendant must end with it, however it got away — a new session
// (`setsid`), a new process group, a double fork that leaves the orphan to be
// reparented. A process group cannot hold those; the keeper can, because it
// marks itself a child subreaper (PR_SET_CHILD_SUBREAPER): every orphan below
// it is handed to it rather than to init, so it knows them all as its own
// children and ends them by killing its children until none is left.
//
// Why a subreaper and not something stronger: a cgroup needs a delegated
// hierarchy, and a PID namespace needs privileges or user namespaces, and
// ovrin must work unprivileged on a laptop that has neither. A subreaper needs
// nothing. Why a process of its own rather than ovrin itself: ovrin runs
// several repositories at once, and an orphan handed to ovrin could no longer
// be told apart from another run's; one keeper per program keeps them apart.
//
// The keeper is ovrin forked without exec, so what it runs after the fork is
// async-signal-safe system calls only, on what `Plan` prepared beforehand.
//
// Its contract with ovrin, over three connected socket pairs, each carrying
// words one way only (the other way is shut, so nothing can be queued in it):
//  - `started` (keeper writes): the program's pid once it runs, or minus the
//    errno that kept it from starting;
//  - `report` (keeper writes): 'x' once the program has ended, then 'e' once
//    nothing it started is left; the keeper exits right after;
//  - `control` (ovrin holds): its closing — by ovrin, or by the kernel when
//    ovrin dies — tells the keeper to end everything now. ovrin also sends
//    `end_request`, which the keeper takes only when kill() sent it from
//    ovrin's pid, as a privileged process may have taken a copy of ovrin's
//    end. The keeper also holds a pidfd of ovrin, so ovrin's death ends
//    everything whoever holds the control socket.
// Sockets rather than pipes: a pipe can be opened anew through
// /proc/<pid>/fd/N by any process of the same user, which then holds the
// control pipe open or writes a false 'e' into the report; a socket cannot be
// opened that way. The keeper (and ovrin) are non-dumpable, so no such
// process can take their descriptors (pidfd_getfd) or trace them either.
//
// What the end needs is opened before the program starts: a process of the
// same user may lower the keeper's limit on open files to nothing, so the
// end opens no descriptor. It lists the keeper's children from a file of the
// keeper's own task held open, not by walking /proc. Nor does the keeper wait
// with poll(), which refuses more descriptors than that limit: it waits in
// an epoll set, and between the end's rounds for a signal. It lasts
// `give_up_after_ms` in all — a process it may not signal, children that
// fork anew faster than it kills them — and the keeper then exits without
// its 'e', so ovrin fails the run rather than waiting for ever. Each round
// it takes back the scheduling it started with, should something of the
// program's have pinned it to one CPU or put it on the idle policy.
//
// The keeper then exits the way the program did (the same code, or killed by
// the same signal), so to whoever reaps it, it looks like the program.

#include <csignal>
#include <sys/types.h>

namespace ovrin::process::keeper {

// What a standard stream of the program is: a descriptor of ovrin's to hand
// over, ovrin's own stream, or /dev/null.
inline constexpr int inherit_stream = -1;
inline constexpr int null_stream = -2;

// The signal by which ovrin asks the keeper to end everything now, beside
// closing the control socket; taken only from ovrin, sent by kill().
inline constexpr int end_request = SIGUSR1;

// Everything the keeper needs, made before the fork: nothing is allocated
// after it.
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int streams[3] = {inherit_stream, inherit_stream, inherit_stream};
  int control = -1;
  int report = -1;
  int started = -1;
  // The keeper and the program each lead a process group of their own, so
  // that nothing the program signals by group reaches the keeper.
  bool new_group = true;
  // ovrin's pid, taken before the fork: the keeper's parent, the only one
  // it takes `end_request` from.
  pid_t ovrin = 0;
  // How long the end goes on killing, in all, before the keeper gives up
  // without vouching.
  int give_up_after_ms = 20000;
};

// The keeper's whole life, in the child of a fork. Never returns.
[[noreturn]] void keep(const Plan& plan) noexcept;

} // namespace ovrin::process::keeper
