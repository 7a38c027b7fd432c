#include "base/files.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::files {

namespace {

// `dir` is a directory's descriptor, or AT_FDCWD for a path as it stands.
int open_for_write(int dir, const fs::path& path, int flags) {
  int fd;
  do {
    fd = ::openat(dir, path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Stands for "not a regular file" where an errno is expected.
constexpr int kNotRegular = -1;

// Opens `path` for writing only when it is (or becomes) a regular file. A FIFO
// or device planted under a log's or a record's name would otherwise block
// the open or swallow the bytes: the non-blocking open fails at once on a
// FIFO nobody reads (ENXIO) and fstat catches the rest. On failure the
// descriptor is empty and `err` holds the errno or kNotRegular.
fd::UniqueFd open_regular_for_write(int dir, const fs::path& path, int flags, int& err) {
  const int raw = open_for_write(dir, path, flags | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    err = errno == ENXIO ? kNotRegular : errno;
    return {};
  }
  fd::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    err = errno;
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    err = kNotRegular;
    return {};
  }
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    err = errno;
    return {};
  }
  return file;
}

Error write_error(int err) {
  return err == kNotRegular ? Error("not a regular file") : os_error(err);
}

// Writes `contents` to a freshly opened file, with permission bits `mode`
// when given (the creation mask cannot take any away then); returns 0, an
// errno or kNotRegular.
int write_new(int dir, const fs::path& path, int flags, std::string_view contents,
              std::optional<mode_t> mode = std::nullopt) {
  int open_err = 0;
  fd::UniqueFd file = open_regular_for_write(dir, path, flags, open_err);
  if (file.get() < 0) return open_err;
  if (const int err = fd::write_all(file.get(), contents)) return err;
  if (mode && ::fchmod(file.get(), *mode) != 0) return errno;
  return file.close_now();
}

// Writes `contents` into `tmp`, a temporary name in `dir` that nobody else
// writes. Whatever stands under that name (a leftover, or a symbolic link
// planted by someone who guessed it) is removed first, never followed, and
// the file is then created exclusively. Returns 0, an errno or kNotRegular;
// nothing stays under `tmp` on failure.
int write_temporary(int dir, const fs::path& tmp, std::string_view contents,
                    std::optional<mode_t> mode = std::nullopt) {
  ::unlinkat(dir, tmp.c_str(), 0);
  const int err = write_new(dir, tmp, O_CREAT | O_EXCL | O_NOFOLLOW, contents, mode);
  if (err != 0) ::unlinkat(dir, tmp.c_str(), 0);
  return err;
}

} // namespace

namespace {

// Calls `read_once(into, wanted, done)` until `size` bytes are in `data` or
// it reports the end; returns how many came. EINTR is retried, any other
// failure thrown.
template <class ReadOnce> std::size_t fill(char* data, std::size_t size, ReadOnce read_once) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = read_once(data + filled, size - filled, filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// Reads into `data` until `size` bytes are in or the file ends; returns how
// many came.
std::size_t read_up_to(int fd, char* data, std::size_t size) {
  return fill(data, size, [fd](char* into, std::size_t wanted, std::size_t) {
    return ::read(fd, into, wanted);
  });
}

} // namespace

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t read_at(int fd, char* data, std::size_t size, std::size_t offset) {
  return fill(data, size, [fd, offset](char* into, std::size_t wanted, std::size_t done) {
    return ::pread(fd, into, wanted, static_cast<off_t>(offset + done));
  });
}

void read_in_pieces(int fd, const std::function<void(std::string_view)>& take) {
  std::string piece(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) return;
    take(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
}

namespace {

// Opens `path` (relative to the directory open at `dir`, or to the working
// directory with AT_FDCWD) for reading and checks its type, which `st` then
// holds. With `regular_only` the descriptor is left non-blocking.
fd::UniqueFd open_checked(int dir, const char* path, FileKinds kinds, struct stat& st) {
  // Opening a FIFO blocks until a writer comes, for ever if none does; a
  // non-blocking open returns at once, and the file's type is known before
  // any read. O_NOCTTY: a terminal planted under a file's name must not
  // become ours.
  const int nonblocking = kinds == FileKinds::regular_only ? O_NONBLOCK : 0;
  int raw;
  do {
    raw = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | nonblocking);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw os_error(errno);
  fd::UniqueFd file(raw);
  if (::fstat(file.get(), &st) != 0) throw os_error(errno);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);
  if (kinds == FileKinds::regular_only && !S_ISREG(st.st_mode)) throw Error("not a regular file");
  return file;
}

} // namespace

fd::UniqueFd open_for_reading(const fs::path& path, FileKinds kinds) {
  struct stat st {};
  fd::UniqueFd file = open_checked(AT_FDCWD, path.c_str(), kinds, st);
  if (kinds == FileKinds::regular_only) {
    // Back to blocking reads, which readers expect; a regular file never
    // makes them wait.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw os_error(errno);
  }
  return file;
}

std::string read_file(const fs::path& path, FileKinds kinds) {
  return read_all(open_for_reading(path, kinds).get());
}

namespace {

// Reads the open file `fd`, whose status is `st`, into `buffer` to its end
// or to `max_bytes`. The room is the file's size and one byte more, where
// the end shows, within the limit: a limit of megabytes is not made room
// for when the file holds a few lines. A file that grew since its size was
// taken, or that tells no size (the kernel's own), fills the room and is
// read on into twice as much.
void read_into_room(int fd, const struct stat& st, std::size_t max_bytes, std::string& buffer) {
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  std::size_t room = size >= max_bytes ? max_bytes : static_cast<std::size_t>(size) + 1;
  std::size_t filled = 0;
  for (;;) {
    buffer.resize(room);
    filled += read_up_to(fd, buffer.data() + filled, room - filled);
    if (filled < room || room == max_bytes) break;
    room = room > max_bytes / 2 ? max_bytes : 2 * room;
  }
  buffer.resize(filled);
}

} // namespace

void read_file_into(const fs::path& path, std::string& buffer, FileKinds kinds) {
  read_file_into_at(AT_FDCWD, path.c_str(), buffer, kinds);
}

void read_file_into_at(int dir, const char* path, std::string& buffer, FileKinds kinds) {
  // Read whole and closed here, so a descriptor left non-blocking does no
  // harm: only a regular file gets that far, and its reads never wait. Task
  // stores read thousands of files this way, so each system call spared
  // counts.
  struct stat st {};
  const fd::UniqueFd file = open_checked(dir, path, kinds, st);
  // The memory stays from one file to the next, so a store of small files
  // is read without allocating.
  read_into_room(file.get(), st, std::numeric_limits<std::size_t>::max(), buffer);
}

std::string read_file_prefix(const fs::path& path, std::size_t max_bytes, FileKinds kinds) {
  struct stat st {};
  const fd::UniqueFd file = open_checked(AT_FDCWD, path.c_str(), kinds, st);
  std::string out;
  read_into_room(file.get(), st, max_bytes, out);
  return out;
}

void require_utf8(std::string_view data) {
  if (!text::is_valid_utf8(data)) throw Error("stream did not contain valid UTF-8", EILSEQ);
}

std::string read_text_file(const fs::path& path, FileKinds kinds) {
  std::string data = read_file(path, kinds);
  require_utf8(data);
  return data;
}

std::string path_text(const fs::path& path) {
  return text::decode_lossy(path.native());
}

fs::path temporary_sibling(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  const unsigned n = counter.fetch_add(1, std::memory_order_relaxed);
  fs::path tmp = path;
  tmp += fmt::format(".tmp.{}", ::getpid());
  if (n != 0) tmp += fmt::format("-{}", n);
  return tmp;
}

void write_file_atomic(const fs::path& path, std::string_view contents, RenameWording wording) {
  // A file replaced keeps its permission bits: one its owner made private
  // stays so, whatever the creation mask would give a new one.
  std::optional<mode_t> mode;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  const fs::path tmp = temporary_sibling(path);
  if (const int err = write_temporary(AT_FDCWD, tmp, contents, mode))
    throw Error(fmt::format("writing {}", tmp.string()), write_error(err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw Error(wording == RenameWording::replacing
                    ? fmt::format("replacing {}", path.string())
                    : fmt::format("renaming {} to {}", tmp.string(), path.string()),
                os_error(err));
  }
}

void write_file_atomic_at(int dir, const std::string& name, std::string_view contents, mode_t mode,
                          const fs::path& shown) {
  AtomicFileAt file(dir, name, mode, shown);
  file.write(contents);
  file.commit();
}

AtomicFileAt::AtomicFileAt(int dir, std::string name, mode_t mode, fs::path shown)
    : dir_(dir), name_(std::move(name)), tmp_(temporary_sibling(name_)), shown_(std::move(shown)) {
  // Whatever stands under the temporary name (a leftover, or a link planted
  // by someone who guessed it) goes first; the file is then made afresh.
  ::unlinkat(dir_, tmp_.c_str(), 0);
  int err = 0;
  file_ = open_regular_for_write(dir_, tmp_, O_CREAT | O_EXCL | O_NOFOLLOW, err);
  if (file_.get() < 0) fail(err);
  if (::fchmod(file_.get(), mode) != 0) fail(errno);
}

AtomicFileAt::~AtomicFileAt() {
  if (pending_) ::unlinkat(dir_, tmp_.c_str(), 0);
}

void AtomicFileAt::fail(int err) {
  file_.reset();
  ::unlinkat(dir_, tmp_.c_str(), 0);
  pending_ = false;
  throw Error(fmt::format("writing {}", path_text(shown_)), write_error(err));
}

void AtomicFileAt::write(std::string_view piece) {
  if (file_.get() < 0) throw Error(fmt::format("writing {}", path_text(shown_)), os_error(EBADF));
  if (const int err = fd::write_all(file_.get(), piece)) fail(err);
}

void AtomicFileAt::commit() {
  if (file_.get() < 0) throw Error(fmt::format("writing {}", path_text(shown_)), os_error(EBADF));
  if (const int err = file_.close_now()) fail(err);
  if (::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_, tmp_.c_str(), 0);
    pending_ = false;
    throw Error(fmt::format("replacing {}", path_text(shown_)), os_error(err));
  }
  pending_ = false;
}

std::string read_file_at(int dir, const std::string& name, struct stat* st) {
  int raw;
  do {
    raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw os_error(errno);
  const fd::UniqueFd file(raw);
  struct stat seen {};
  if (::fstat(file.get(), &seen) != 0) throw os_error(errno);
  if (S_ISDIR(seen.st_mode)) throw os_error(EISDIR);
  if (!S_ISREG(seen.st_mode)) throw Error("not a regular file");
  if (st != nullptr) *st = seen;
  // A regular file never makes a read wait, non-blocking or not.
  return read_all(file.get());
}

void create_exclusive(const fs::path& path, std::string_view contents) {
  const int raw = open_for_write(AT_FDCWD, path, O_CREAT | O_EXCL);
  if (raw < 0) throw os_error(errno);
  fd::UniqueFd file(raw);
  int err = fd::write_all(file.get(), contents);
  if (err == 0) err = file.close_now();
  if (err != 0) {
    ::unlink(path.c_str());
    throw os_error(err);
  }
}

void create_flag(const fs::path& dir, const std::string& name) {
  int dir_fd;
  do {
    dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) {
    const int err = errno;
    if (err == ELOOP || (err == ENOTDIR && files::is_symlink(dir)))
      throw Error(
          fmt::format("{} is a symbolic link — refusing to write through it", path_text(dir)));
    throw Error(fmt::format("opening {}", path_text(dir)), os_error(err));
  }
  const fd::UniqueFd directory(dir_fd);
  const fs::path flag = dir / name;
  // No O_TRUNC: a flag that is already there stays as it is. O_NONBLOCK: a
  // FIFO under the flag's name fails at once (no reader) instead of waiting.
  int raw;
  do {
    raw = ::openat(directory.get(), name.c_str(),
                   O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP)
      throw Error(
          fmt::format("{} is a symbolic link — refusing to write through it", path_text(flag)));
    if (err == ENXIO) throw Error(fmt::format("{} is not a regular file", path_text(flag)));
    throw Error(fmt::format("writing {}", path_text(flag)), os_error(err));
  }
  fd::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw os_error(errno);
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", path_text(flag)));
  if (const int err = file.close_now())
    throw Error(fmt::format("writing {}", path_text(flag)), os_error(err));
}

void create_exclusive_whole(const fs::path& path, std::string_view contents) {
  const fs::path tmp = temporary_sibling(path);
  if (const int err = write_temporary(AT_FDCWD, tmp, contents)) throw write_error(err);
  // link() refuses an existing name, where rename() would replace it.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = linked == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (err != 0) throw os_error(err);
}

void write_file(const fs::path& path, std::string_view contents) {
  if (const int err = write_new(AT_FDCWD, path, O_CREAT | O_TRUNC, contents))
    throw write_error(err);
}

fd::UniqueFd open_own_file_for_append(const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int err = 0;
    fd::UniqueFd file =
        open_regular_for_write(AT_FDCWD, path, O_CREAT | O_APPEND | O_NOFOLLOW, err);
    if (file.get() >= 0) {
      struct stat st {};
      if (::fstat(file.get(), &st) != 0) throw os_error(errno);
      if (st.st_nlink == 1) return file;
      err = kNotRegular; // linked elsewhere too: someone else's file
    }
    if (err != kNotRegular && err != ELOOP) throw write_error(err);
    // Whatever was planted under the name goes, never written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
  }
  throw Error("not a file of its own");
}

void append_own_file(const fs::path& path, std::string_view contents) {
  const fd::UniqueFd file = open_own_file_for_append(path);
  if (const int err = fd::write_all(file.get(), contents)) throw os_error(err);
}

void append_file(const fs::path& path, std::string_view contents) {
  if (const int err = write_new(AT_FDCWD, path, O_CREAT | O_APPEND, contents))
    throw write_error(err);
}

void make_directories(const fs::path& path) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) throw os_error(err);
    make_directories(parent);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    err = errno;
  }
  // Existing already (perhaps made by another process meanwhile) is fine.
  if (err == EEXIST && is_dir(path)) return;
  throw os_error(err);
}

bool make_owner_only_directories(const fs::path& path) {
  if (path.empty()) return false;
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) make_directories(parent);
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Existing already (perhaps made by another process meanwhile) is fine.
    if (err == EEXIST && is_dir(path)) return false;
    throw os_error(err);
  }
  // The umask can only take bits away, but it may take the owner's own too:
  // what was just made gets exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) throw os_error(errno);
  return true;
}

fs::path make_private_directory(const fs::path& parent, std::string_view prefix) {
  const std::string pattern = (parent / prefix).string() + "XXXXXX";
  // mkdtemp fills in the template, and leaves it undefined when it fails.
  std::string name = pattern;
  if (::mkdtemp(name.data()) == nullptr) {
    const int err = errno;
    throw Error(fmt::format("creating {}", path_text(pattern)), os_error(err));
  }
  return name;
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace ovrin::files
