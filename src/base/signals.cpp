#include "base/signals.hpp"

#include "base/process.hpp"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace ovrin::signals {

namespace {

struct Hub {
  std::mutex mutex;
  std::condition_variable arrived;
  int listeners = 0;
  int last_signal = 0;
  bool interrupts_ignored = false;
};

Hub& hub() {
  static Hub h;
  return h;
}

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Nobody listens: let the signal do what it would have done unblocked, after
// stopping every child, whose own process group the terminal does not reach.
[[noreturn]] void take_default_action(int sig) {
  process::kill_all_child_groups();
  die_by_signal(sig);
}

void signal_loop() {
  const sigset_t set = termination_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    if (sig == SIGINT && h.interrupts_ignored) continue;
    if (h.listeners == 0) {
      lock.unlock();
      take_default_action(sig);
    }
    h.last_signal = sig;
    h.arrived.notify_all();
  }
}

} // namespace

void die_by_signal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig); // not reached when the default action ends the process
}

void start_signal_thread() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static std::once_flag started;
  std::call_once(started, [] { std::thread(signal_loop).detach(); });
}

Listener::Listener() {
  start_signal_thread();
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  if (h.listeners++ == 0) h.last_signal = 0;
}

Listener::~Listener() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  --h.listeners;
}

int Listener::received() const {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  return h.last_signal;
}

int Listener::wait_until(std::chrono::steady_clock::time_point deadline) const {
  Hub& h = hub();
  std::unique_lock lock(h.mutex);
  h.arrived.wait_until(lock, deadline, [&] { return h.last_signal != 0; });
  return h.last_signal;
}

int Listener::wait_for(std::chrono::milliseconds timeout) const {
  Hub& h = hub();
  std::unique_lock lock(h.mutex);
  h.arrived.wait_for(lock, timeout, [&] { return h.last_signal != 0; });
  return h.last_signal;
}

InterruptsIgnored::InterruptsIgnored() {
  start_signal_thread();
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.interrupts_ignored = true;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGQUIT, &ignore, &old_quit_);
}

InterruptsIgnored::~InterruptsIgnored() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  // A Ctrl-C typed just before the child ended may still be pending, not yet
  // taken by the signal thread: it belonged to the session too.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGINT) == 1) {
    const timespec zero{};
    sigtimedwait(&interrupt, nullptr, &zero);
  }
  h.interrupts_ignored = false;
  sigaction(SIGQUIT, &old_quit_, nullptr);
}

SigpipeBlocked::SigpipeBlocked() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // One pending before we started belongs to whoever blocked it earlier.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlocked::~SigpipeBlocked() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      sigtimedwait(&set_, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

} // namespace ovrin::signals
