#pragma once
// Exclusion between processes by a lock file: the run lock of a repository,
// the daemon lock and the registry's lock. The file names its owner, the pid
// on the first line and the process's start time (`process::start_time`) on
// the second, so a pid reused by a later process is not taken for the owner.
//
// How it stays sound when many processes race for one file:
//  - the contents are written to a temporary sibling first, which is then
//    hard-linked to the lock's name; link() fails when the name exists, so
//    exactly one creator wins and nobody ever sees an empty or half-written
//    lock;
//  - a lock whose owner is gone is taken over under flock() on the lock file
//    itself, after checking that the locked file is still the one at the
//    name; whoever removes a stale lock links its own in its place before
//    letting go, and a racer that waited for the flock finds a different
//    file at the name and starts over, so it can never remove a fresh lock;
//  - a lock is released only when the file at the name is still the one its
//    owner created.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ovrin {

// Who a lock file names, as read.
struct LockOwner {
  // The first line's number; 0 when it is not a pid ovrin would ever trust
  // (anything outside 1..2147483647, or not a number at all).
  long long pid = 0;
  // The second line, when there is one: the owner's start time.
  std::optional<std::string> started;
  bool operator==(const LockOwner&) const = default;
};

// Reads a lock file's text: the pid on the first line (surrounding white
// space and one leading '+' allowed), the start time on the second (trimmed;
// none when blank or missing, as in a file holding the pid alone).
LockOwner parse_lock_owner(std::string_view text);

// The text a lock file holds for `owner`: "<pid>\n<started>\n", or
// "<pid>\n" without a start time.
std::string render_lock_owner(const LockOwner& owner);

// This process as a lock file names it.
LockOwner this_lock_owner();

// Whether `owner` still holds its lock: a trusted pid of a live process whose
// start time, when the file records one and /proc can tell, is the recorded
// one (to the second when the text names its zone; a text from an earlier
// version without one may be in its writer's local time). A pid that is not trusted is
// never probed or signalled.
bool lock_owner_alive(const LockOwner& owner);

// Whether the live owner of a lock can be told to be the process that wrote
// it, so that signalling it is sound: its recorded start time is its start
// (as `lock_owner_alive` compares them, but /proc must show it) and, when
// the recorded start does not name its zone, it runs this program
// (`runs_this_program`); for a file holding the pid alone, it runs this
// program.
// A live pid that fails this may still be the owner: callers that only wait
// for an owner to go treat it as alive; callers that signal leave it alone.
bool lock_owner_identified(const LockOwner& owner);

// A lock held by this process; released (the file removed, if it is still
// ours) when dropped. Move-only.
class LockFile {
public:
  // Takes the lock at `path` (its directory made when missing), taking over a
  // file whose owner is not alive. nullopt when a live owner holds it, with
  // that owner in `*holder` when given. Throws when the file cannot be made
  // or read: "{doing} {path}" over the operating system's error, where
  // `doing` is how the caller words taking this lock.
  static std::optional<LockFile> try_acquire(const std::filesystem::path& path,
                                             LockOwner* holder = nullptr,
                                             std::string_view doing = "taking the lock");

  // `try_acquire` again and again, with short naps, until it succeeds.
  // Throws an Error of kind timeout ("{path} is held by pid {pid}") when
  // `patience` runs out first, of kind cancelled when a stop is requested on
  // `stop` first.
  static LockFile acquire(const std::filesystem::path& path,
                          std::chrono::steady_clock::duration patience, std::stop_token stop = {});

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const { return path_; }

  // Removes the file when it is still the one this lock created; a file that
  // another process has put there since (after wrongly judging us gone) is
  // left alone. Returns whether it removed the file. Later calls do nothing.
  bool release() noexcept;

private:
  LockFile(std::filesystem::path path, int fd, dev_t dev, ino_t ino)
      : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}

  std::filesystem::path path_;
  // Kept open on our file while the lock is held, so its inode number cannot
  // be reused for another file and mistaken for ours at release.
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

} // namespace ovrin
