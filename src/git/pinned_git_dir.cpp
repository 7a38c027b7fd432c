/*
 * Reaches files and directories inside a git directory from a held descriptor, not from its path,
 * so that renaming the directory or putting another in its place does not redirect the work. File
 * operations split the name into parent and last component, check the whole as text, and let
 * `walk` open the parent one component at a time without following links. Reading makes no
 * directories; the two file writers make missing parents, and differ in whether they replace what
 * is in the way.
 */
#include "git/pinned_git_dir.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ovrin::git {

namespace {

// The components of a path below the git directory; anything that could
// climb out of it or name it again is refused.
std::vector<std::string> components_of(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` lets a trailing slash yield one last empty part: for "refs/" the second round starts at
  // 5, the size, and is refused. "/refs", "refs//heads" and the empty path are refused the same
  // way, so callers that accept an empty path test for it first.
  while (start <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..")
      throw Error(fmt::format("`.git/{}` is not a path inside the git directory", relative));
    parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

std::string shown(std::string_view relative) {
  return fmt::format("`.git/{}`", relative);
}

// Gives -1 with `errno` left for the caller. A link as the last component may show as ELOOP or
// ENOTDIR, which is why callers test for both.
int open_directory_at(int dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileIdentity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  return {st.st_dev, st.st_ino};
}

// How a step that needs a directory meets what stands in its place.
enum class InTheWay { refuse, replace };

fd::UniqueFd walk(int git_dir, std::string_view relative, bool make, InTheWay in_the_way) {
  // A duplicate, so the caller owns and closes the result, even for an empty path, while the held
  // descriptor stays open.
  fd::UniqueFd current(::fcntl(git_dir, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) throw os_error(errno);
  if (relative.empty()) return current;
  std::string so_far;
  for (const std::string& part : components_of(relative)) {
    so_far += so_far.empty() ? part : "/" + part;
    int next = open_directory_at(current.get(), part);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR) && in_the_way == InTheWay::replace) {
      // A link or a file where ovrin's directory was: taken away, never
      // followed.
      if (::unlinkat(current.get(), part.c_str(), 0) != 0 && errno != ENOENT)
        throw Error(fmt::format("removing {}", shown(so_far)), os_error(errno));
      // The name is free now, so the step goes on as if nothing had been there and the branch
      // below makes the directory.
      errno = ENOENT;
    }
    if (next < 0 && errno == ENOENT && make) {
      // Made here and opened as made: a directory another process put in
      // its place meanwhile (the person's own, say) is never written into.
      next = fd::make_own_directory(current.get(), part.c_str(), git_dir);
      if (next < 0 && errno == EEXIST)
        throw Error(fmt::format("{} was put there by another process", shown(so_far)));
      if (next < 0) throw Error(fmt::format("creating {}", shown(so_far)), os_error(errno));
    } else if (next >= 0 && make && !fd::born_no_earlier(next, git_dir)) {
      // A directory older than the git directory it stands in was not made
      // for it: one moved in under the name to take ovrin's writes.
      ::close(next);
      // `next` is still a bare descriptor here, hence the close before the throw.
      throw Error(fmt::format("{} was put there by another process", shown(so_far)));
    }
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
      throw Error(fmt::format("{} is not a directory", shown(so_far)));
    if (next < 0) throw Error(fmt::format("opening {}", shown(so_far)), os_error(errno));
    // Takes ownership of the new directory and closes the one before it; the next component is
    // opened relative to this one.
    current = fd::UniqueFd(next);
  }
  return current;
}

// "refs/heads/main" gives "refs/heads" and "main"; "HEAD" gives an empty parent, for which `walk`
// returns the git directory itself. The parent is a view into `relative`, the name a copy.
std::pair<std::string_view, std::string> parent_and_name(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), std::string(relative)};
  return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

} // namespace

std::shared_ptr<const PinnedGitDir> PinnedGitDir::open(const fs::path& top, FileIdentity top_id,
                                                       FileIdentity git_id) {
  fd::UniqueFd top_fd(open_directory_at(AT_FDCWD, top.string()));
  if (top_fd.get() < 0 || identity_of(top_fd.get()) != top_id)
    throw Error("the checkout is another directory than the one ovrin made");
  // Opened from the descriptor just checked, not by path, so it is the `.git` of that very
  // directory.
  fd::UniqueFd git_fd(open_directory_at(top_fd.get(), ".git"));
  if (git_fd.get() < 0 && (errno == ELOOP || errno == ENOTDIR))
    throw Error("its `.git` is not a directory of its own");
  if (git_fd.get() < 0 || identity_of(git_fd.get()) != git_id)
    throw Error("its `.git` is another directory than the one ovrin made");
  return std::shared_ptr<const PinnedGitDir>(
      new PinnedGitDir(std::move(top_fd), std::move(git_fd)));
}

// Takes over both descriptors without comparing identities: the caller must already know what they
// are, as `NewCheckout::make` does, having just made them.
std::shared_ptr<const PinnedGitDir> PinnedGitDir::hold(fd::UniqueFd top, fd::UniqueFd git) {
  return std::shared_ptr<const PinnedGitDir>(new PinnedGitDir(std::move(top), std::move(git)));
}

FileIdentity PinnedGitDir::top_identity() const {
  return identity_of(top_.get());
}

FileIdentity PinnedGitDir::git_identity() const {
  return identity_of(git_.get());
}

std::string PinnedGitDir::held_path(std::string_view relative) const {
  // With descriptor 7, "refs/heads" becomes "/proc/self/fd/7/refs/heads". The path means this only
  // in this process and while this object keeps the descriptor open.
  std::string path = fmt::format("/proc/self/fd/{}", git_.get());
  if (!relative.empty()) {
    components_of(relative);
    path += "/";
    path += relative;
  }
  return path;
}

fd::UniqueFd PinnedGitDir::open_directory(std::string_view relative, bool make) const {
  return walk(git_.get(), relative, make, InTheWay::refuse);
}

std::optional<std::string> PinnedGitDir::read_file(std::string_view relative,
                                                   std::size_t limit) const {
  const auto [parent, name] = parent_and_name(relative);
  // `walk` sees only the parent; this check is what refuses a last component that is empty, "." or
  // "..".
  components_of(relative);
  fd::UniqueFd dir;
  try {
    dir = walk(git_.get(), parent, false, InTheWay::refuse);
  } catch (const Error& e) {
    // A missing parent directory means a missing file, so both end as nullopt; other failures are
    // passed on.
    if (e.kind() == ErrorKind::not_found) return std::nullopt;
    throw;
  }
  struct stat st {};
  std::string text;
  try {
    text = files::read_file_at(dir.get(), name, &st);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::not_found) return std::nullopt;
    if (e.os_code() == ELOOP) throw Error(fmt::format("{} is a symbolic link", shown(relative)));
    throw Error(fmt::format("reading {}", shown(relative)), e);
  }
  if (text.size() > limit)
    throw Error(fmt::format("{} is larger than any of git's", shown(relative)));
  return text;
}

void PinnedGitDir::replace_file(std::string_view relative, std::string_view text) const {
  const auto [parent, name] = parent_and_name(relative);
  components_of(relative);
  // Links and plain files standing where a parent directory belongs are removed and a directory
  // made instead; `create_file` refuses them.
  const fd::UniqueFd dir = walk(git_.get(), parent, true, InTheWay::replace);
  files::write_file_atomic_at(dir.get(), name, text, 0644, fs::path(".git") / relative);
}

void PinnedGitDir::create_file(std::string_view relative, std::string_view text) const {
  const auto [parent, name] = parent_and_name(relative);
  components_of(relative);
  const fd::UniqueFd dir = walk(git_.get(), parent, true, InTheWay::refuse);
  // O_EXCL makes an existing name fail, even a link that leads nowhere, so nothing already there
  // is written to.
  const fd::UniqueFd file(::openat(dir.get(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) throw Error(fmt::format("creating {}", shown(relative)), os_error(errno));
  if (const int err = fd::write_all(file.get(), text))
    throw Error(fmt::format("writing {}", shown(relative)), os_error(err));
}

} // namespace ovrin::git
