#pragma once
// One loop pass: finish the records of runs whose process is gone, choose the
// repositories, run one repository worker per repository, several at a time
// under two limits (the number of workers running and the load per CPU), and
// add up the runs they started. The `loop` command runs passes on its own
// schedule, the daemon on its ticks.

#include "loop/worker.hpp"
#include "run/notices.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::loop {

// The repositories of a pass. With `names`: those that are registered and
// open as git repositories, in the given order, each once. Without: the
// stanzas with `loop = true` (name order) that pass the same test. Others are
// dropped without a word. Never fails.
std::vector<std::string> select_loop_repos(const workspace::Workspace& workspace,
                                           const workspace::Operator& config,
                                           const std::vector<std::string>& names);

// What a pass is asked to do.
struct PassRequest {
  std::vector<std::string> names;   // empty: every `loop = true` repository
  std::optional<std::uint32_t> cap; // runs the pass may still start; none: no cap
  bool triage_allowed = false;
};

// The pass's seams; each left empty is the real thing. The load sampler is
// asked before every admission; the worker runs on its own thread; the sweep
// returns the ids of the stale runs it finished.
struct PassHooks {
  run::Notifier notify = run::send_notification;
  std::function<double()> load;
  std::function<WorkerResult(const std::string& repo, const PassShared& shared)> worker;
  std::function<std::vector<std::string>(const std::filesystem::path& runs_dir)> sweep;
};

// Runs one pass and returns the runs its workers started. Admission: with no
// worker running, the next repository always starts; otherwise only while
// fewer than `[loop].parallel` run and the load per CPU is at most
// `[loop].cpu_high_water`, asked when the pass starts and after each worker
// ends. A worker that found the run cap used up stops further starts; the
// pass still waits for every worker it started, so every run finishes. A
// worker that throws is a WARN line and counts nothing. Never fails.
std::uint32_t run_loop_pass(const workspace::Workspace& workspace,
                            const workspace::Operator& config, const PassRequest& request,
                            const PassHooks& hooks = {});

} // namespace ovrin::loop
