#pragma once
// The one gate every tree passes before the git layer writes it into a
// working tree (a work checkout, an advance of the person's checkout, a
// merge): tree objects are only bytes, and `git mktree` or a hostile remote
// can make entries named `.git`, `..` or `a/b`, or a file and a directory
// under one name. A tree holding any of those is refused as a whole before
// the first byte is written. Writing then goes component by component from
// the top of the working tree without following a symbolic link, so a link
// that appears in a leading directory (planted before or during the write)
// can never carry a file outside the working tree.

#include "base/fd.hpp"
#include "git/libgit.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// Throws "unsafe path `{}` in the tree" (the entry's full path, shown
// printable) unless `name` is a safe entry name: not empty, not "." or "..",
// no '/', and not `.git` in any letter case (nor the forms Windows and macOS
// file systems read as `.git`: trailing dots or spaces, "git~1").
void validate_entry_name(std::string_view name, std::string_view full_path);

// Checks one tree's own entries as `validate_commit_tree` does (`parent` is
// the tree's path, empty for a root tree), without descending: for callers
// that walk trees themselves and meet each one once.
void validate_tree_entries(const git_tree& tree, std::string_view parent);

// Walks the whole tree of `commit` and throws as `validate_entry_name` does
// for the first unsafe entry, and "unsafe path `{}` in the tree: it is both a
// file and a directory" when one name occurs twice in a tree.
void validate_commit_tree(git_repository& repo, const git_oid& commit);

// One non-tree entry: a file, a symbolic link or a nested repository.
struct TreeEntry {
  git_filemode_t mode;
  git_oid id;
  bool operator==(const TreeEntry& other) const {
    return mode == other.mode && git_oid_equal(&id, &other.id);
  }
};

// A path whose entry differs between two trees: absent on one side, or with
// another mode or id.
struct ChangedPath {
  std::string path;
  std::optional<TreeEntry> from;
  std::optional<TreeEntry> to;
};

// The changed paths from `from` to `to` (both commits; no `from` stands for
// an empty tree, so every entry of `to` is new), sorted by their bytes.
// Subtrees with equal ids are skipped, so the cost follows the change, not the
// size of the tree. Every entry of `to` that is visited is checked as
// `validate_commit_tree` checks it, so an unsafe change is refused before the
// caller writes anything.
std::vector<ChangedPath>
changed_paths_between(git_repository& repo, const std::optional<git_oid>& from, const git_oid& to);

// The seam for tests: `pause` is called with a file's path once
// `WorkTreeWriter::write_file` has written the first half of its bytes, so a
// test can end the process there, as a kill would. Empty (the default) calls
// nothing.
void set_write_pause_for_testing(std::function<void(std::string_view path)> pause);

// A working tree opened for writing below its top directory, never through a
// symbolic link: every leading directory is opened with O_NOFOLLOW at the
// moment of the write. Paths are tree paths ('/'-separated, already
// validated).
class WorkTreeWriter {
public:
  explicit WorkTreeWriter(const fs::path& top);
  WorkTreeWriter(const WorkTreeWriter&) = delete;
  WorkTreeWriter& operator=(const WorkTreeWriter&) = delete;

  // What stands at `path` without following a link: nullopt when nothing,
  // or when a leading directory is missing or not a directory.
  std::optional<struct stat> lstat(std::string_view path) const;

  // The bytes of the file at `path`, or the target of the link there; nullopt
  // when no file or link stands there (as `lstat` sees it) or it cannot be
  // read.
  std::optional<std::string> read_entry(std::string_view path) const;

  // The names in the directory at `path` ("." and ".." left out), unsorted;
  // nullopt when no directory stands there (a link to one is no directory)
  // or it cannot be read.
  std::optional<std::vector<std::string>> directory_entries(std::string_view path) const;

  // Removes the non-directory at `path` (nothing there is fine), then every
  // parent directory that became empty, never the top itself.
  void remove_file(std::string_view path);

  // Replaces whatever non-directory stands at `path` (an empty directory too)
  // with a file holding `content`, permissions 0o755 when `executable`, else
  // 0o644. Missing parent directories are made. The file is written whole
  // before it takes the path, so the path holds the old entry or the new
  // file, whatever ends the process meanwhile.
  void write_file(std::string_view path, std::string_view content, bool executable);
  // The same for a symbolic link to `target`.
  void write_symlink(std::string_view path, const std::string& target);
  // An empty directory at `path` (a nested repository is not checked out).
  void make_directory(std::string_view path);

private:
  // The directory holding `path`'s last component, opened without following
  // links (made when `create`); an empty descriptor when a directory is
  // missing and not `create`. Throws when a component is a link or not a
  // directory.
  fd::UniqueFd open_parent(std::string_view path, bool create) const;
  // The parent directory of `path` as it stands, or an invalid descriptor
  // when it cannot be opened; never creates anything.
  fd::UniqueFd existing_parent(std::string_view path) const;
  void clear_target(int dir, const std::string& name, std::string_view path);
  // `clear_target` when a directory stands at `name`; a file or link there is
  // left for the rename that replaces it.
  void clear_directory(int dir, const std::string& name, std::string_view path);
  // Gives the unnamed file `file` the name `name` in `dir`, replacing what
  // stands there; false when it cannot be named (no /proc).
  static bool name_unnamed_file(int dir, int file, const std::string& name,
                                const std::string& shown);
  fs::path top_;
  fd::UniqueFd top_fd_;
};

} // namespace ovrin::git
