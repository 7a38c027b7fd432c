/*
 * Closes, writes and vets raw descriptors, reporting failure through return values and errno
 * rather than by throwing. A new directory is made by name, opened, and then judged through the
 * open descriptor alone, so a later change of the name cannot alter what was checked. A UniqueFd
 * holds it until the checks pass.
 */
#include "base/fd.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::fd {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int UniqueFd::close_now() {
  if (fd_ < 0) return 0;
  // The field turns -1 before the close runs, so a failed close is not repeated on a number Linux
  // may already have reused.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      // A short write is progress: of 10 bytes with 4 taken, the last 6 go next.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    return errno;
  }
  return 0;
}

namespace {

// The birth time of the open `fd`; false where the file system keeps none.
bool birth_time(int fd, struct statx_timestamp& born) {
  struct statx st {};
  // The call can succeed without a birth time; only the mask bit tells.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0)
    return false;
  born = st.stx_btime;
  return true;
}

// Whether the directory open as `fd` holds nothing but "." and "..".
bool is_empty_directory(int fd) {
  // closedir closes the descriptor it was given, so the listing gets its own and `fd` stays open.
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  return empty;
}

} // namespace

bool born_no_earlier(int child, int elder) {
  struct statx_timestamp born {
  }, elder_born{};
  if (!birth_time(child, born) || !birth_time(elder, elder_born)) return true;
  // A tie passes: against 5 s 200 ns, 5 s 200 ns is true and 5 s 199 ns false.
  return born.tv_sec > elder_born.tv_sec ||
         (born.tv_sec == elder_born.tv_sec && born.tv_nsec >= elder_born.tv_nsec);
}

int make_own_directory(int dir, const char* name, int elder) {
  if (::mkdirat(dir, name, 0777) != 0) return -1;
  UniqueFd opened(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    // A link or a file in place of the directory just made: not ovrin's.
    if (errno == ELOOP || errno == ENOTDIR) errno = EEXIST;
    return -1;
  }
  // A directory that cannot be listed counts as not empty, and is refused too.
  if (!is_empty_directory(opened.get()) || !born_no_earlier(opened.get(), elder)) {
    errno = EEXIST;
    return -1;
  }
  return opened.release();
}

} // namespace ovrin::fd
