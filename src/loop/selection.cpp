/*
 * Decides whether a task may start now, and if not, says why. The checks draw on the task itself,
 * what the loop remembers of its earlier runs, the state of branches in git and the clock. They
 * run in a fixed order and the first that applies supplies the text. Answers about branches are
 * kept per object, so one object serves a whole list cheaply but does not see a merge made after
 * it asked.
 */
#include "loop/selection.hpp"

#include "base/time.hpp"
#include "git/default_branch.hpp"
#include "git/revisions.hpp"
#include "tasks/store.hpp"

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
  // A difference can only overflow when the two instants have opposite signs, so the sign of the
  // current time alone tells the direction.
  if (__builtin_sub_overflow(now, last_at.time_since_epoch().count(), &nanos))
    nanos = now < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(nanos)).count();
}

bool retried_too_recently(const std::string& last_at, std::uint64_t retry_after_secs) {
  const auto when = time::parse_rfc3339(last_at);
  // A time that can't be parsed holds nothing back.
  if (!when) return false;
  // Compared signed: a `last_at` in the future must hold, not wrap into a
  // huge unsigned distance.
  if (retry_after_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return true;
  // With a limit of 900, a run 600 seconds ago still holds the task and one exactly 900 seconds
  // ago no longer does. A time 60 seconds ahead gives -60, which holds even with a limit of 0.
  return seconds_since(*when) < static_cast<std::int64_t>(retry_after_secs);
}

} // namespace

tasks::TaskList load_queue_tasks(const workspace::Workspace& ws, std::string_view repo) {
  return tasks::load_repo_tasks(ws.home, repo);
}

bool branch_awaits_merge(const workspace::Workspace& ws, std::string_view repo,
                         std::string_view branch) {
  if (branch.empty()) return false;
  // Checked before the checkout is looked up; an unregistered name has nothing to wait for.
  if (ws.registry.repos.count(std::string(repo)) == 0) return false;
  std::filesystem::path checkout;
  try {
    checkout = workspace::repo_checkout(ws, repo);
  } catch (const Error&) {
    return false;
  }
  // A branch that does not resolve, such as a deleted one, has nothing left to merge.
  if (git::rev_parse(checkout, std::string(branch)).empty()) return false;
  const std::string base = git::default_branch(checkout);
  // With no base to compare against, the branch counts as waiting, so its work is not taken for
  // landed.
  if (git::rev_parse(checkout, base).empty()) return true;
  // When the branch tip is an ancestor of the base, the base already contains all of its commits.
  return !git::is_ancestor(checkout, std::string(branch), base);
}

// The workspace and the configuration are kept by reference, so both must outlive this object.
HoldReasons::HoldReasons(const workspace::Workspace& ws, std::string repo,
                         const tasks::TaskList& list, const workspace::Operator& config)
    : workspace_(ws), repo_(std::move(repo)), index_(list.tasks), config_(config) {}

bool HoldReasons::awaits_merge(const std::string& branch) {
  if (const auto it = awaits_merge_.find(branch); it != awaits_merge_.end()) return it->second;
  const bool waits = branch_awaits_merge(workspace_, repo_, branch);
  awaits_merge_.emplace(branch, waits);
  return waits;
}

// The order decides which reason is shown when several apply. The waits found in the task list
// come first, and the retry delay is looked at only when nothing else holds the task.
std::string HoldReasons::reason(const tasks::Task& task, const workspace::TaskMemory& entry) {
  if (auto waiting = tasks::wait_reason(task, index_)) return *waiting;
  if (!task.id.empty()) {
    for (const tasks::Task* child : index_.children(task.id)) {
      // A child without a branch never holds its parent, since an empty name is answered with
      // false.
      if (awaits_merge(child->branch))
        return fmt::format("child {}'s branch {} is waiting to be merged", child->id,
                           child->branch);
    }
  }
  if (entry.last_status == workspace::RunStatus::misconfigured)
    return fmt::format("misconfigured — the gate fails on the environment, not the code (see "
                       "`ovrin doctor`); fix it, then `ovrin task retry {} {}`",
                       repo_, task.id);
  // A configured 0 is treated as 1; otherwise 0 >= 0 would hold even a task that was never tried.
  const std::uint32_t max_attempts = std::max<std::uint32_t>(config_.loop.max_attempts, 1);
  if (task.attempts >= max_attempts)
    return fmt::format("{} attempts already — leaving it for a human", task.attempts);
  // The remembered branch counts only once an attempt is on record.
  if (entry.attempts != 0 && awaits_merge(entry.branch))
    return fmt::format("branch {} is waiting to be merged", entry.branch);
  // This does not depend on the task: while the shared branch is unmerged, every task of the
  // repository that got this far is held.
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
  // The remembered answers are gone after this call, so a caller with many tasks does better to
  // keep one object.
  return HoldReasons(ws, std::string(repo), list, config).reason(task, entry);
}

} // namespace ovrin::loop
