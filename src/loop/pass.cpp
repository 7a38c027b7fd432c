/*
 * Drives one pass over the repositories. It closes stale run records, builds the state that the
 * workers share, then alternates between starting workers and waiting for one to end. Starting and
 * counting happen only on the calling thread; a worker hands its numbers back through its result.
 * The pass returns once no worker is left, because the workers use objects that live in its frame.
 */
#include "loop/pass.hpp"

#include "base/error.hpp"
#include "base/load.hpp"
#include "base/log.hpp"
#include "base/stop_check.hpp"
#include "base/task_set.hpp"
#include "base/text.hpp"
#include "git/registered.hpp"
#include "run/run_keeping.hpp"
#include "run/tripwire.hpp"
#include "workspace/run_hold.hpp"
#include "workspace/stale_runs.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <set>

namespace ovrin::loop {

namespace {

spdlog::logger& logger() {
  return log::get("ovrin::loop");
}

void sweep_stale_runs(const workspace::Workspace& ws, const PassHooks& hooks) {
  // A hook gets only the runs directory, while the real sweep also gets a way to count commits
  // that have not landed.
  const std::vector<std::string> reaped =
      hooks.sweep ? hooks.sweep(workspace::runs_dir(ws.home))
                  : workspace::stale_run_sweep(workspace::runs_dir(ws.home),
                                               run::count_unlanded_commits(ws));
  if (reaped.empty()) return;
  logger().info("loop: checked for stale runs, found {} to reap", reaped.size());
  for (const std::string& id : reaped)
    logger().info("loop: reaped stale run {}", id);
}

// How a worker that threw is described.
std::string abnormal_end(std::size_t worker, const std::exception_ptr& failure) {
  // An exception pointer can't be inspected directly, so it is thrown again here to tell a
  // standard exception, which has a message, from anything else.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {}", worker, text::debug_quote(e.what()));
  } catch (...) {
    return fmt::format("task {} panicked", worker);
  }
}

// The test is made before adding, since the sum itself would wrap. With a = 4294967290 and b = 10
// the limit is 4294967285, so the result is 4294967295 instead of 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

} // namespace

std::vector<std::string> select_loop_repos(const workspace::Workspace& ws,
                                           const workspace::Operator& config,
                                           const std::vector<std::string>& names) {
  std::vector<std::string> selected;
  std::set<std::string, std::less<>> seen;
  const auto keep = [&](const std::string& name) {
    // The set is asked first, so a repeated name that was already kept costs no second look at the
    // repository.
    if (seen.count(name) != 0 || !git::repo_is_usable(ws, name)) return;
    seen.insert(name);
    selected.push_back(name);
  };
  if (!names.empty()) {
    for (const std::string& name : names)
      keep(name);
  } else {
    for (const auto& [name, stanza] : config.repos)
      if (stanza.loop) keep(name);
  }
  return selected;
}

std::uint32_t run_loop_pass(const workspace::Workspace& ws, const workspace::Operator& config,
                            const PassRequest& request, const PassHooks& hooks) {
  sweep_stale_runs(ws, hooks);

  PassShared shared;
  // Without a cap the pointer stays as it was made; a cap of 0 still creates a semaphore.
  if (request.cap) shared.run_cap = std::make_shared<Semaphore>(*request.cap);
  // The semaphore counts in 64 bits, so any configured number of slots fits.
  shared.gate_slots =
      std::make_shared<Semaphore>(std::max<std::uint64_t>(config.loop.gate_slots, 1));
  shared.workspace = std::make_shared<const workspace::Workspace>(ws);
  shared.config = std::make_shared<const workspace::Operator>(config);
  shared.triage_allowed = request.triage_allowed;
  shared.notify = hooks.notify;

  const auto sample_load = [&] { return hooks.load ? hooks.load() : load::load_per_cpu(); };
  // This holds references to the hooks and to the shared state, so neither may go away while a
  // worker runs.
  const auto worker = [&](const std::string& repo) {
    return hooks.worker ? hooks.worker(repo, shared) : work_repo_queue(repo, shared);
  };

  std::deque<std::string> waiting;
  for (std::string& name : select_loop_repos(ws, config, request.names))
    waiting.push_back(std::move(name));
  // Taken before any worker starts, while no assistant of this pass runs.
  shared.steering =
      run::take_steering_baseline(ws, std::vector<std::string>(waiting.begin(), waiting.end()));
  const std::size_t parallel = config.loop.parallel;
  const double high_water = config.loop.cpu_high_water;

  TaskSet<WorkerResult> workers;
  std::size_t running = 0;
  std::uint32_t total = 0;
  bool stop = false;
  for (;;) {
    // A run whose tripwire sprang, here or in another process, stops every
    // start: what steers ovrin may now be the assistant's. So does a stop
    // asked of the loop or the daemon.
    while (!stop && !stop_check::requested() && !workspace::unattended_runs_hold(ws.home)) {
      // With a parallel limit of 2 and a high water of 0.8, the first worker starts at any load,
      // the second needs a load of at most 0.8, and a third waits until one ends. A parallel limit
      // of 0 therefore still works through the queue, one repository at a time.
      const double load = sample_load();
      // NaN and negative limits admit nothing beyond the first worker.
      if (running != 0 && !(running < parallel && load <= high_water)) break;
      if (waiting.empty()) break;
      std::string repo = std::move(waiting.front());
      waiting.pop_front();
      // The closure owns its copy of the name, as the queue entry is already gone when the thread
      // reads it.
      workers.start([worker, repo = std::move(repo)] { return worker(repo); });
      ++running;
    }
    // Blocks until some worker ends, which is also when admission is tried again. Nothing comes
    // back when no worker is left, and that ends the pass.
    std::optional<TaskSet<WorkerResult>::Ended> ended = workers.wait_next();
    if (!ended) return total;
    // Counted down before the outcome is looked at, so a worker that threw frees its place too.
    --running;
    if (const auto* failure = std::get_if<std::exception_ptr>(&ended->outcome)) {
      logger().warn("loop: a repo worker did not finish cleanly: {}",
                    abnormal_end(ended->id, *failure));
      continue;
    }
    const WorkerResult& result = std::get<WorkerResult>(ended->outcome);
    total = saturating_add(total, result.runs_started);
    // Never reset within the pass: from here on the loop only waits for the workers still running.
    if (result.cap_exhausted) stop = true;
  }
}

} // namespace ovrin::loop
