#include "base/process/keeper.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Everything below runs in the child of a fork of a multi-threaded process:
// async-signal-safe system calls only, no allocation, no locks, no C++
// library beyond what compiles to plain code.

namespace ovrin::process::keeper {

namespace {

// Where the keeper holds its sockets once its descriptors are laid out: 0..2
// are the program's streams, these three follow, nothing else stays open.
constexpr int control_fd = 3;
constexpr int report_fd = 4;
constexpr int started_fd = 5;
constexpr int first_free_fd = 6;
// Descriptors are first lifted this high, so laying them out over 0..5 never
// overwrites one that is still to be moved.
constexpr int lift_base = 16;

void say(int fd, char what) {
  ssize_t n;
  do {
    n = ::write(fd, &what, 1);
  } while (n < 0 && errno == EINTR);
}

void send_int(int fd, int value) {
  ssize_t n;
  do {
    n = ::write(fd, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

// Tells ovrin the program could not be started (minus the errno) and ends.
[[noreturn]] void fail_start(int err) {
  send_int(started_fd, -err);
  ::_exit(127);
}

// A copy of `fd` at lift_base or above; -1 when `fd` is not open.
int lift(int fd) {
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD, lift_base);
}

int lift_stream(int planned, int target) {
  if (planned == inherit_stream) return lift(target);
  if (planned == null_stream) {
    const int null = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    const int lifted = lift(null);
    if (null >= 0) ::close(null);
    return lifted;
  }
  return lift(planned);
}

void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (most > 0 ? most : 65536); ++fd)
    ::close(static_cast<int>(fd));
}

// Lays the descriptors out as the keeper and its program need them; a stream
// that was to be inherited from a closed descriptor stays closed.
void lay_out_descriptors(const Plan& plan) {
  int lifted[6];
  for (int i = 0; i < 3; ++i)
    lifted[i] = lift_stream(plan.streams[i], i);
  lifted[control_fd] = lift(plan.control);
  lifted[report_fd] = lift(plan.report);
  lifted[started_fd] = lift(plan.started);
  for (int target = 0; target < 6; ++target) {
    if (lifted[target] >= 0) {
      ::dup2(lifted[target], target);
    } else {
      ::close(target);
    }
  }
  close_from(first_free_fd);
  for (int fd : {control_fd, report_fd, started_fd})
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Each socket carries words one way only. The other way is shut, so
  // nothing — a descriptor above all — can be queued in it: a copy of ovrin's
  // end of the control socket left in flight inside a socket the keeper
  // holds would keep the control open after ovrin's death.
  ::shutdown(control_fd, SHUT_WR);
  ::shutdown(report_fd, SHUT_RD);
  ::shutdown(started_fd, SHUT_RD);
}

// `fd` moved at or above first_free_fd, where closing the program's streams
// later cannot reach it; -1 stays -1.
int above_streams(int fd) {
  if (fd < 0 || fd >= first_free_fd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free_fd);
  ::close(fd);
  return moved;
}

bool is_fault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT ||
         sig == SIGTRAP || sig == SIGSYS;
}

// The keeper must outlive everything below it: a hang-up of its orphaned
// group, a stray SIGTERM or Ctrl-C are not for it. Faults keep their action,
// and SIGCHLD is taken through a signalfd (its default action, never an
// ignored one, under which the kernel would reap children unseen).
void ignore_what_could_end_the_keeper() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &fallback, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD || sig == end_request || is_fault(sig))
      continue;
    ::sigaction(sig, &ignore, nullptr);
  }
}

[[noreturn]] void fail_exec(int exec_error, int err) {
  send_int(exec_error, err);
  ::_exit(127);
}

// In the program's process, before its exec: default dispositions and an
// empty mask, whatever ovrin and the keeper ignore or block. What keeps it
// from running goes to the keeper as an errno on `exec_error`.
[[noreturn]] void start_program(const Plan& plan, int exec_error) {
  // A group of the program's own, not the keeper's: `kill(0)` from anything
  // the program runs (`kill -KILL 0` in its shell) then reaches only the
  // program's group, never the keeper that must end what escaped it.
  if (plan.new_group) ::setpgid(0, 0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(plan.cwd) != 0) fail_exec(exec_error, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_exec(exec_error, errno);
}

// Starts the program's process sharing the keeper's memory until its exec,
// the keeper waiting meanwhile (vfork). A fork would copy the page tables of
// all of ovrin's memory the keeper was forked with, and a run over a large
// checkout holds a lot of it: the copy cost more than the program's whole
// start. The process has its own descriptors, working directory and signal
// actions, and shares the keeper's undumpable memory, so nothing can trace it
// before its exec. -1 with errno when it could not start.
pid_t spawn_program(const Plan& plan, int exec_error) {
  const pid_t pid = ::vfork();
  if (pid == 0) start_program(plan, exec_error);
  return pid;
}

// The errno the program sent before it could run, or 0 once its exec closed
// the pipe.
int exec_outcome(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// A decimal pid at the start of `text`, or -1.
long parse_pid(const char* text) {
  long value = 0;
  if (*text < '0' || *text > '9') return -1;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > 4194304L * 1024) return -1;
  }
  return *text == '\0' || *text == ' ' ? value : -1;
}

// The parent of process `pid` as /proc shows it, or -1.
long parent_of(long pid) {
  char path[48] = "/proc/";
  char digits[24];
  int n = 0;
  for (long rest = pid; rest > 0 && n < 20; rest /= 10)
    digits[n++] = static_cast<char>('0' + rest % 10);
  int at = 6;
  while (n > 0)
    path[at++] = digits[--n];
  for (const char* tail = "/stat"; *tail;)
    path[at++] = *tail++;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[512];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return -1;
  stat[got] = '\0';
  // "pid (name) S ppid ...": the name may hold anything, but none of the
  // fields after it holds a ')'.
  const char* close_paren = nullptr;
  for (const char* c = stat; *c; ++c)
    if (*c == ')') close_paren = c;
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ')
    return -1;
  return parse_pid(close_paren + 4);
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// How the keeper finds its children, opened before the program starts: the
// list of its own task's children, or where the kernel keeps none, /proc to
// walk (whose every /proc/N/stat then still has to be opened).
int children_list = -1;
int proc_dir = -1;

void open_children_source() {
  children_list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (children_list < 0) proc_dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// SIGKILL to every pid in the list: decimal pids, each followed by a space.
// A pid cut off by the end of a full buffer has no space after it and is
// left for the next round, never signalled in part.
void kill_listed_children() {
  char list[4096];
  ssize_t got;
  do {
    // Read from the start, the kernel lists the children anew.
    got = ::pread(children_list, list, sizeof list, 0);
  } while (got < 0 && errno == EINTR);
  long pid = 0;
  bool too_long = false;
  for (ssize_t at = 0; at < got; ++at) {
    const char c = list[at];
    if (c >= '0' && c <= '9') {
      too_long = too_long || pid > 4194304L * 1024;
      if (!too_long) pid = pid * 10 + (c - '0');
      continue;
    }
    if (pid > 0 && !too_long) ::kill(static_cast<pid_t>(pid), SIGKILL);
    pid = 0;
    too_long = false;
  }
}

void kill_walked_children() {
  if (proc_dir < 0 || ::lseek(proc_dir, 0, SEEK_SET) != 0) return;
  const long self = ::getpid();
  alignas(LinuxDirent64) char buf[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc_dir, buf, sizeof buf);
    if (got <= 0) return;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buf + at);
      at += entry->d_reclen;
      const long pid = parse_pid(entry->d_name);
      if (pid > 0 && pid != self && parent_of(pid) == self)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

// SIGKILL to every child the keeper has now. A process that is the keeper's
// child stays so until the keeper reaps it, so the pid signalled is never
// one handed out again.
void kill_children() {
  if (children_list >= 0) {
    kill_listed_children();
  } else {
    kill_walked_children();
  }
}

// The process that forked the keeper: ovrin. Only it may ask for the end.
pid_t ovrin_pid = 0;
// A pidfd of ovrin, readable once ovrin has ended; -1 where the kernel has
// none.
int ovrin_fd = -1;

// Opens the pidfd of ovrin while the keeper is still ovrin's child: then
// the pid cannot have been handed to another process yet, so the pidfd
// names ovrin. False when ovrin has already gone.
bool hold_ovrin() {
  if (::getppid() != ovrin_pid) return false;
#ifdef SYS_pidfd_open
  ovrin_fd = above_streams(static_cast<int>(::syscall(SYS_pidfd_open, ovrin_pid, 0)));
#endif
  if (::getppid() == ovrin_pid) return true;
  if (ovrin_fd >= 0) ::close(ovrin_fd);
  ovrin_fd = -1;
  return false;
}

// Whether `info` is ovrin's request for the end: sent by kill() (SI_USER),
// whose sender pid the kernel fills in, from ovrin's pid. A signal queued
// with sigqueue may claim any sender.
bool from_ovrin(const signalfd_siginfo& info) {
  return static_cast<int>(info.ssi_signo) == end_request && info.ssi_code == SI_USER &&
         static_cast<pid_t>(info.ssi_pid) == ovrin_pid;
}

// Empties the signal queue; true when ovrin asked for the end meanwhile
// (`end_request`). A signal says who sent it, which the closing of the
// control socket does not: a privileged process may hold a copy of ovrin's
// end.
bool drain(int signal_fd) {
  bool asked = false;
  signalfd_siginfo info;
  while (::read(signal_fd, &info, sizeof info) > 0)
    asked = asked || from_ovrin(info);
  return asked;
}

// The program's end, once seen.
struct ProgramEnd {
  pid_t pid = -1;
  int raw = 0;
  bool seen = false;
};

void note(ProgramEnd& program, pid_t reaped, int raw) {
  if (reaped != program.pid || program.seen) return;
  program.raw = raw;
  program.seen = true;
  say(report_fd, 'x');
}

// A child may make the keeper its tracer (PTRACE_TRACEME, as some programs
// do to keep a debugger off); each signal it is sent then stops it, and the
// stop comes to the keeper's wait like an end. It is none: the child is let
// go with the signal it stopped for, as if nothing had traced it.
void let_go(pid_t traced, int raw) {
  const auto sig = static_cast<std::uintptr_t>(WSTOPSIG(raw));
  ::ptrace(PTRACE_DETACH, traced, nullptr, reinterpret_cast<void*>(sig));
}

enum class Reaped { some, none, no_children };

// Reaps every child that has ended; tells which of the three it found.
Reaped reap_ended(ProgramEnd& program) {
  Reaped result = Reaped::none;
  for (;;) {
    int raw = 0;
    const pid_t pid = ::waitpid(-1, &raw, WNOHANG | __WALL);
    if (pid > 0 && WIFSTOPPED(raw)) {
      let_go(pid, raw);
      continue;
    }
    if (pid > 0) {
      note(program, pid, raw);
      result = Reaped::some;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return errno == ECHILD ? Reaped::no_children : result;
    return result;
  }
}

// What the keeper waits on while the program runs — the control socket, the
// signalfd and ovrin's pidfd — in an epoll set made before the program
// starts. Not poll(): poll refuses more descriptors than the limit on open
// files, which the program may lower to nothing, and the keeper would take
// that refusal for the end and kill the program in the middle of its work.
int open_waits(int signal_fd) {
  const int waits = above_streams(::epoll_create1(EPOLL_CLOEXEC));
  if (waits < 0) return -1;
  for (int fd : {control_fd, signal_fd, ovrin_fd}) {
    if (fd < 0) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(waits, EPOLL_CTL_ADD, fd, &event) != 0) return -1;
  }
  return waits;
}

// Until ovrin closes the control socket, asks for the end, or dies: reaps
// whatever ends, telling of the program's end when it comes. ovrin's death
// is seen through its pidfd too, whoever else holds the control socket.
void serve(ProgramEnd& program, int signal_fd, int waits) {
  for (;;) {
    epoll_event events[3];
    const int ready = ::epoll_wait(waits, events, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool signalled = false;
    bool ended = false;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == signal_fd) {
        signalled = true;
      } else {
        ended = true;
      }
    }
    if (signalled) {
      const bool asked = drain(signal_fd);
      reap_ended(program);
      if (asked) return;
    }
    if (ended) return;
  }
}

// How the keeper was scheduled when it started, before anything of the
// program's could change it.
struct Scheduling {
  cpu_set_t cpus;
  bool cpus_known = false;
  int policy = -1;
  sched_param param{};
  int nice = 0;
  bool nice_known = false;
};
Scheduling first_scheduling;

void note_scheduling() {
  Scheduling& s = first_scheduling;
  CPU_ZERO(&s.cpus);
  s.cpus_known = ::sched_getaffinity(0, sizeof s.cpus, &s.cpus) == 0;
  s.policy = ::sched_getscheduler(0);
  if (s.policy < 0 || ::sched_getparam(0, &s.param) != 0) s.policy = -1;
  // The raw call gives 20 - nice, never a negative number but for errors.
  const long raw = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
  s.nice_known = raw >= 0;
  s.nice = 20 - static_cast<int>(raw);
}

// Undoes what another process of the user may do to the keeper to slow its
// end — pin it to one busy CPU, put it on the idle policy, lower its
// priority — as far as the keeper may.
void take_back_scheduling() {
  const Scheduling& s = first_scheduling;
  if (s.cpus_known) ::sched_setaffinity(0, sizeof s.cpus, &s.cpus);
  if (s.policy >= 0 && ::sched_getscheduler(0) != s.policy)
    ::sched_setscheduler(0, s.policy, &s.param);
  if (s.nice_known) ::setpriority(PRIO_PROCESS, 0, s.nice);
}

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Kills its children round after round, each killed one handing its own
// children to the keeper, until none is left. Whether it got there: the
// rounds go on for `give_up_after_ms` in all, not for ever — neither for a
// child it may not signal or cannot list, nor for children that fork anew
// faster than a slowed keeper kills them, each round then reaping some.
bool end_everything(ProgramEnd& program, int signal_fd, const sigset_t& child_ended,
                    int give_up_after_ms) {
  const long began = now_ms();
  for (;;) {
    take_back_scheduling();
    kill_children();
    const Reaped reaped = reap_ended(program);
    if (reaped == Reaped::no_children) return true;
    const long left = give_up_after_ms - (now_ms() - began);
    if (left <= 0) return false;
    if (reaped == Reaped::some) continue;
    // Killed ones are on their way; a child the list missed is in the next.
    // A signal wait, as poll() would refuse even one descriptor under a
    // limit on open files lowered to nothing, and the rounds would spin.
    const long nap_ms = left < 50 ? left : 50;
    const timespec nap{0, nap_ms * 1000000L};
    ::sigtimedwait(&child_ended, nullptr, &nap);
    drain(signal_fd);
  }
}

// Ends the keeper the way the program ended.
[[noreturn]] void exit_like(int raw) {
  if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
  const int sig = WIFSIGNALED(raw) ? WTERMSIG(raw) : SIGKILL;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(sig, &fallback, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

} // namespace

void keep(const Plan& plan) noexcept {
  // Before anything else: any process of the same user may take a dumpable
  // process's descriptors (pidfd_getfd) or trace it. The program's exec
  // makes the program dumpable again, as any program is.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ovrin_pid = plan.ovrin;
  lay_out_descriptors(plan);
  // ovrin gone already: nobody is left to hear of the program.
  if (!hold_ovrin()) fail_start(ESRCH);
  note_scheduling();
  if (plan.new_group) ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail_start(errno);
  ignore_what_could_end_the_keeper();
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigaddset(&child_ended, end_request);
  // Blocked before the program starts, so its end is never missed.
  ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  const int signal_fd = above_streams(::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signal_fd < 0) fail_start(errno);

  open_children_source();
  const int waits = open_waits(signal_fd);
  if (waits < 0) fail_start(errno);

  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) fail_start(errno);

  ProgramEnd program;
  program.pid = spawn_program(plan, exec_error[1]);
  if (program.pid < 0) fail_start(errno);
  ::close(exec_error[1]);
  const int err = exec_outcome(exec_error[0]);
  ::close(exec_error[0]);
  // The program's pid once it runs, for ovrin's records; else why it could
  // not (it has exited, and is reaped below like anything else).
  send_int(started_fd, err != 0 ? -err : program.pid);
  ::close(started_fd);
  // The streams are the program's: a reader waits for their end, which must
  // not wait for the keeper too.
  for (int fd = 0; fd < 3; ++fd)
    ::close(fd);

  serve(program, signal_fd, waits);
  if (end_everything(program, signal_fd, child_ended, plan.give_up_after_ms)) say(report_fd, 'e');
  exit_like(program.seen ? program.raw : W_EXITCODE(127, 0));
}

} // namespace ovrin::process::keeper
