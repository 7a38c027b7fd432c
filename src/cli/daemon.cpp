#include "cli/daemon.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"
#include "base/stop_check.hpp"
#include "base/time.hpp"
#include "cli/loop.hpp"
#include "loop/daily_chores.hpp"
#include "loop/pass.hpp"
#include "run/run_keeping.hpp"
#include "workspace/daemon_state.hpp"
#include "workspace/daily_runs.hpp"
#include "workspace/run_cleanup.hpp"
#include "workspace/run_hold.hpp"
#include "workspace/stale_runs.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <system_error>
#include <thread>

namespace ovrin::cli {

namespace {

spdlog::logger& daemon_log() {
  return log::get("ovrin::daemon");
}

// Old run directories kept whole by every tick.
constexpr std::size_t kept_runs = 5;

// `[daemon] max_runs_per_day` bounds what one UTC day of unattended work can
// cost: a pass starts only the runs the day still allows.
void daemon_loop_pass(const workspace::Workspace& ws, const workspace::Operator& config) {
  loop::PassRequest request;
  request.cap = workspace::daily_runs_left(workspace::runs_dir(ws.home),
                                           config.daemon.max_runs_per_day, time::now());
  if (request.cap == 0U) {
    daemon_log().info("loop: max_runs_per_day ({}) is reached for today — no loop pass until the "
                      "next UTC day",
                      *config.daemon.max_runs_per_day);
    return;
  }
  loop::run_loop_pass(ws, config, request);
}

void remove_lock(const std::filesystem::path& home) {
  std::error_code ignored;
  std::filesystem::remove(workspace::daemon_lock_path(home), ignored);
}

// The sweep and trim every tick begins with, so a home left alone for weeks
// neither shows dead runs as running nor fills with transcripts.
void tidy_runs(const workspace::Workspace& ws) {
  const std::filesystem::path runs = workspace::runs_dir(ws.home);
  const workspace::TidyResult tidy = workspace::tidy_runs(
      runs, kept_runs, run::keep_unlanded_work(ws), run::count_unlanded_commits(ws));
  for (const std::string& id : tidy.reaped)
    daemon_log().warn("reaped stale run {}", id);
  const workspace::StripResult& strip = tidy.strip;
  for (const workspace::KeptRun& kept : strip.kept)
    daemon_log().warn("kept runs/{}: {}", kept.id, kept.reason);
  if (strip.stripped > 0 || !strip.kept.empty())
    daemon_log().info("gc: removed {} old run dir(s), kept {} whole for their work", strip.stripped,
                      strip.kept.size());
}

// A pid is signalled only when it is known to be the daemon that wrote the
// lock: a lock written by hand, or by a version that recorded no start time,
// may name any process by now.
void refuse_unidentified(const std::filesystem::path& lock, const LockOwner& owner) {
  if (lock_owner_identified(owner)) return;
  throw Error(fmt::format("cannot identify the owner of {}: pid {} is not an ovrin process that "
                          "can be told apart — nothing was signalled; remove that file yourself "
                          "if no daemon runs",
                          files::path_text(lock), owner.pid));
}

} // namespace

void kill_pid(long long pid, std::string_view signal) {
  process::SpawnOptions options;
  options.argv = {"kill", fmt::format("-{}", signal), std::to_string(pid)};
  options.cwd = "/";
  options.in = options.out = options.err = process::Stdio::Inherit;
  process::Child child =
      with_context("spawning kill", [&] { return process::Child::spawn(options); });
  if (!child.wait().success()) throw Error(fmt::format("kill -{} {} failed", signal, pid));
}

void stop_daemon(const std::filesystem::path& home, bool force, std::chrono::seconds patience) {
  const std::filesystem::path lock = workspace::daemon_lock_path(home);
  const std::optional<LockOwner> owner = workspace::read_daemon_owner(home);
  if (!owner) {
    if (files::path_exists(lock) || files::is_symlink(lock)) {
      remove_lock(home);
      out::print(fmt::format("no daemon running (removed the stale {})\n", files::path_text(lock)));
    } else {
      out::print("no daemon running\n");
    }
    return;
  }
  const long long pid = owner->pid;
  refuse_unidentified(lock, *owner);
  kill_pid(pid, "TERM");
  out::print(fmt::format("asked the daemon (pid {}) to stop\n", pid));

  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool told = false;
  while (workspace::daemon_owner_running(*owner) && std::chrono::steady_clock::now() < deadline) {
    if (!told) out::print("waiting for the tick in flight to finish…\n");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!workspace::daemon_owner_running(*owner)) {
    out::print("daemon stopped\n");
    return;
  }
  if (!force) {
    out::print(fmt::format(
        "pid {} is still up after {}s: a tick (an inline run, most likely) has to finish "
        "first.\nIt exits on its own when that lands — or `ovrin daemon --stop --force` to kill "
        "it now.\n",
        pid, patience.count()));
    return;
  }
  // The wait was long enough for the daemon to end and its pid to be given
  // to somebody else: it is told apart again before the kill.
  refuse_unidentified(lock, *owner);
  kill_pid(pid, "KILL");
  remove_lock(home);
  out::print(fmt::format(
      "killed the daemon (pid {}) — anything the run in flight had not committed is lost\n", pid));
}

void run_daemon(const workspace::Workspace& ws, bool once) {
  const LockFile lock = workspace::take_daemon_lock(ws.home);
  auto config = std::make_shared<const workspace::Operator>(workspace::load_operator(ws.home));
  // The wait it really takes: a shorter configured interval is raised, and
  // saying the configured one would promise ticks that never come.
  daemon_log().info("daemon up: tick every {}s, {} repo(s), loop {}",
                    pass_interval_secs(config->daemon.interval_secs), config->repos.size(),
                    config->loop.enabled ? "on" : "off");
  // From here a SIGTERM or SIGINT is held until the tick in flight is done.
  const signals::Listener listener;
  // The tick still finishes, but a network step of it (a run's sync or push)
  // gives up at the signal, so `daemon --stop` is not held by a silent remote.
  const stop_check::Scope stop_on_signal([&listener] { return listener.received() != 0; },
                                         stop_check::Reach::every_thread);
  // The hold last said, so that a held daemon says it once, not every tick.
  std::optional<std::string> told;
  for (;;) {
    tidy_runs(ws);
    // While a run's tripwire holds unattended runs, no tick takes one: what
    // steers ovrin may be the assistant's now.
    if (!workspace::unattended_runs_hold(ws.home)) {
      if (config->loop.enabled) daemon_loop_pass(ws, *config);
      if (!workspace::unattended_runs_hold(ws.home)) loop::daemon_tick(ws, *config);
    }
    const std::optional<std::string> hold = workspace::unattended_runs_hold(ws.home);
    if (hold && hold != told)
      daemon_log().error("taking no runs: {}", workspace::hold_refusal(ws.home, *hold));
    told = hold;
    if (once) return;
    const std::uint64_t interval = pass_interval_secs(config->daemon.interval_secs);
    if (wait_next_pass(listener, interval) == WaitEnd::interrupt) {
      daemon_log().info("daemon stopping ({})",
                        listener.received() == SIGINT ? "SIGINT" : "SIGTERM");
      return;
    }
    config = reload_operator(ws.home, std::move(config));
  }
}

} // namespace ovrin::cli
