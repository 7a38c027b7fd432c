/*
 * Waits for one child by pid, decodes the raw status waitpid fills in, and turns a deadline into a
 * poll timeout.
 */
#include "base/process/waits.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/wait.h>

namespace ovrin::process::internal {

ExitStatus status_from(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

pid_t wait_for(pid_t pid, int& raw, int flags) {
  // waitpid(-1) or (0) would reap some other thread's child.
  if (pid <= 0) {
    // The errno waitpid itself sets when there is no such child.
    errno = ECHILD;
    return -1;
  }
  pid_t rc;
  do {
    rc = ::waitpid(pid, &raw, flags);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Poll waits forever on a negative timeout, so a deadline 5 ms past must give 0, not -5.
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

} // namespace ovrin::process::internal
