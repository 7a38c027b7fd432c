#pragma once
// The run lock: `<home>/locks/<repo>.lock` keeps two runs off one repository
// at the same time, across processes (a `run` command beside the daemon or a
// loop). It is a lock file of `base/`, naming its owner's pid on the first
// line and start time on the second, so a dead owner's lock, or one whose
// pid now belongs to another process, is taken over. A run takes it before
// it makes its id, directory or record, so a refused run leaves nothing.

#include "base/lock_file.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace ovrin::run {

// A taken run lock. Dropping it removes the file (when it is still ours);
// the run holds it until it returns, whatever it returns. Move-only.
class RunLock {
public:
  explicit RunLock(LockFile lock) : lock_(std::move(lock)) {}
  const std::filesystem::path& path() const { return lock_.path(); }

private:
  LockFile lock_;
};

// Takes the run lock of `repo` under `home`, making `locks/` (mode 0777
// before the umask) when missing. A lock whose owner is not alive (a dead
// pid, a pid reused by a later process, a text that is no pid, an empty
// file) is taken over; of any number of racers exactly one gets it.
// Failures: "a run for `{repo}` is already in progress (pid {pid})" while a
// live process holds it (the file left untouched); "`{}` is not a usable
// repository name"; "taking the lock {path}" over the operating system's
// error when the file cannot be made or read.
RunLock acquire_run_lock(const std::filesystem::path& home, std::string_view repo);

// "a run for `{}` is already in progress (pid {})"
std::string run_in_progress_message(std::string_view repo, long long pid);

} // namespace ovrin::run
