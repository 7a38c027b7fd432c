#pragma once
// What the file system says of every entry of a work checkout, read by ovrin
// itself on a few threads, so a sweep can tell what changed since its last
// look without trusting git's index (whose stat data is the assistant's to
// write).
//
// Two readings of an entry that are equal mean the same contents only when no
// write can leave its status-change time (ctime) as it was. The kernel sets
// ctime to the current time on every write, rename, chmod and time change,
// and no unprivileged process can set it; so an entry is settled only when
// its ctime is older than a stamp taken on the same file system before the
// walk (a later write gets a newer ctime). One blind spot stays: a write
// through a shared mapping whose page is already dirty moves no time at all.
// Where the file system makes written-back pages read-only again, writing a
// file's pages back closes it for that file (`page_writeback.hpp`); where it
// does not, a run's last sweep reads every file.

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
  // Directories keep no times: their entries are listed on their own, and
  // ovrin's own rewrites move the times of the directories holding them.
  std::timespec modified{};
  std::timespec changed{};
  // The ctime is older than the walk's stamp and the entry lies on the
  // checkout's file system: a later reading equal to this one vouches that
  // nothing was written in between.
  bool settled = false;
  bool operator==(const EntryState& other) const;
};

struct CheckoutWalk {
  // The stamp's ctime: a later walk with an earlier stamp means the clock
  // went back, and nothing read under it can be compared.
  std::timespec stamp{};
  // Every entry settled, every directory read, no repository nested in the
  // checkout and no ignore or attributes file that is not a regular file
  // (the status follows a link there, to a file no walk watches): the walk
  // as a whole vouches for what a status would see.
  bool settled = false;
  // Every directory on the checkout's file system was read and every entry
  // listed there looked at: no entry is missing, settled or not.
  bool complete = false;
  // The checkout's file system is one where writing a file's pages back
  // makes its next write through a mapping move its ctime.
  bool writeback_protects_pages = false;
  std::vector<EntryState> entries; // sorted by path
};

// Every entry under `top`, its `.git` included, but the hooks the guard lays
// anew and the files ovrin writes back before each look
// (`.git/info/exclude`, `.git/objects/info/alternates`). A directory on
// another file system is listed but not entered. nullopt when the top or
// its git directory cannot be opened, or the file system keeps no unnamed
// files for the stamp.
std::optional<CheckoutWalk> walk_checkout(const fs::path& top);
// The same below the directory open at `top` (a held checkout's top, which
// no rename of its name can change).
std::optional<CheckoutWalk> walk_checkout(int top);

// Whether `later`, walked after `earlier`, shows every entry exactly as it
// was, both walks settled and the clock not gone back.
bool unchanged_since(const CheckoutWalk& earlier, const CheckoutWalk& later);

// Whether a walk of `top` taken now would show every entry exactly as the
// settled `walk` does, read on a few threads without keeping what is read;
// when it would, `walk` takes that walk's stamp, and is then equal to it. The
// same answer as `unchanged_since(walk, *walk_checkout(top))`, at the cost of
// the lstat calls alone.
bool renew_if_unchanged(const fs::path& top, CheckoutWalk& walk);
bool renew_if_unchanged(int top, CheckoutWalk& walk);

// Whether an entry named `name` holds rules that decide what a status lists
// and how it reads files: `.gitignore` and `.gitattributes`, wherever they
// stand.
bool is_rules_file(std::string_view name);

// The entry at `path` in `walk`, or nullptr.
const EntryState* find_entry(const CheckoutWalk& walk, std::string_view path);

} // namespace ovrin::git
