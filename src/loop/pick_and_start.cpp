#include "loop/pick_and_start.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "git/registered.hpp"
#include "loop/unattended_run.hpp"
#include "tasks/intake.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"
#include "workspace/run_id.hpp"
#include "workspace/stale_runs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

namespace ovrin::loop {

namespace {

// The shared branch every run publishes to.
constexpr std::string_view shared_run_branch = "ovrin";

// Whole seconds from `last_at` to now, truncated toward zero; negative when
// `last_at` lies in the future. The distance between two instants of the
// clock's range (1678 to 2261) may not fit in 64-bit nanoseconds; it then
// saturates, which is still centuries in either direction.
std::int64_t seconds_since(time::TimePoint last_at) {
  const std::int64_t now = time::now().time_since_epoch().count();
  std::int64_t nanos = 0;
  if (__builtin_sub_overflow(now, last_at.time_since_epoch().count(), &nanos))
    nanos = now < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(nanos)).count();
}

bool retried_too_recently(const std::string& last_at, std::uint64_t retry_after_secs) {
  const auto when = time::parse_rfc3339(last_at);
  if (!when) return false;
  // Compared signed: a `last_at` in the future must hold, not wrap into a
  // huge unsigned distance.
  if (retry_after_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return true;
  return seconds_since(*when) < static_cast<std::int64_t>(retry_after_secs);
}

// Whether the run a `doing` task names still goes on. An empty or malformed
// id, a record that does not load, or one that has ended is not alive.
bool run_is_alive(const std::filesystem::path& home, std::string_view run_id) {
  if (!workspace::is_run_id(run_id)) return false;
  try {
    const workspace::RunRecord record =
        workspace::load_run_record(workspace::run_dir(home, run_id));
    return record.status == workspace::RunStatus::running && workspace::is_live_run(record);
  } catch (const std::exception&) {
    return false;
  }
}

// The task as its file says now, or nothing when it cannot be read.
std::optional<tasks::Task> reread(const tasks::Task& task) {
  if (task.path.empty()) return std::nullopt;
  try {
    const std::string text = files::read_text_file(task.path);
    return tasks::parse_task_file(text, task.path).task;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sets `status` on the task's file when `still` holds for it as read now;
// whether the file was changed.
template <class Still>
bool change_status_if(const std::filesystem::path& home, std::string_view repo,
                      const tasks::Task& task, std::string_view status, Still still) {
  std::optional<tasks::Task> fresh = reread(task);
  if (!fresh || !still(*fresh)) return false;
  try {
    tasks::set_task_status(home, repo, *fresh, status, "");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

HoldReasons::HoldReasons(const workspace::Workspace& ws, std::string repo,
                         const tasks::TaskList& list, const workspace::Operator& config)
    : workspace_(ws), repo_(std::move(repo)), index_(list.tasks), config_(config) {}

bool HoldReasons::awaits_merge(const std::string& branch) {
  if (const auto it = awaits_merge_.find(branch); it != awaits_merge_.end()) return it->second;
  const bool waits = git::branch_awaits_merge(workspace_, repo_, branch);
  awaits_merge_.emplace(branch, waits);
  return waits;
}

std::string HoldReasons::reason(const tasks::Task& task, const workspace::TaskMemory& entry) {
  if (auto waiting = tasks::wait_reason(task, index_)) return *waiting;
  if (!task.id.empty()) {
    for (const tasks::Task* child : index_.children(task.id)) {
      if (awaits_merge(child->branch))
        return fmt::format("child {}'s branch {} is waiting to be merged", child->id,
                           child->branch);
    }
  }
  if (entry.last_status == workspace::RunStatus::misconfigured)
    return fmt::format("misconfigured — the gate fails on the environment, not the code (see "
                       "`ovrin doctor`); fix it, then `ovrin task retry {} {}`",
                       repo_, task.id);
  const std::uint32_t max_attempts = std::max<std::uint32_t>(config_.loop.max_attempts, 1);
  if (task.attempts >= max_attempts)
    return fmt::format("{} attempts already — leaving it for a human", task.attempts);
  if (entry.attempts != 0 && awaits_merge(entry.branch))
    return fmt::format("branch {} is waiting to be merged", entry.branch);
  if (awaits_merge(std::string(shared_run_branch)))
    return fmt::format("branch {} is waiting to be merged — every run rebuilds it, so starting "
                       "one now would discard that work",
                       shared_run_branch);
  if (retried_too_recently(entry.last_at, config_.loop.retry_after_secs))
    return fmt::format("retried too recently (last run {})", entry.last_at);
  return "";
}

std::string hold_reason(const workspace::Workspace& ws, std::string_view repo,
                        const tasks::Task& task, const tasks::TaskList& list,
                        const workspace::TaskMemory& entry, const workspace::Operator& config) {
  return HoldReasons(ws, std::string(repo), list, config).reason(task, entry);
}

NextTask next_task(const workspace::Workspace& ws, std::string_view repo,
                   const tasks::TaskList& list, const workspace::TaskMemories& memory,
                   const workspace::Operator& config) {
  NextTask found;
  HoldReasons holds(ws, std::string(repo), list, config);
  for (const tasks::Task& task : list.tasks) {
    if (!tasks::is_loop_work(task)) continue;
    const std::string reason = holds.reason(task, workspace::task_memory_entry(memory, task.id));
    if (!reason.empty()) {
      found.skipped.push_back(fmt::format("{}: {}", task.id, reason));
      continue;
    }
    found.task = task;
    break;
  }
  return found;
}

std::vector<std::string> reconcile_tasks(const workspace::Workspace& ws, std::string_view repo) {
  using workspace::TaskStatus;
  std::vector<std::string> messages;
  std::map<std::string, bool, std::less<>> awaits;
  const tasks::TaskList list = tasks::load_repo_tasks(ws.home, repo);
  for (const tasks::Task& task : list.tasks) {
    if (task.status == TaskStatus::doing) {
      if (run_is_alive(ws.home, task.run)) continue;
      const bool changed =
          change_status_if(ws.home, repo, task, "open", [&](const tasks::Task& now) {
            return now.status == TaskStatus::doing && now.run == task.run;
          });
      if (changed)
        messages.push_back(fmt::format("{}: doing → open (run {} is not alive)", task.id,
                                       task.run.empty() ? std::string("?") : task.run));
    } else if (task.status == TaskStatus::review && !task.branch.empty()) {
      auto it = awaits.find(task.branch);
      if (it == awaits.end())
        it = awaits.emplace(task.branch, git::branch_awaits_merge(ws, repo, task.branch)).first;
      if (it->second) continue;
      const bool changed =
          change_status_if(ws.home, repo, task, "done", [&](const tasks::Task& now) {
            return now.status == TaskStatus::review && now.branch == task.branch;
          });
      if (changed)
        messages.push_back(
            fmt::format("{}: review → done (branch {} landed)", task.id, task.branch));
    }
  }
  return messages;
}

std::optional<workspace::RunRecord>
work_next_task(std::shared_ptr<const workspace::Workspace> workspace,
               const workspace::Operator& config, std::string_view repo,
               std::shared_ptr<Semaphore> gate_slots, const run::RunControls& controls) {
  spdlog::logger& log = log::get("ovrin::loop");
  const workspace::Workspace& ws = *workspace;
  const std::string run_id = workspace::new_run_id();
  const std::string tag = log_tag(run_id, repo);

  for (const std::string& message : reconcile_tasks(ws, repo))
    log.info("{} {}", tag, message);

  // Read after the reconcile, whose changes the walk must see. The chosen
  // task's run is handed this same list instead of reading the store again.
  tasks::TaskList list = tasks::load_repo_tasks(ws.home, repo);
  for (const std::string& warning : list.warnings)
    log.warn("{} {}", tag, warning);
  const workspace::TaskState memory = workspace::load_task_state(ws.home, repo);
  const std::vector<std::string> registered = workspace::repo_names(ws);
  const workspace::RepoSettings* stanza = config.stanza(repo);
  const std::vector<std::string> nested = stanza ? stanza->content : std::vector<std::string>{};

  // Every hand-over takes one task out of the loop's hands, so one walk more
  // than there are tasks always ends.
  const std::size_t walks = list.tasks.size() + 1;
  NextTask found;
  std::optional<tasks::Task> chosen;
  for (std::size_t walk = 0; walk < walks; ++walk) {
    found = next_task(ws, repo, list, memory.tasks, config);
    if (!found.task) break;
    const std::optional<tasks::IntakeHold> hold =
        tasks::intake_screen(*found.task, repo, ws.registry.root, registered, nested);
    if (!hold) {
      chosen = std::move(found.task);
      break;
    }
    tasks::Task handed = *found.task;
    handed.assignee = "human";
    handed.note = fmt::format("intake: {}", hold->message);
    handed.updated = time::now_utc_seconds_z();
    try {
      tasks::save_task(ws.home, repo, handed);
    } catch (const Error& e) {
      log.warn("{} task {} could not be rerouted ({})", tag, handed.id, e.render());
      break;
    }
    log.info("{} task {} handed to a person before a run — {}: {}", tag, handed.id,
             tasks::intake_kind_name(hold->kind), hold->message);
    // The next walk must see the task handed over as its file now says.
    list = tasks::load_repo_tasks(ws.home, repo);
  }
  for (const std::string& entry : found.skipped)
    log.info("{} skipped {}", tag, entry);
  if (!chosen) return std::nullopt;
  return run_loop_task(*chosen, std::move(list.tasks), run_id, std::move(workspace), config, repo,
                       std::move(gate_slots), controls);
}

} // namespace ovrin::loop
