#include "git/checkout_walk.hpp"

#include "base/fd.hpp"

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

// The current time as the file system holding `git_dir` stamps it: the ctime
// of a fresh unnamed file made there, which leaves nothing behind.
std::optional<struct stat> stamp_on(int git_dir) {
  const fd::UniqueFd file(::openat(git_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return std::nullopt;
  return st;
}

// Entries a walk lists on its own thread before it shares the rest out.
constexpr std::size_t kWalkedAlone = 2048;

// A directory still to list: its open descriptor and its path with a
// trailing '/' ("" for the top).
struct Pending {
  std::shared_ptr<fd::UniqueFd> dir;
  std::string prefix;
};

// Lists directories on a few threads: a look at a large checkout is one
// lstat per file, and the file system answers several at once.
class Walk {
public:
  Walk(dev_t device, std::timespec stamp) : device_(device), stamp_(stamp) {}

  // The entries under `top`, and whether every one was settled and read.
  std::pair<std::vector<EntryState>, bool> run(int top) {
    const int copy = ::dup(top);
    if (copy < 0) return {{}, false};
    pending_.push_back({std::make_shared<fd::UniqueFd>(copy), ""});
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::vector<EntryState>> found(threads);
    // A small checkout is walked on this thread alone: starting threads
    // would cost more than they save.
    while (!pending_.empty() && found[0].size() < kWalkedAlone) {
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      list(next, found[0]);
    }
    if (!pending_.empty()) {
      std::vector<std::thread> workers;
      try {
        for (unsigned i = 1; i < threads; ++i)
          workers.emplace_back([this, &found, i] { work(found[i]); });
      } catch (const std::system_error&) {
        // Fewer threads do the same work.
      }
      work(found[0]);
      for (std::thread& worker : workers)
        worker.join();
    }
    std::vector<EntryState> entries;
    for (std::vector<EntryState>& part : found)
      std::move(part.begin(), part.end(), std::back_inserter(entries));
    std::sort(entries.begin(), entries.end(),
              [](const EntryState& a, const EntryState& b) { return a.path < b.path; });
    return {std::move(entries), settled_.load()};
  }

private:
  void work(std::vector<EntryState>& out) {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
        if (pending_.empty()) return;
        next = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
      }
      list(next, out);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      ready_.notify_all();
    }
  }

  void list(const Pending& dir, std::vector<EntryState>& out) {
    const int fd = ::dup(dir.dir->get());
    if (fd < 0) {
      settled_ = false;
      return;
    }
    DIR* raw = ::fdopendir(fd);
    if (raw == nullptr) {
      ::close(fd);
      settled_ = false;
      return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
    ::rewinddir(raw);
    while (const dirent* entry = ::readdir(raw)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir.prefix + std::string(name);
      if (rewritten_by_ovrin(path)) continue;
      // A repository nested in the checkout is recorded as its HEAD, which
      // a `gitdir:` file or a `commondir` may keep outside the checkout,
      // where no walk sees it change.
      if (name == ".git" && !dir.prefix.empty()) settled_ = false;
      struct stat st {};
      if (::fstatat(::dirfd(raw), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone between the listing and the look: the walk saw it change.
        settled_ = false;
        continue;
      }
      EntryState state{path, st.st_mode, st.st_ino, st.st_dev, st.st_size, st.st_uid, st.st_gid};
      const bool same_device = st.st_dev == device_;
      if (S_ISDIR(st.st_mode)) {
        state.settled = same_device;
        if (same_device) enter(::dirfd(raw), entry->d_name, path);
      } else {
        state.modified = st.st_mtim;
        state.changed = st.st_ctim;
        state.settled = same_device && time_before(st.st_ctim, stamp_);
      }
      if (!state.settled) settled_ = false;
      out.push_back(std::move(state));
    }
  }

  void enter(int parent, const char* name, const std::string& path) {
    const int child = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      settled_ = false;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({std::make_shared<fd::UniqueFd>(child), path + "/"});
    }
    ready_.notify_one();
  }

  const dev_t device_;
  const std::timespec stamp_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Pending> pending_;
  unsigned busy_ = 0;
  std::atomic<bool> settled_ = true;
};

} // namespace

bool EntryState::operator==(const EntryState& other) const {
  return path == other.path && mode == other.mode && inode == other.inode &&
         device == other.device && size == other.size && owner == other.owner &&
         group == other.group && time_equal(modified, other.modified) &&
         time_equal(changed, other.changed) && settled == other.settled;
}

std::optional<CheckoutWalk> walk_checkout(const fs::path& top) {
  const fd::UniqueFd top_dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top_dir.get() < 0) return std::nullopt;
  const fd::UniqueFd git_dir(
      ::openat(top_dir.get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (git_dir.get() < 0) return std::nullopt;
  struct stat top_st {};
  if (::fstat(top_dir.get(), &top_st) != 0) return std::nullopt;
  const std::optional<struct stat> stamp = stamp_on(git_dir.get());
  if (!stamp || stamp->st_dev != top_st.st_dev) return std::nullopt;
  Walk walk(top_st.st_dev, stamp->st_ctim);
  auto [entries, settled] = walk.run(top_dir.get());
  return CheckoutWalk{stamp->st_ctim, settled, std::move(entries)};
}

bool unchanged_since(const CheckoutWalk& earlier, const CheckoutWalk& later) {
  return earlier.settled && later.settled && !time_before(later.stamp, earlier.stamp) &&
         earlier.entries == later.entries;
}

const EntryState* find_entry(const CheckoutWalk& walk, std::string_view path) {
  const auto at = std::lower_bound(
      walk.entries.begin(), walk.entries.end(), path,
      [](const EntryState& entry, std::string_view wanted) { return entry.path < wanted; });
  if (at == walk.entries.end() || at->path != path) return nullptr;
  return &*at;
}

} // namespace ovrin::git
