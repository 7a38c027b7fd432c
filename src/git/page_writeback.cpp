#include "git/page_writeback.hpp"

#include "base/fd.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace ovrin::git {

namespace {

// Past this many files, one `syncfs` costs less than a call per file.
constexpr std::size_t kWrittenBackOneByOne = 2048;

// Opens `path` below `top` for reading without passing through any link,
// at any component, and without leaving `top`'s mount: a directory of the
// checkout swapped for a link since the walk must not get a file outside it
// opened at all, for an open alone can start a device, break a lease or hang
// on a far file system. -1 where the kernel cannot resolve that way.
int open_beneath(int top, const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  return static_cast<int>(::syscall(SYS_openat2, top, path.c_str(), &how, sizeof how));
}

// Writes back the dirty pages of `file`, opened from `top` by its path, when
// that opens the very file the walk saw. Opened for reading alone: writing
// pages back needs no write access, and a file the assistant made unreadable
// (or a kernel without `openat2`) leaves it simply not vouched for.
bool write_back_file(int top, const EntryState& file) {
  const fd::UniqueFd opened(open_beneath(top, file.path));
  struct stat st {};
  if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0) return false;
  // Another file under the same path (renamed over it, or reached through a
  // directory swapped for a link) says nothing of the one the walk saw.
  if (!S_ISREG(st.st_mode) || st.st_ino != file.inode || st.st_dev != file.device) return false;
  // Waiting both before and after makes it a write-back of every dirty page,
  // not only of those no write-back has started on.
  return ::sync_file_range(opened.get(), 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

std::vector<std::string> paths_of(const std::vector<const EntryState*>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const EntryState* file : files)
    paths.push_back(file->path);
  return paths;
}

} // namespace

bool writeback_protects_pages(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  // xfs and btrfs update the times on the same fault, but nothing here shows
  // it; they keep the cautious reading until something does.
  return st.f_type == EXT4_SUPER_MAGIC;
}

std::vector<std::string> write_back_pages(int top, const std::vector<const EntryState*>& files) {
  if (files.empty()) return {};
  struct stat st {};
  if (top < 0 || ::fstat(top, &st) != 0 || !writeback_protects_pages(top)) return paths_of(files);
  if (files.size() > kWrittenBackOneByOne) {
    // Every dirty page of the file system the files lie on: their walk kept
    // to the device of its top.
    bool all_there = true;
    for (const EntryState* file : files)
      all_there = all_there && file->device == st.st_dev;
    if (all_there && ::syncfs(top) == 0) return {};
    return paths_of(files);
  }
  std::vector<std::string> unvouched;
  for (const EntryState* file : files)
    if (!write_back_file(top, *file)) unvouched.push_back(file->path);
  return unvouched;
}

std::vector<std::string> write_back_pages(const fs::path& top,
                                          const std::vector<const EntryState*>& files) {
  if (files.empty()) return {};
  const fd::UniqueFd top_dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top_dir.get() < 0) return paths_of(files);
  return write_back_pages(top_dir.get(), files);
}

} // namespace ovrin::git
