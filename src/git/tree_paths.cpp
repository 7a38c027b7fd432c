/*
 * Vets git trees before a checkout, works out which paths differ between two of them, and puts
 * entries into a working tree. Comparison walks both trees together and checks each level of the
 * new tree before it reports anything from that level, so a refused tree yields an exception and
 * no list. Writing starts from one descriptor opened on the top directory and reaches every entry
 * through descriptors opened one component at a time, so no full path is handed to the kernel
 * after construction. Lookups turn failures into an empty result, while the writing methods throw.
 */
#include "git/tree_paths.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/revisions.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <unistd.h>

namespace ovrin::git {

namespace {

Error unsafe_path(std::string_view full_path, std::string_view why = {}) {
  std::string message = fmt::format("unsafe path `{}` in the tree", text::printable(full_path));
  if (!why.empty()) message += fmt::format(": {}", why);
  return Error(std::move(message));
}

// A root tree has an empty parent and must not gain a leading slash: "" and "a" give "a", then "a"
// and "b" give "a/b".
std::string join_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string path(parent);
  path += '/';
  path += name;
  return path;
}

Tree lookup_tree(git_repository& repo, const git_oid& id) {
  git_tree* raw = nullptr;
  check(git_tree_lookup(&raw, &repo, &id));
  return Tree(raw);
}

// Checks every name of one tree, and that no name occurs twice in it (which
// would make one path both a file and a directory, or two files).
void validate_level(const git_tree& tree, std::string_view parent) {
  // The views point into memory owned by `tree`, which outlives the set, so no name is copied.
  std::set<std::string_view> seen;
  const std::size_t count = git_tree_entrycount(&tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(&tree, i);
    const std::string_view name = git_tree_entry_name(entry);
    validate_entry_name(name, join_path(parent, name));
    if (!seen.insert(name).second)
      throw unsafe_path(join_path(parent, name), "it is both a file and a directory");
  }
}

// Checks a whole level before going below it, so the names joined into `parent` for the next level
// have already passed.
void validate_recursive(git_repository& repo, const git_tree& tree, const std::string& parent) {
  validate_level(tree, parent);
  const std::size_t count = git_tree_entrycount(&tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(&tree, i);
    // Files and links have nothing below them, and a nested repository's entry names a commit
    // rather than a tree, so neither is looked up.
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) continue;
    Tree sub = lookup_tree(repo, *git_tree_entry_id(entry));
    validate_recursive(repo, *sub, join_path(parent, git_tree_entry_name(entry)));
  }
}

// Every non-tree entry below `tree` as a change with one side filled.
void collect_all(git_repository& repo, const git_tree& tree, const std::string& parent, bool is_to,
                 std::vector<ChangedPath>& out) {
  if (is_to) validate_level(tree, parent);
  const std::size_t count = git_tree_entrycount(&tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(&tree, i);
    const std::string path = join_path(parent, git_tree_entry_name(entry));
    // A directory yields no change of its own, only the entries below it: `x` holding `a` and
    // `b/c` gives `x/a` and `x/b/c`.
    if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
      Tree sub = lookup_tree(repo, *git_tree_entry_id(entry));
      collect_all(repo, *sub, path, is_to, out);
      continue;
    }
    const TreeEntry value{git_tree_entry_filemode(entry), *git_tree_entry_id(entry)};
    ChangedPath change{path, std::nullopt, std::nullopt};
    (is_to ? change.to : change.from) = value;
    out.push_back(std::move(change));
  }
}

// Appends the differences below `parent`. A null `from` is an empty directory, so the same code
// reports a wholly new subtree. The first loop goes through `to` and finds new and altered
// entries, the second finds what only `from` has. Paths come out unsorted; the caller sorts once
// at the end.
void compare_trees(git_repository& repo, const git_tree* from, const git_tree& to,
                   const std::string& parent, std::vector<ChangedPath>& out) {
  validate_level(to, parent);
  const std::size_t to_count = git_tree_entrycount(&to);
  // Remembers the names met in `to`, so that the second loop can tell a vanished entry from one
  // already handled here.
  std::set<std::string_view> in_to;
  for (std::size_t i = 0; i < to_count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(&to, i);
    const std::string_view name = git_tree_entry_name(entry);
    in_to.insert(name);
    const std::string path = join_path(parent, name);
    // The lookup needs a terminated string; `name` views the whole C string libgit2 returned, so
    // its data ends in a null byte.
    const git_tree_entry* old =
        from != nullptr ? git_tree_entry_byname(from, name.data()) : nullptr;
    const bool new_is_tree = git_tree_entry_type(entry) == GIT_OBJECT_TREE;
    // An id is a hash of the content, so equal ids on two directories mean that everything below
    // is equal and the whole subtree is skipped. The mode is compared as well, because making a
    // file executable changes 100644 to 100755 and leaves the id alone.
    if (old != nullptr && git_tree_entry_filemode(old) == git_tree_entry_filemode(entry) &&
        git_oid_equal(git_tree_entry_id(old), git_tree_entry_id(entry)))
      continue;
    const bool old_is_tree = old != nullptr && git_tree_entry_type(old) == GIT_OBJECT_TREE;
    // The old file is recorded as removed first. If a directory takes its place the record stays a
    // removal; if another file does, the `to` side is filled in below.
    if (old != nullptr && !old_is_tree)
      out.push_back(
          {path, TreeEntry{git_tree_entry_filemode(old), *git_tree_entry_id(old)}, std::nullopt});
    // A directory on both sides is compared level by level. One that became a file has all its old
    // contents reported as removed, and the file is then added: `x/a` replaced by a file `x` gives
    // `x/a` with only `from` and `x` with only `to`.
    if (old_is_tree) {
      Tree old_sub = lookup_tree(repo, *git_tree_entry_id(old));
      if (new_is_tree) {
        Tree new_sub = lookup_tree(repo, *git_tree_entry_id(entry));
        compare_trees(repo, old_sub.get(), *new_sub, path, out);
        continue;
      }
      collect_all(repo, *old_sub, path, false, out);
    }
    // No old directory stands here, so the new one is compared with nothing. This still goes
    // through compare_trees, so that its names are checked at every depth.
    if (new_is_tree) {
      Tree new_sub = lookup_tree(repo, *git_tree_entry_id(entry));
      compare_trees(repo, nullptr, *new_sub, path, out);
      continue;
    }
    const TreeEntry value{git_tree_entry_filemode(entry), *git_tree_entry_id(entry)};
    // The last element is the record pushed for `old` in this same round: with no directory on
    // either side, nothing was appended in between.
    if (old != nullptr && !old_is_tree) {
      // A file that stays a file: one change with both sides.
      out.back().to = value;
    } else {
      out.push_back({path, std::nullopt, value});
    }
  }
  // Without an old tree nothing can have vanished.
  if (from == nullptr) return;
  const std::size_t from_count = git_tree_entrycount(from);
  for (std::size_t i = 0; i < from_count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(from, i);
    const std::string_view name = git_tree_entry_name(entry);
    // A name present on both sides was settled in the first loop, even when its kind changed.
    if (in_to.count(name) != 0) continue;
    const std::string path = join_path(parent, name);
    if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
      Tree sub = lookup_tree(repo, *git_tree_entry_id(entry));
      collect_all(repo, *sub, path, false, out);
    } else {
      out.push_back({path, TreeEntry{git_tree_entry_filemode(entry), *git_tree_entry_id(entry)},
                     std::nullopt});
    }
  }
}

// Takes the error number as an argument instead of reading errno, so a caller can pass one saved
// before its cleanup or returned by a helper.
Error write_error(std::string_view what, std::string_view path, int err) {
  return Error(fmt::format("{} {}", what, path), os_error(err));
}

} // namespace

// Two rounds of tests: first names that are no single path component, then names that some file
// system would take for `.git`. The message shows `full_path`, since the bare name would not tell
// which directory holds the entry.
void validate_entry_name(std::string_view name, std::string_view full_path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    throw unsafe_path(full_path);
  // NTFS drops trailing dots and spaces, and both it and HFS+ fold case, so
  // each of these is `.git` on some file system a checkout may live on.
  std::string folded = text::to_lower_ascii(name);
  // Dots and spaces are stripped in any mixture: ".GIT. ." is folded to ".git. ." and ends as
  // ".git", so it is refused. A name such as "..." shrinks to nothing, matches neither form and
  // passes.
  while (!folded.empty() && (folded.back() == '.' || folded.back() == ' '))
    folded.pop_back();
  if (folded == ".git" || folded == "git~1") throw unsafe_path(full_path);
}

void validate_tree_entries(const git_tree& tree, std::string_view parent) {
  validate_level(tree, parent);
}

void validate_commit_tree(git_repository& repo, const git_oid& commit) {
  Tree tree = commit_tree(repo, commit);
  validate_recursive(repo, *tree, "");
}

std::vector<ChangedPath>
changed_paths_between(git_repository& repo, const std::optional<git_oid>& from, const git_oid& to) {
  // With no `from` the handle stays empty, and its null pointer is what compare_trees reads as an
  // empty tree.
  Tree from_tree = from ? commit_tree(repo, *from) : Tree();
  Tree to_tree = commit_tree(repo, to);
  std::vector<ChangedPath> out;
  // Equal root ids mean equal trees, so two commits that differ only in message or parents end
  // here without a walk.
  if (from_tree && git_oid_equal(git_tree_id(from_tree.get()), git_tree_id(to_tree.get())))
    return out;
  compare_trees(repo, from_tree.get(), *to_tree, "", out);
  // Each level reports removals after its other changes, so the walk's order is not path order:
  // with `a` removed and `b` added, `b` is pushed first.
  std::sort(out.begin(), out.end(),
            [](const ChangedPath& a, const ChangedPath& b) { return a.path < b.path; });
  return out;
}

namespace {

// Returns a reference to one function object shared by the process, so the setter below replaces
// what write_file later calls.
std::function<void(std::string_view)>& write_pause() {
  static std::function<void(std::string_view)> pause;
  return pause;
}

} // namespace

void set_write_pause_for_testing(std::function<void(std::string_view path)> pause) {
  write_pause() = std::move(pause);
}

// The top itself may be reached through a link; the ban on links starts below it. Because the
// descriptor is kept, later calls work in this same directory even if its path is renamed.
WorkTreeWriter::WorkTreeWriter(const fs::path& top) : top_(top) {
  top_fd_ = fd::UniqueFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top_fd_.get() < 0) throw write_error("opening", top.string(), errno);
}

// Walks the components before the last slash and returns the descriptor of the deepest one. For
// "a/b/c.txt" it opens `a` from the top, then `b` from `a`, and returns `b`; for "c.txt" the loop
// does not run and the top comes back.
fd::UniqueFd WorkTreeWriter::open_parent(std::string_view path, bool create) const {
  // A duplicate, so that replacing `dir` at each step leaves the writer's own descriptor open for
  // the next call.
  fd::UniqueFd dir(::dup(top_fd_.get()));
  if (dir.get() < 0) throw write_error("opening", top_.string(), errno);
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = path.find('/', start)) {
    const std::string name(path.substr(start, slash - start));
    const std::string shown = (top_ / std::string(path.substr(0, slash))).string();
    // At most two rounds: a missing directory is made in the first and opened in the second. If it
    // has vanished again by then, the error is thrown instead of retrying for ever.
    for (int attempt = 0;; ++attempt) {
      const int next =
          ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        dir = fd::UniqueFd(next);
        break;
      }
      const int err = errno;
      if (err == ENOENT && !create) return fd::UniqueFd();
      if (err == ENOENT && attempt == 0) {
        // EEXIST means someone else made the name in the meantime. That is accepted because the
        // next round opens it with the same flags and so still rejects a link or a file.
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
          throw write_error("creating", shown, errno);
        continue;
      }
      if (err == ELOOP || err == ENOTDIR)
        throw Error(fmt::format("{} is a symbolic link or a file, not a directory — not writing "
                                "through it",
                                shown));
      throw write_error("opening", shown, err);
    }
  }
  return dir;
}

// Folds the exceptions of open_parent into an invalid descriptor, so the lookups treat a link in a
// leading directory like a missing one.
fd::UniqueFd WorkTreeWriter::existing_parent(std::string_view path) const {
  try {
    return open_parent(path, false);
  } catch (const Error&) {
    return {};
  }
}

std::optional<struct stat> WorkTreeWriter::lstat(std::string_view path) const {
  const fd::UniqueFd dir = existing_parent(path);
  if (dir.get() < 0) return std::nullopt;
  const std::string name(text::file_name_of(path));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<std::string> WorkTreeWriter::read_entry(std::string_view path) const {
  const fd::UniqueFd dir = existing_parent(path);
  if (dir.get() < 0) return std::nullopt;
  const std::string name(text::file_name_of(path));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the reported size, to notice a target that grew after the stat. For a
    // size of 3 the buffer holds 4: a result of 3 is complete, while 4 may have been cut off and
    // is rejected.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The name may have changed hands since the stat. O_NOFOLLOW refuses a link put there, and
  // O_NONBLOCK keeps the open from waiting for a writer if it is now a fifo.
  const fd::UniqueFd file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  try {
    return files::read_all(file.get());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>>
WorkTreeWriter::directory_entries(std::string_view path) const {
  const fd::UniqueFd parent = existing_parent(path);
  if (parent.get() < 0) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const int fd =
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // does it have to be closed by hand.
  DIR* raw = ::fdopendir(fd);
  if (raw == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  return names;
}

// Unlike the lookups this uses open_parent directly, so a link or a file among the leading
// directories throws, while a missing directory means there is nothing to remove.
void WorkTreeWriter::remove_file(std::string_view path) {
  fd::UniqueFd dir = open_parent(path, false);
  if (dir.get() < 0) return;
  const std::size_t slash = path.rfind('/');
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A nested repository's entry is an (empty) directory.
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    ::unlinkat(dir.get(), name.c_str(), flags);
  }
  dir.reset();
  // Emptied parents go too, deepest first, never the top itself.
  std::string_view rest = path;
  // For "a/b/c" this removes `b` through `a`, then `a` through the top, and ends when no slash is
  // left. The kernel refuses to remove a directory that still has entries, and that refusal stops
  // the climb.
  for (std::size_t cut = rest.rfind('/'); cut != std::string_view::npos; cut = rest.rfind('/')) {
    rest = rest.substr(0, cut);
    fd::UniqueFd holder = open_parent(rest, false);
    if (holder.get() < 0) break;
    const std::size_t inner = rest.rfind('/');
    const std::string dir_name(rest.substr(inner == std::string_view::npos ? 0 : inner + 1));
    if (::unlinkat(holder.get(), dir_name.c_str(), AT_REMOVEDIR) != 0) break;
  }
}

// Removes what stands at `name`, a directory only if it is empty: a full one makes unlinkat fail,
// and the exception protects its contents. A name that cannot be examined counts as absent.
void WorkTreeWriter::clear_target(int dir, const std::string& name, std::string_view path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir, name.c_str(), flags) != 0)
    throw write_error("removing", (top_ / std::string(path)).string(), errno);
}

void WorkTreeWriter::clear_directory(int dir, const std::string& name, std::string_view path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    clear_target(dir, name, path);
}

void WorkTreeWriter::write_file(std::string_view path, std::string_view content, bool executable) {
  fd::UniqueFd dir = open_parent(path, true);
  const std::size_t slash = path.rfind('/');
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const std::string shown = (top_ / std::string(path)).string();
  // A file or link in the way is replaced by the rename; only an (empty)
  // directory has to go first.
  clear_directory(dir.get(), name, path);
  const mode_t mode = executable ? 0755 : 0644;
  // Written whole before it gets its name: a writer killed midway leaves the
  // path as it was, never a file cut short that the person's git would show
  // as their own edit.
  fd::UniqueFd file(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (file.get() < 0) {
    // A file system without unnamed files: the named temporary instead.
    if (write_pause()) write_pause()(path);
    files::write_file_atomic_at(dir.get(), name, content, mode, shown);
    return;
  }
  // Two writes, so that the pause falls in the middle: 5 bytes go out as 2 and 3. Empty content
  // makes both writes empty and still yields a file.
  const std::size_t half = content.size() / 2;
  if (const int err = fd::write_all(file.get(), content.substr(0, half)); err != 0)
    throw write_error("writing", shown, err);
  if (write_pause()) write_pause()(path);
  if (const int err = fd::write_all(file.get(), content.substr(half)); err != 0)
    throw write_error("writing", shown, err);
  // The creation mask may have taken bits away; the mode is the tree's.
  if (::fchmod(file.get(), mode) != 0) throw write_error("writing", shown, errno);
  // The unnamed file takes its name only after content and mode are complete. If it cannot be
  // named, the content is written a second time through a named temporary.
  if (!name_unnamed_file(dir.get(), file.get(), name, shown))
    files::write_file_atomic_at(dir.get(), name, content, mode, shown);
  else if (const int err = file.close_now(); err != 0)
    throw write_error("writing", shown, err);
}

bool WorkTreeWriter::name_unnamed_file(int dir, int file, const std::string& name,
                                       const std::string& shown) {
  // This entry is a link to the open file. AT_SYMLINK_FOLLOW makes linkat name the file behind it
  // rather than the link itself.
  const std::string self = fmt::format("/proc/self/fd/{}", file);
  // A free name takes the file at once; a taken one is replaced by a rename
  // from a temporary name, the only moment a kill could leave that behind.
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc the file cannot be named at all.
  if (errno == ENOENT || errno == EACCES || errno == EPERM) return false;
  // linkat never replaces an existing name, so EEXIST leads to the rename below; other errors are
  // final.
  if (errno != EEXIST) throw write_error("writing", shown, errno);
  for (;;) {
    const std::string temporary = files::temporary_sibling(name).string();
    if (::linkat(AT_FDCWD, self.c_str(), dir, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      throw write_error("writing", shown, errno);
    }
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
      // Saved first, because the unlink that cleans up may change errno.
      const int err = errno;
      ::unlinkat(dir, temporary.c_str(), 0);
      throw write_error("replacing", shown, err);
    }
    return true;
  }
}

// symlinkat cannot replace an existing name either, so a retry happens only when the temporary
// name is taken, and the rename does the replacing.
void WorkTreeWriter::write_symlink(std::string_view path, const std::string& target) {
  fd::UniqueFd dir = open_parent(path, true);
  const std::size_t slash = path.rfind('/');
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const std::string shown = (top_ / std::string(path)).string();
  clear_directory(dir.get(), name, path);
  // Made under a temporary name and renamed into place, so the path holds
  // the old entry or the new link, never nothing.
  for (;;) {
    const std::string temporary = files::temporary_sibling(name).string();
    if (::symlinkat(target.c_str(), dir.get(), temporary.c_str()) != 0) {
      if (errno == EEXIST) continue;
      throw write_error("writing", shown, errno);
    }
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      throw write_error("writing", shown, err);
    }
    return;
  }
}

void WorkTreeWriter::make_directory(std::string_view path) {
  fd::UniqueFd dir = open_parent(path, true);
  const std::size_t slash = path.rfind('/');
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  struct stat st {};
  // An existing directory is kept with whatever it holds. A link to a directory is seen as a link,
  // so it is removed and a real directory made.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return;
  clear_target(dir.get(), name, path);
  if (::mkdirat(dir.get(), name.c_str(), 0777) != 0)
    throw write_error("creating", (top_ / std::string(path)).string(), errno);
}

} // namespace ovrin::git
