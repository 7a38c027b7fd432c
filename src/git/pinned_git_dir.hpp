#pragma once
// The work checkout's git directory held open by descriptor, for ovrin's own
// writes into it. A check of `.git` followed by a write through its path
// leaves a window: a same-user process that swaps `.git` (or `refs`, or
// `objects/ab`) for a link to the person's repository the instant the check
// is over would have ovrin commit onto the person's branch, move their HEAD
// and overwrite their index. Held by descriptor, the directory cannot be
// swapped underneath: every entry below it is reached one component at a
// time from that descriptor, never following a link, and a file is replaced
// by a rename inside its own directory's descriptor, which replaces a link
// planted under its name rather than writing through it.

#include "base/fd.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ovrin::git {

namespace fs = std::filesystem;

// Which file-system object a path named when the checkout was made.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class PinnedGitDir {
public:
  // Opens `top` and its `.git`, following no link at either, and refuses
  // ("the checkout is another directory than the one ovrin made", "its
  // `.git` is …") either one that is not the directory named by `top_id` and
  // `git_id`.
  static std::shared_ptr<const PinnedGitDir> open(const fs::path& top, FileIdentity top_id,
                                                  FileIdentity git_id);

  // Holds `top` and its git directory `git`, both already open: for a
  // checkout ovrin is making, whose directories it made and opened itself.
  static std::shared_ptr<const PinnedGitDir> hold(fd::UniqueFd top, fd::UniqueFd git);

  // What the held directories are, from their own descriptors.
  FileIdentity top_identity() const;
  FileIdentity git_identity() const;

  int fd() const { return git_.get(); }
  // The checkout's top directory, held the same way: what a sweep reads the
  // files it commits through.
  int top_fd() const { return top_.get(); }

  // A path that reaches the held directory itself, whatever is done to its
  // names meanwhile: "/proc/self/fd/N", then `relative` when given. Only for
  // libgit2's own files whose last component it replaces by a rename (the
  // index), as each component after the first is still a name.
  std::string held_path(std::string_view relative = {}) const;

  // The directory `relative` (components joined by '/') below the git
  // directory, each component opened without following a link. Missing ones
  // are made when `make` is set; a link or a file in the way is refused with
  // "`.git/{relative}` is not a directory".
  fd::UniqueFd open_directory(std::string_view relative, bool make) const;

  // The regular file `relative`, reached the same way; nullopt when it (or
  // a directory above it) is missing. A link or anything but a regular file
  // is refused, and so is one longer than `limit`.
  std::optional<std::string> read_file(std::string_view relative, std::size_t limit) const;

  // Replaces the file `relative` with `text` through a temporary sibling and
  // a rename in its directory's descriptor. A parent that is now a link or a
  // file is removed and made a directory again.
  void replace_file(std::string_view relative, std::string_view text) const;

  // Creates the file `relative`, which must not exist yet (not even as a
  // link), holding `text`; missing parents are made, a link or a file in
  // their way refused. Fails with "creating `.git/{relative}`" over the
  // operating system's error.
  void create_file(std::string_view relative, std::string_view text) const;

private:
  PinnedGitDir(fd::UniqueFd top, fd::UniqueFd git) : top_(std::move(top)), git_(std::move(git)) {}
  fd::UniqueFd top_;
  fd::UniqueFd git_;
};

} // namespace ovrin::git
