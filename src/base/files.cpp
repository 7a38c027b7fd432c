#include "base/files.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::files {

namespace {

int open_for_write(const fs::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes `contents` to a freshly opened file; returns 0 or an errno.
int write_new(const fs::path& path, int flags, std::string_view contents) {
  const int raw = open_for_write(path, flags);
  if (raw < 0) return errno;
  fd::UniqueFd file(raw);
  if (const int err = fd::write_all(file.get(), contents)) return err;
  return file.close_now();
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

std::string read_file(const fs::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw os_error(errno);
  fd::UniqueFd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw os_error(errno);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);
  return read_all(file.get());
}

void require_utf8(std::string_view data) {
  if (!text::is_valid_utf8(data)) throw Error("stream did not contain valid UTF-8", EILSEQ);
}

std::string read_text_file(const fs::path& path) {
  std::string data = read_file(path);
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
  const fs::path tmp = temporary_sibling(path);
  if (const int err = write_new(tmp, O_CREAT | O_TRUNC, contents)) {
    ::unlink(tmp.c_str());
    throw Error(fmt::format("writing {}", tmp.string()), os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw Error(wording == RenameWording::replacing
                    ? fmt::format("replacing {}", path.string())
                    : fmt::format("renaming {} to {}", tmp.string(), path.string()),
                os_error(err));
  }
}

void create_exclusive(const fs::path& path, std::string_view contents) {
  const int raw = open_for_write(path, O_CREAT | O_EXCL);
  if (raw < 0) throw os_error(errno);
  fd::UniqueFd file(raw);
  int err = fd::write_all(file.get(), contents);
  if (err == 0) err = file.close_now();
  if (err != 0) {
    ::unlink(path.c_str());
    throw os_error(err);
  }
}

void create_exclusive_whole(const fs::path& path, std::string_view contents) {
  const fs::path tmp = temporary_sibling(path);
  if (const int err = write_new(tmp, O_CREAT | O_TRUNC, contents)) {
    ::unlink(tmp.c_str());
    throw os_error(err);
  }
  // link() refuses an existing name, where rename() would replace it.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = linked == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (err != 0) throw os_error(err);
}

void write_file(const fs::path& path, std::string_view contents) {
  if (const int err = write_new(path, O_CREAT | O_TRUNC, contents)) throw os_error(err);
}

void append_file(const fs::path& path, std::string_view contents) {
  if (const int err = write_new(path, O_CREAT | O_APPEND, contents)) throw os_error(err);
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

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace ovrin::files
