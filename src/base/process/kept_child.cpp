// The keeper's client side: a child spawned with `end_descendants` runs under
// a keeper (base/process/keeper.hpp), which this half of the handle starts,
// hears and asks for the end.

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process/child.hpp"
#include "base/process/keeper.hpp"
#include "base/process/spawn_setup.hpp"
#include "base/process/waits.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovrin::process {

using fd::UniqueFd;
using namespace internal;

namespace {

// How long a wait for the keeper's word goes before the keeper is continued,
// in case something stopped it.
constexpr int keeper_nudge_ms = 200;

// Where a stream of a kept program comes from, as the keeper's plan says it;
// our end of a pipe, when it is one.
UniqueFd plan_kept_stream(Stdio how, int& planned, std::vector<UniqueFd>& child_ends,
                          bool child_reads) {
  switch (how) {
  case Stdio::Inherit:
    planned = keeper::inherit_stream;
    return {};
  case Stdio::Null:
    planned = keeper::null_stream;
    return {};
  case Stdio::Pipe: {
    auto [read_end, write_end] = make_pipe();
    UniqueFd& child_end = child_reads ? read_end : write_end;
    planned = child_end.get();
    child_ends.push_back(std::move(child_end));
    return child_reads ? std::move(write_end) : std::move(read_end);
  }
  }
  return {};
}

// Gives the keeper the calling thread's CPUs, policy and priority, as far as
// ovrin may: something of the program's may have pinned it to one busy CPU
// and put it on the idle policy, where even its death, once it is killed,
// waits for a turn that may never come.
void give_our_scheduling(pid_t keeper) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    ::sched_setaffinity(keeper, sizeof cpus, &cpus);
  sched_param param{};
  const int policy = ::sched_getscheduler(0);
  if (policy >= 0 && ::sched_getparam(0, &param) == 0 && ::sched_getscheduler(keeper) != policy)
    ::sched_setscheduler(keeper, policy, &param);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(keeper), nice);
}

// What `start_outcome` gives when the keeper said nothing in time.
constexpr int start_unheard = 0;

// What the keeper says of the start: the program's pid, or minus the errno
// that kept it from running (ECHILD when the keeper died without a word), or
// `start_unheard` once `within` has passed. The keeper (still our unreaped
// child, so the pid is its own) is continued meanwhile, should something
// have stopped it.
int start_outcome(int fd, pid_t keeper, std::chrono::milliseconds within) {
  const Clock::time_point deadline = Clock::now() + within;
  int said = 0;
  std::size_t got = 0;
  while (got < sizeof said) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return start_unheard;
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, keeper_nudge_ms)));
    if (ready < 0 && errno != EINTR) throw os_error(errno);
    if (ready <= 0) {
      ::kill(keeper, SIGCONT);
      give_our_scheduling(keeper);
      continue;
    }
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&said) + got, sizeof said - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof said && said != 0 ? said : -ECHILD;
}

// Shuts the way of a socket ovrin never uses, so nothing can be queued in it.
void shut(int fd, int how) {
  if (::shutdown(fd, how) != 0) throw os_error(errno);
}

} // namespace

// The keeper is forked rather than spawned: it is a few system calls of
// ovrin's own (base/keeper.cpp), not a program to install beside it. All it
// reads is prepared here, before the fork.
Child Child::spawn_kept(const SpawnOptions& options, const std::string& program,
                        const std::vector<std::string>& env) {
  keeper::Plan plan;
  std::vector<UniqueFd> child_ends;
  UniqueFd in = plan_kept_stream(options.in, plan.streams[0], child_ends, true);
  UniqueFd out = plan_kept_stream(options.out, plan.streams[1], child_ends, false);
  UniqueFd err = plan_kept_stream(options.err, plan.streams[2], child_ends, false);
  auto [control_read, control] = make_socket_pair();
  auto [report, report_write] = make_socket_pair();
  auto [started, started_write] = make_socket_pair();
  // Read only as far as the keeper has written, never waiting for more.
  if (::fcntl(report.get(), F_SETFL, O_NONBLOCK) != 0) throw os_error(errno);
  plan.control = control_read.get();
  plan.report = report_write.get();
  plan.started = started_write.get();
  const std::vector<char*> argv = c_strings(options.argv);
  const std::vector<char*> envp = c_strings(env);
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd.c_str();
  plan.new_group = options.own_process_group;
  plan.ovrin = ::getpid();
  plan.give_up_after_ms = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(options.keeper_give_up_after.count(), 0, INT_MAX));
  shut(control.get(), SHUT_RD);
  shut(report.get(), SHUT_WR);
  shut(started.get(), SHUT_WR);

  const pid_t pid = ::fork();
  if (pid < 0) throw os_error(errno);
  if (pid == 0) keeper::keep(plan);
  child_ends.clear();
  control_read.reset();
  report_write.reset();
  started_write.reset();
  Child child(pid, false, in.release(), out.release(), err.release());
  child.control_ = control.release();
  child.report_ = report.release();
  child.keeper_end_wait_ =
      std::chrono::milliseconds(plan.give_up_after_ms) * 2 + std::chrono::seconds(1);
  const int outcome = start_outcome(started.get(), pid, options.keeper_start_within);
  if (outcome == start_unheard) {
    child.kill_keeper();
    throw Error(fmt::format("the keeper of `{}` said nothing of its start within {}ms — something "
                            "may hold it stopped, so it was killed",
                            options.argv[0], options.keeper_start_within.count()));
  }
  // The keeper then ends at once, with nothing started to end; the
  // handle's drop reaps it.
  if (outcome < 0) throw os_error(-outcome);
  child.program_pid_ = outcome;
  return child;
}

// Takes what the keeper has reported so far; true once the program has
// ended (or the keeper is gone, or killed, which ends it too).
bool Child::program_ended(int timeout_ms) {
  while (!program_ended_ && !keeper_killed_) {
    pollfd p{report_, POLLIN, 0};
    // A wait without end goes in slices, each waking a keeper that something
    // of the turn's stopped (SIGSTOP): it would otherwise never report.
    const int ready = ::poll(&p, 1, timeout_ms < 0 ? keeper_nudge_ms : timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw os_error(errno);
    if (ready == 0 && timeout_ms < 0) {
      if (keeper_overdue()) kill_keeper();
      nudge_keeper();
      continue;
    }
    if (ready == 0) return false;
    read_reports();
    // An error on the pipe: the keeper cannot be heard any more.
    if (p.revents & (POLLERR | POLLNVAL)) program_ended_ = true;
  }
  return true;
}

void Child::nudge_keeper() {
  std::lock_guard child_lock(lock_);
  // Unreaped, so the pid is still the keeper's.
  if (status_) return;
  ::kill(pid_, SIGCONT);
  give_our_scheduling(pid_);
  if (keeper_end_deadline_ != 0) ::kill(pid_, keeper::end_request);
}

bool Child::keeper_overdue() const {
  const Clock::rep deadline = keeper_end_deadline_;
  return deadline != 0 && Clock::now().time_since_epoch().count() >= deadline;
}

void Child::kill_keeper() {
  std::lock_guard child_lock(lock_);
  if (status_ || pid_ <= 1) return;
  // SIGKILL ends a stopped process too.
  ::kill(pid_, SIGKILL);
  give_our_scheduling(pid_);
  keeper_killed_ = true;
}

void Child::read_reports() {
  char said[16];
  for (;;) {
    const ssize_t n = ::read(report_, said, sizeof said);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) program_ended_ = true;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (said[i] == 'x') program_ended_ = true;
      if (said[i] == 'e') descendants_ended_ = true;
    }
  }
}

// The program has ended: the keeper is asked to end all it left and, once it
// has (it exits only then), reaped with the program's status.
bool Child::reap_kept(int flags) {
  if (!program_ended((flags & WNOHANG) ? 0 : -1)) return false;
  kill_group(SIGKILL);
  // Short naps first, as the keeper usually exits within milliseconds.
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw os_error(errno);
    if (info.si_pid != 0) break;
    if (keeper_overdue()) kill_keeper();
    nudge_keeper();
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  std::lock_guard child_lock(lock_);
  int raw = 0;
  if (wait_for(pid_, raw, 0) < 0) throw os_error(errno);
  // The keeper has exited: what it said is all in the pipe.
  read_reports();
  // Killed before it could end everything: it vouches for nothing, whatever
  // it may have said.
  if (keeper_killed_) descendants_ended_ = false;
  status_ = status_from(raw);
  return true;
}

} // namespace ovrin::process
