/*
 * Turns a try at a repository's lock file into either a `RunLock` that owns it or an error naming
 * the holder's pid.
 */
#include "run/run_lock.hpp"

#include "base/error.hpp"
#include "workspace/workspace.hpp"

#include <fmt/format.h>

namespace ovrin::run {

std::string run_in_progress_message(std::string_view repo, long long pid) {
  return fmt::format("a run for `{}` is already in progress (pid {})", repo, pid);
}

RunLock acquire_run_lock(const std::filesystem::path& home, std::string_view repo) {
  const std::filesystem::path path = workspace::repo_lock_path(home, repo);
  LockOwner holder;
  std::optional<LockFile> lock = LockFile::try_acquire(path, &holder, "locking");
  // `holder` is read only on this path, where the try got no lock.
  if (!lock) throw Error(run_in_progress_message(repo, holder.pid));
  return RunLock(std::move(*lock));
}

} // namespace ovrin::run
