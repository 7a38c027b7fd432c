/*
 * Records the metadata of the entries in a working tree, so that two records can show whether
 * anything was touched in between. A time stamp is taken from the file system first, then several
 * threads share a queue of open directories, and their results are merged and sorted. The result
 * is all or nothing: an entry that cannot be read, lies on another device or is too recent to
 * judge makes the whole look return nothing. Callers therefore have to treat an empty result as
 * "unknown", not as "unchanged".
 */
#include "git/tree_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ovrin::git {

namespace {

// Rewritten by ovrin before every look, or by the guard before every turn:
// their identity changes each time, their bytes are ovrin's.
constexpr std::array<std::string_view, 3> kRewrittenByOvrin = {".git/hooks", ".git/info/exclude",
                                                               ".git/objects/info/alternates"};

// Matches exact paths from the top. Skipping `.git/hooks` leaves out everything below it too,
// because a skipped directory is never queued.
bool rewritten_by_ovrin(std::string_view path) {
  return std::find(kRewrittenByOvrin.begin(), kRewrittenByOvrin.end(), path) !=
         kRewrittenByOvrin.end();
}

bool time_before(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool time_equal(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Closes its descriptor once, which is why copying is forbidden. A negative value is allowed, so
// the result of a failed open can be wrapped first and tested afterwards.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The current time as the file system holding `git_dir` stamps it: the ctime
// of a fresh unnamed file made there, which leaves nothing behind.
std::optional<struct stat> stamp_on(int git_dir) {
  // Where the file system has no unnamed files this fails, and no state is recorded at all.
  const FileDescriptor file(::openat(git_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return std::nullopt;
  return st;
}

// A directory still to list: its open descriptor and its path with a
// trailing '/' ("" for the top).
struct Pending {
  // Held by pointer because FileDescriptor can be neither copied nor moved. An open descriptor
  // still means the same directory if its path is renamed while it waits in the queue.
  std::shared_ptr<FileDescriptor> dir;
  std::string prefix;
};

// Lists directories on a few threads: a look at a large checkout is one
// lstat per file, and the file system answers several at once.
class Walk {
public:
  Walk(dev_t device, std::timespec stamp) : device_(device), stamp_(stamp) {}

  std::optional<std::vector<EntryState>> run(int top) {
    const int copy = ::dup(top);
    if (copy < 0) return std::nullopt;
    pending_.push_back({std::make_shared<FileDescriptor>(copy), ""});
    // hardware_concurrency may return 0 when it does not know, which becomes 1; 32 becomes 8.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // One list per thread, sized before any thread starts, so workers append without a lock and
    // their references stay valid.
    std::vector<std::vector<EntryState>> found(threads);
    std::vector<std::thread> workers;
    try {
      for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([this, &found, i] { work(found[i]); });
    } catch (const std::system_error&) {
      // Fewer threads do the same work; none at all, this one does it.
      if (workers.empty()) work(found[0]);
    }
    for (std::thread& worker : workers)
      worker.join();
    if (failed_) return std::nullopt;
    std::vector<EntryState> entries;
    for (std::vector<EntryState>& part : found)
      std::move(part.begin(), part.end(), std::back_inserter(entries));
    // Which thread lists which directory varies from run to run; sorting lets equal trees compare
    // equal element by element.
    std::sort(entries.begin(), entries.end(),
              [](const EntryState& a, const EntryState& b) { return a.path < b.path; });
    return entries;
  }

private:
  void work(std::vector<EntryState>& out) {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        // An empty queue alone is not the end, since a busy worker may still add subdirectories.
        // The pop and the increment of `busy_` share one lock, so nobody sees both at zero while a
        // directory is in hand.
        ready_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
        if (pending_.empty()) return;
        next = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
      }
      // After a failure the remaining directories are still taken off the queue but not listed, so
      // the counts reach zero and every thread ends.
      if (!failed_ && !list(next, out)) failed_ = true;
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      ready_.notify_all();
    }
  }

  bool list(const Pending& dir, std::vector<EntryState>& out) {
    // closedir will close this duplicate, leaving the queue's own descriptor alone. Both share one
    // read position, hence the rewind before reading.
    const int fd = ::dup(dir.dir->fd);
    if (fd < 0) return false;
    DIR* raw = ::fdopendir(fd);
    if (raw == nullptr) {
      ::close(fd);
      return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
    ::rewinddir(raw);
    while (const dirent* entry = ::readdir(raw)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir.prefix + std::string(name);
      if (rewritten_by_ovrin(path)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(raw), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      // Times from another file system cannot be compared with the stamp, so a mount inside the
      // tree ends the walk.
      if (st.st_dev != device_) return false;
      // Directories keep empty times; what is added or removed in them shows in the list of
      // entries instead.
      EntryState state{path,      st.st_mode, st.st_ino, st.st_dev, st.st_size,
                       st.st_uid, st.st_gid,  {},        {}};
      if (S_ISDIR(st.st_mode)) {
        const int child =
            ::openat(::dirfd(raw), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return false;
        {
          std::lock_guard lock(mutex_);
          pending_.push_back({std::make_shared<FileDescriptor>(child), path + "/"});
        }
        ready_.notify_one();
      } else {
        // Only a file changed strictly before the stamp is accepted. With a stamp of 100.5, a
        // ctime of 100.4 passes but 100.5 does not: another write within the same clock tick could
        // leave that ctime unchanged and go unnoticed.
        if (!time_before(st.st_ctim, stamp_)) return false;
        state.modified = st.st_mtim;
        state.changed = st.st_ctim;
      }
      out.push_back(std::move(state));
    }
    return true;
  }

  const dev_t device_;
  const std::timespec stamp_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Pending> pending_;
  unsigned busy_ = 0;
  std::atomic<bool> failed_ = false;
};

} // namespace

// The change time counts as well as the modification time: a program can set the latter back after
// an edit, but doing so updates the former.
bool EntryState::operator==(const EntryState& other) const {
  return path == other.path && mode == other.mode && inode == other.inode &&
         device == other.device && size == other.size && owner == other.owner &&
         group == other.group && time_equal(modified, other.modified) &&
         time_equal(changed, other.changed);
}

std::optional<TreeState> settled_tree_state(const fs::path& top) {
  const FileDescriptor top_dir(
      ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top_dir.fd < 0) return std::nullopt;
  // `.git` has to be a real directory; a linked worktree, where it is a file, gets no state.
  const FileDescriptor git_dir(
      ::openat(top_dir.fd, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (git_dir.fd < 0) return std::nullopt;
  struct stat top_st {};
  if (::fstat(top_dir.fd, &top_st) != 0) return std::nullopt;
  // Must come before the walk, so that a file changed while the walk runs has a ctime no older
  // than the stamp and is rejected when read.
  const std::optional<struct stat> stamp = stamp_on(git_dir.fd);
  if (!stamp || stamp->st_dev != top_st.st_dev) return std::nullopt;
  Walk walk(top_st.st_dev, stamp->st_ctim);
  std::optional<std::vector<EntryState>> entries = walk.run(top_dir.fd);
  if (!entries) return std::nullopt;
  return TreeState{stamp->st_ctim, std::move(*entries)};
}

// A later stamp that lies before the earlier one means the clock went back, so times prove nothing
// and the answer is false even for equal entries.
bool unchanged_since(const TreeState& earlier, const TreeState& later) {
  return !time_before(later.stamp, earlier.stamp) && earlier.entries == later.entries;
}

} // namespace ovrin::git
