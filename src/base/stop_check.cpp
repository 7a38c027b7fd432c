/*
 * Keeps pointers to the checks of living scopes in two lists, one per thread and one shared under
 * a mutex.
 */
#include "base/stop_check.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace ovrin::stop_check {

namespace {

using Check = const std::function<bool()>*;

thread_local std::vector<Check> thread_checks;

struct Shared {
  std::mutex mutex;
  std::vector<Check> checks;
};

Shared& shared() {
  static Shared s;
  return s;
}

// Matches by address, so scopes may end in any order, but the entry must be present: erasing end()
// is undefined.
void forget(std::vector<Check>& checks, Check check) {
  checks.erase(std::find(checks.begin(), checks.end(), check));
}

} // namespace

Scope::Scope(std::function<bool()> check, Reach reach) : check_(std::move(check)), reach_(reach) {
  if (reach_ == Reach::this_thread) {
    thread_checks.push_back(&check_);
    return;
  }
  Shared& s = shared();
  const std::lock_guard lock(s.mutex);
  s.checks.push_back(&check_);
}

Scope::~Scope() {
  // Must run on the constructing thread, whose list holds the entry.
  if (reach_ == Reach::this_thread) {
    forget(thread_checks, &check_);
    return;
  }
  Shared& s = shared();
  const std::lock_guard lock(s.mutex);
  forget(s.checks, &check_);
}

bool requested() {
  for (Check check : thread_checks)
    if ((*check)()) return true;
  Shared& s = shared();
  // Held while checks run, so no scope's check is destroyed mid-call; a check calling
  // `requested()` here would relock the mutex.
  const std::lock_guard lock(s.mutex);
  return std::any_of(s.checks.begin(), s.checks.end(), [](Check check) { return (*check)(); });
}

} // namespace ovrin::stop_check
