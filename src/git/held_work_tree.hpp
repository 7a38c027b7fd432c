#pragma once
// A work checkout's files read through its top directory held by descriptor,
// for what a sweep commits. libgit2 reads `<top>/<path>` by its name, so a
// same-user process that exchanges the checkout (or one of its directories)
// with another tree for the length of a sweep, and back, would have that
// tree's files committed onto the run branch and published. Reached from
// the held top one component at a time, never following a link, a path
// reads only what the checkout ovrin made holds: the top exchanged meanwhile
// is simply not where the reads go, a link in the way is no directory of the
// checkout, and a directory below the top is read through only when it is
// the one the sweep's own walk found at that name, and still there once the
// reads are done.

#include "git/checkout_walk.hpp"
#include "git/libgit.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace ovrin::git {

// What one path of the held work tree is.
struct HeldEntry {
  enum class Kind {
    absent,    // nothing there, or a directory above it is not one of the tree's
    file,      // a regular file: `content` its bytes
    link,      // a symbolic link: `content` its target, never followed
    too_large, // a regular file over the limit given, not read
    other,     // a directory, a FIFO, a device: nothing git records as a file
    unvouched, // a directory above it is not the one the caller vouches for
  };
  Kind kind = Kind::absent;
  std::string content;
  struct stat st {}; // of what was read, from its own descriptor
};

// Whether the directory at `path` ('/'-separated, relative to the tree),
// opened as `st`, may be read through.
using DirectoryCheck = std::function<bool(std::string_view path, const struct stat& st)>;

// Reads `path` ('/'-separated, relative to the tree) below the directory
// open at `top`: each directory above it opened without following a link,
// on `top`'s file system and passing `vouched` (when given), the last
// component looked at without following one, a file read from the
// descriptor it was opened as and no further than `limit` bytes. A
// component that names the git directory, or that could climb out of the
// tree, reads as absent. Throws the operating system's error for what
// cannot be read.
HeldEntry read_held_entry(int top, std::string_view path, std::uint64_t limit,
                          const DirectoryCheck& vouched = {});

// The work tree of a repository as a sweep reads it: its top held by
// descriptor, and its directories vouched for by the sweep's walk of that
// same descriptor (every directory, when there is no walk).
class HeldWorkTree {
public:
  HeldWorkTree(int top, const CheckoutWalk* walk) : top_(top), walk_(walk) {}

  // `read_held_entry` of `path`, through directories the walk found.
  HeldEntry read(std::string_view path, std::uint64_t limit);

  // Throws "the work checkout changed while it was swept — `{dir}` is not
  // the directory it was" when a directory read through no longer stands at
  // its name: what was read from it is no longer the checkout's.
  void check_unmoved() const;

private:
  int top_;
  const CheckoutWalk* walk_;
  std::set<std::string, std::less<>> read_through_;
};

// What staging one path did to the index.
enum class Staged {
  changed,    // the index holds something else for it now
  unchanged,  // the tree holds what the index did
  left_alone, // too large to read, or not read: its entry stays as it was
};

// Puts into `index` what `path` holds in `tree`, as `git add` would: a file
// through the repository's clean filters into a blob, a link as its target,
// with the status of what was read; nothing there (or nothing git records)
// takes the path out; a conflicted path is resolved to what the tree holds.
// Fails with "Failed to perform IO for object creation for '{path}'" over
// the cause when the file cannot be read.
Staged stage_from_held_tree(git_repository& repo, git_index& index, HeldWorkTree& tree,
                            const std::string& path);

} // namespace ovrin::git
