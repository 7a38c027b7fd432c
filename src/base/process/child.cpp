#include "base/process/child.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process/keeper.hpp"
#include "base/process/spawn_setup.hpp"
#include "base/process/waits.hpp"
#include "base/signals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovrin::process {

using namespace internal;

bool ExitStatus::success() const {
  return code == 0 && signal == 0;
}

std::string ExitStatus::describe() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  if (const char* abbrev = sigabbrev_np(signal)) {
    return fmt::format("signal: {} (SIG{})", signal, abbrev);
  }
  return fmt::format("signal: {}", signal);
}

Child Child::spawn(const SpawnOptions& options) {
  check_options(options);
  // A signal that ends ovrin ends its children's process groups first.
  signals::start_signal_thread();
  const std::vector<std::string> env = child_environment(options);
  const std::string program = resolve_program(options.argv[0], env, options.cwd);
  if (options.end_descendants) return spawn_kept(options, program, env);
  Started started = spawn_program(options, program, env);
  return Child(started.pid, options.own_process_group, started.in.release(), started.out.release(),
               started.err.release());
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)),
      program_pid_(std::exchange(other.program_pid_, -1)),
      control_(std::exchange(other.control_, -1)), report_(std::exchange(other.report_, -1)),
      program_ended_(other.program_ended_), descendants_ended_(other.descendants_ended_),
      keeper_end_wait_(other.keeper_end_wait_),
      keeper_end_deadline_(other.keeper_end_deadline_.exchange(0)),
      keeper_killed_(other.keeper_killed_.exchange(false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    program_pid_ = std::exchange(other.program_pid_, -1);
    control_ = std::exchange(other.control_, -1);
    report_ = std::exchange(other.report_, -1);
    program_ended_ = other.program_ended_;
    descendants_ended_ = other.descendants_ended_;
    keeper_end_wait_ = other.keeper_end_wait_;
    keeper_end_deadline_ = other.keeper_end_deadline_.exchange(0);
    keeper_killed_ = other.keeper_killed_.exchange(false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() noexcept {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) {
    kill_group(SIGKILL);
    try {
      reap(0);
    } catch (const Error&) {
      // Nothing left to reap; a destructor has nobody to tell.
    }
  }
  std::lock_guard child_lock(lock_);
  close_fd(control_);
  close_fd(report_);
  pid_ = -1;
  status_.reset();
}

void Child::write_stdin(std::string_view data) {
  if (in_ < 0) throw os_error(EBADF);
  if (const int err = fd::write_all(in_, data)) throw os_error(err);
}

void Child::close_stdin() {
  close_fd(in_);
}

int Child::write_stdin_until(std::string_view data, Clock::time_point deadline, int wake_fd) {
  if (in_ < 0) return EBADF;
  const int flags = ::fcntl(in_, F_GETFL);
  if (flags < 0 || ::fcntl(in_, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  const signals::SigpipeBlocked blocked;
  while (!data.empty()) {
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    for (;;) {
      if (Clock::now() >= deadline) return ETIMEDOUT;
      pollfd p[2] = {{in_, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(p, 2, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) return errno;
      if (ready > 0 && p[1].revents) return ECANCELED;
      // Writable, or the reader is gone (POLLERR): the write tells which.
      if (ready > 0 && p[0].revents) break;
    }
  }
  return 0;
}

// Waits for the child to end without reaping it (`flags` may add WNOHANG),
// then, while its pid and group id cannot yet be reused, kills whatever it
// left running in its group (a gate's background server, say) and reaps it.
// Returns false when WNOHANG found it still running.
bool Child::reap(int flags) {
  // waitid(-1) or (0) would reap some other thread's child.
  if (pid_ <= 0) throw os_error(ECHILD);
  if (report_ >= 0) return reap_kept(flags);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw os_error(errno);
  if (info.si_pid == 0) return false;
  // Held until the status is set: `kill_group` from another thread either
  // comes first (the group still exists, if only as a zombie leader) or sees
  // the status and leaves the freed ids alone.
  std::lock_guard child_lock(lock_);
  {
    std::lock_guard lock(live_groups_mutex);
    if (group_) {
      ::kill(-pid_, SIGKILL);
      live_groups().erase(pid_);
    }
  }
  int raw = 0;
  if (wait_for(pid_, raw, 0) < 0) throw os_error(errno);
  status_ = status_from(raw);
  return true;
}

ExitStatus Child::wait() {
  if (!status_) reap(0);
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!status_ && !reap(WNOHANG)) return std::nullopt;
  return status_;
}

std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) {
  // Short naps first so a quick child is seen quickly, then longer ones so a
  // long wait costs next to nothing.
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_wait()) return status;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

ExitStatus Child::wait(std::stop_token stop) {
  const StopGuard guard = kill_on_stop(std::move(stop));
  return wait();
}

Child::StopGuard Child::kill_on_stop(std::stop_token stop) {
  return StopGuard(std::move(stop), GroupKiller{this});
}

void Child::kill_group(int sig) {
  std::lock_guard child_lock(lock_);
  // pid 1 or below would turn kill(-pid) into "every process we may signal".
  if (pid_ <= 1 || status_) return;
  if (report_ >= 0) {
    // The keeper's own group holds neither what escaped it nor, once it is
    // killed, anyone to end them: it is asked instead, by closing its socket
    // and by a signal (the keeper is this handle's unreaped child, so the pid
    // is still its own).
    close_fd(control_);
    ::kill(pid_, keeper::end_request);
    if (keeper_end_deadline_ == 0)
      keeper_end_deadline_ = (Clock::now() + keeper_end_wait_).time_since_epoch().count();
    return;
  }
  // A child sharing ovrin's own group is signalled alone.
  ::kill(group_ ? -pid_ : pid_, sig);
}

} // namespace ovrin::process
