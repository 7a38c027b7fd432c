#pragma once
// Internal to the process helper: waiting on our own children.

#include "base/process/child.hpp"

#include <chrono>
#include <sys/types.h>

namespace ovrin::process::internal {

using Clock = std::chrono::steady_clock;

// How a raw waitpid status ended.
ExitStatus status_from(int raw);
// waitpid on our own pid, retried on EINTR; returns 0 when still running.
pid_t wait_for(pid_t pid, int& raw, int flags);
// Milliseconds until `deadline` for poll(): rounded up so we never wake
// early and spin, clamped to what poll accepts, 0 once passed.
int poll_timeout(Clock::time_point deadline);

} // namespace ovrin::process::internal
