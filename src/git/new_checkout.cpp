#include "git/new_checkout.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "git/pinned_stores.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/repository.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ovrin::git {

namespace {

constexpr int kDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FileIdentity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  return {st.st_dev, st.st_ino};
}

// What `name` in `dir` is now, a link not followed; nullopt when nothing is.
std::optional<FileIdentity> identity_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// What a directory libgit2 names is, links followed: libgit2 gives resolved
// paths, so identity is the only fair comparison.
bool names(const char* path, FileIdentity id) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == id;
}

Error changed(std::string_view what) {
  return Error(fmt::format("the work checkout changed while ovrin made it — {}", what));
}

// `name` made new in `parent` and opened without following a link; it must
// lie in `parent` still.
fd::UniqueFd make_directory_in(int parent, const char* name, const fs::path& path) {
  if (::mkdirat(parent, name, 0777) != 0)
    throw Error(fmt::format("creating {}", files::path_text(path)), os_error(errno));
  fd::UniqueFd made(::openat(parent, name, kDirectory));
  if (made.get() < 0) throw changed(fmt::format("{} is not a directory", files::path_text(path)));
  struct stat above {};
  if (::fstatat(made.get(), "..", &above, AT_SYMLINK_NOFOLLOW) != 0 ||
      FileIdentity{above.st_dev, above.st_ino} != identity_of(parent))
    throw changed(fmt::format("{} is not in the directory it was made in", files::path_text(path)));
  return made;
}

} // namespace

NewCheckout NewCheckout::make(const fs::path& destination) {
  const fs::path absolute = fs::absolute(destination).lexically_normal();
  const fs::path parent = absolute.parent_path();
  files::make_directories(parent);
  NewCheckout made;
  made.name_ = absolute.filename().string();
  made.parent_ = fd::UniqueFd(::openat(AT_FDCWD, parent.c_str(), kDirectory));
  if (made.parent_.get() < 0)
    throw Error(fmt::format("opening {}", files::path_text(parent)), os_error(errno));
  fd::UniqueFd top = make_directory_in(made.parent_.get(), made.name_.c_str(), destination);
  fd::UniqueFd git = make_directory_in(top.get(), ".git", destination / ".git");
  made.dir_ = PinnedGitDir::hold(std::move(top), std::move(git));
  return made;
}

Repository NewCheckout::open(const fs::path& destination, const std::string& alternates) const {
  git_repository* raw = nullptr;
  // No search upward, no environment: exactly the directory made.
  check(git_repository_open_ext(&raw, destination.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
  Repository repo(raw);
  if (!names(git_repository_workdir(repo.get()), dir_->top_identity()) ||
      !names(git_repository_path(repo.get()), dir_->git_identity()) ||
      !names(git_repository_commondir(repo.get()), dir_->git_identity()))
    throw changed("git opened another repository in its place");
  // The checkout's own file holds nothing ovrin's writes need, and is
  // anyone's to rewrite by name.
  git_config* config = nullptr;
  check(git_config_open_default(&config));
  const Config settings(config);
  check(git_repository_set_config(repo.get(), settings.get()));
  bind_to_pinned_dir(*repo, dir_, alternates);
  return repo;
}

void NewCheckout::check_in_place() const {
  if (identity_at(parent_.get(), name_.c_str()) != dir_->top_identity())
    throw changed("the checkout is another directory than the one ovrin made");
  if (identity_at(dir_->top_fd(), ".git") != dir_->git_identity())
    throw changed("its `.git` is another directory than the one ovrin made");
}

} // namespace ovrin::git
