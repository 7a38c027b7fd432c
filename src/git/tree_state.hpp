#pragma once
// What the file system says of every entry of a work checkout, read by ovrin
// itself, so a sweep can tell that nothing changed since its last look
// without asking git (whose index, with the stat data it compares against,
// is the assistant's to write).
//
// Two states read at different times that are equal entry for entry mean the
// same contents only when no write can leave an entry's status-change time
// (ctime) as it was. The kernel sets ctime to the current time on every
// write, rename, chmod and time change, and no unprivileged process can set
// it; so an entry counts only when its ctime is older than a stamp taken on
// the same file system before the walk (a write after the stamp gets a newer
// ctime). An entry written in the stamp's own clock tick, or on another file
// system (a mount inside the checkout), makes the whole state untrustworthy.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

struct EntryState {
  std::string path; // relative to the checkout's top, '/'-separated
  mode_t mode = 0;
  ino_t inode = 0;
  dev_t device = 0;
  off_t size = 0;
  uid_t owner = 0;
  gid_t group = 0;
  // Directories keep no times: their entries are listed on their own.
  std::timespec modified{};
  std::timespec changed{};
  bool operator==(const EntryState& other) const;
};

struct TreeState {
  // The stamp's ctime: a later state with an earlier stamp means the clock
  // went back, and nothing read under it can be compared.
  std::timespec stamp{};
  std::vector<EntryState> entries; // sorted by path
};

// The state of every entry under `top`, its `.git` included, but the hooks
// the guard lays anew and the files ovrin writes back before each look
// (`.git/info/exclude`, `.git/objects/info/alternates`). nullopt when it
// cannot vouch for the contents: an entry changed in the stamp's clock tick
// or lies on another file system, the file system keeps no unnamed files for
// the stamp, or anything could not be read.
std::optional<TreeState> settled_tree_state(const fs::path& top);

// Whether `later`, read after `earlier`, shows every entry exactly as it was.
bool unchanged_since(const TreeState& earlier, const TreeState& later);

} // namespace ovrin::git
