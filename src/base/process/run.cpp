#include "base/process/run.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process/waits.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovrin::process {

using fd::UniqueFd;
using internal::Clock;
using internal::poll_timeout;

namespace {

// Appends what `fd` has ready, keeping no more than about the last
// `keep_last` bytes; false at end of file.
bool read_some(int fd, std::string& into, std::size_t keep_last) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      // Cut only once twice the bound has piled up, so each byte is moved a
      // bounded number of times however long the child writes.
      if (keep_last != keep_all_output && into.size() / 2 >= keep_last)
        into.erase(0, into.size() - keep_last);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    throw os_error(errno);
  }
}

// After the group is killed, what the child wrote before dying is still in
// the pipes; take it without waiting for an end of file that a process which
// escaped the group could hold back forever.
void drain_ready(int fd, std::string& into, std::size_t keep_last) {
  pollfd p{fd, POLLIN, 0};
  // Bounded: a writer that escaped the group could otherwise keep us here.
  for (int reads = 0; reads < 64 && fd >= 0 && ::poll(&p, 1, 0) > 0 &&
                      (p.revents & (POLLIN | POLLHUP)) && read_some(fd, into, keep_last);
       ++reads) {
  }
}

// What `finish` registers on its stop token: the group kill, then a wake-up
// of the poll loop, which a process that escaped the group could otherwise
// keep waiting on the pipes forever.
struct KillAndWake {
  Child* child;
  int wake_fd;
  std::atomic<bool>* fired;
  void operator()() const noexcept {
    fired->store(true);
    child->kill_group(SIGKILL);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
};

// A descriptor that becomes readable once the child's program has ended: its
// keeper's report socket, else a pidfd, or none where the kernel has no pidfds
// (before Linux 5.3): the end is then looked for after short naps.
UniqueFd exit_notifier(const Child& child) {
  if (child.program_end_fd() >= 0) {
    const int copy = ::fcntl(child.program_end_fd(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw os_error(errno);
    return UniqueFd(copy);
  }
  const pid_t pid = child.pid();
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return {};
}

// Whether `pump` also ends when the child exits, and the descriptor that
// tells of it (-1 for none: the child is then looked at after each nap).
struct ExitWatch {
  bool on = false;
  int fd = -1;
};

// How `pump` ended.
enum class Pumped {
  outputs_closed, // every piped stream closed (the child may still run)
  child_exited,   // the child exited and is reaped; its outputs may be open
  cut_short,      // the deadline passed or the wake-up came first
};

// Feeds `input` and collects both outputs of `child` in one poll loop until
// the outputs close, the deadline passes, `wake_fd` (-1 for none) becomes
// readable or, when `exit` is on, the child exits.
Pumped pump(Child& child, std::string_view input, std::optional<Clock::time_point> deadline,
            int wake_fd, ExitWatch exit, std::size_t keep_last, Output& result) {
  if (child.stdin_fd() >= 0) {
    if (input.empty()) {
      child.close_stdin();
    } else if (::fcntl(child.stdin_fd(), F_SETFL, O_NONBLOCK) != 0) {
      throw os_error(errno);
    }
  }
  const bool nap_for_exit = exit.on && exit.fd < 0;
  auto nap = std::chrono::milliseconds(1);
  bool out_open = child.stdout_fd() >= 0, err_open = child.stderr_fd() >= 0;
  while (child.stdin_fd() >= 0 || out_open || err_open) {
    // Checked every round: a child that keeps its pipes full never lets poll
    // time out.
    if (deadline && Clock::now() >= *deadline) return Pumped::cut_short;
    pollfd fds[5] = {{child.stdin_fd(), POLLOUT, 0},
                     {out_open ? child.stdout_fd() : -1, POLLIN, 0},
                     {err_open ? child.stderr_fd() : -1, POLLIN, 0},
                     {wake_fd, POLLIN, 0},
                     {exit.fd, POLLIN, 0}};
    int timeout = deadline ? poll_timeout(*deadline) : -1;
    if (nap_for_exit) {
      const int nap_ms = static_cast<int>(nap.count());
      timeout = timeout < 0 ? nap_ms : std::min(timeout, nap_ms);
      nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
    const int ready = ::poll(fds, 5, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (ready == 0 && deadline && Clock::now() >= *deadline) return Pumped::cut_short;
    if (fds[3].revents) return Pumped::cut_short;
    if (fds[0].revents) {
      const ssize_t n = ::write(child.stdin_fd(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // EPIPE: the child stopped reading; its exit status tells why.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) child.close_stdin();
    }
    if (fds[1].revents) out_open = read_some(child.stdout_fd(), result.out, keep_last);
    if (fds[2].revents) err_open = read_some(child.stderr_fd(), result.err, keep_last);
    if (exit.on && (nap_for_exit || fds[4].revents) && child.try_wait())
      return Pumped::child_exited;
  }
  return Pumped::outputs_closed;
}

} // namespace

Output finish(Child child, std::string_view input, std::optional<std::chrono::milliseconds> timeout,
              std::stop_token stop, std::size_t keep_last, Until until) {
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    // A timeout from the command line can be absurdly large; past a century
    // it means "no timeout" rather than an overflowed deadline in the past.
    constexpr auto century = std::chrono::hours(24 * 365 * 100);
    if (*timeout < century) deadline = Clock::now() + *timeout;
  }
  Output result;
  // The wake-up descriptor costs a system call, so only a stop that can
  // actually be requested gets one.
  fd::UniqueFd wake;
  std::atomic<bool> fired{false};
  std::optional<std::stop_callback<KillAndWake>> on_stop;
  if (stop.stop_possible()) {
    wake = fd::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) throw os_error(errno);
    on_stop.emplace(std::move(stop), KillAndWake{&child, wake.get(), &fired});
  }
  fd::UniqueFd exit_fd;
  ExitWatch exit;
  // A gate's background server holding its outputs would otherwise keep it
  // open until its timeout; under a keeper, the program's end is the end.
  if (until == Until::child_exits || child.program_end_fd() >= 0) {
    exit_fd = exit_notifier(child);
    exit = ExitWatch{true, exit_fd.get()};
  }
  const Pumped pumped = pump(child, input, deadline, wake.get(), exit, keep_last, result);
  if (pumped == Pumped::child_exited) {
    // Reaping killed what the child left in its group; what it wrote is in
    // the pipes, and whatever else may hold them is not waited for.
    child.close_stdin();
    drain_ready(child.stdout_fd(), result.out, keep_last);
    drain_ready(child.stderr_fd(), result.err, keep_last);
    result.status = child.wait();
    result.descendants_ended = child.descendants_ended();
    on_stop.reset();
    result.stopped = fired.load();
    return result;
  }
  // Cut short: the deadline passed or a stop was asked for before the
  // outputs closed, so the child is still to be ended.
  bool cut_short = pumped == Pumped::cut_short;
  // The outputs can close (or not be piped at all) while the child runs on.
  if (!cut_short && deadline) {
    if (auto status = child.wait_until(*deadline)) {
      result.status = *status;
      result.descendants_ended = child.descendants_ended();
      on_stop.reset();
      result.stopped = fired.load();
      return result;
    }
    cut_short = true;
  }
  if (cut_short) {
    result.timed_out = !fired.load();
    child.kill_group(SIGKILL);
  }
  result.status = child.wait();
  result.descendants_ended = child.descendants_ended();
  on_stop.reset();
  result.stopped = fired.load();
  if (result.stopped) result.timed_out = false;
  if (cut_short) {
    drain_ready(child.stdout_fd(), result.out, keep_last);
    drain_ready(child.stderr_fd(), result.err, keep_last);
  }
  return result;
}

Output run(const SpawnOptions& options, std::string_view input,
           std::optional<std::chrono::milliseconds> timeout, std::stop_token stop,
           std::size_t keep_last, Until until) {
  return finish(Child::spawn(options), input, timeout, std::move(stop), keep_last, until);
}

} // namespace ovrin::process
