#include "workspace/daemon_state.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/lock_file.hpp"

namespace ovrin::workspace {

std::filesystem::path daemon_lock_path(const std::filesystem::path& home) {
  return home / "daemon.lock";
}

std::optional<long long> read_daemon_pid(const std::filesystem::path& home) {
  std::string text;
  try {
    text = files::read_file(daemon_lock_path(home));
  } catch (const Error&) {
    return std::nullopt;
  }
  const LockOwner owner = parse_lock_owner(text);
  if (!lock_owner_alive(owner)) return std::nullopt;
  return owner.pid;
}

} // namespace ovrin::workspace
