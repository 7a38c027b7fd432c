#include "git/checkout_walk.hpp"

#include "base/fd.hpp"
#include "base/load.hpp"
#include "base/signals.hpp"
#include "git/page_writeback.hpp"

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

// Two readings equal in all but their paths.
bool same_but_path(const EntryState& a, const EntryState& b) {
  return a.mode == b.mode && a.inode == b.inode && a.device == b.device && a.size == b.size &&
         a.owner == b.owner && a.group == b.group && time_equal(a.modified, b.modified) &&
         time_equal(a.changed, b.changed) && a.settled == b.settled;
}

// Entries a walk lists on its own thread before it shares the rest out.
constexpr std::size_t kWalkedAlone = 2048;
// The most threads a walk lists directories on.
constexpr std::size_t kMostWalkers = 8;

// A directory still to list: its open descriptor and its path with a
// trailing '/' ("" for the top).
struct Pending {
  std::shared_ptr<fd::UniqueFd> dir;
  std::string prefix;
};

// What one thread of a walk found: the entries it read, or, held against an
// earlier walk, only how many it read.
struct Found {
  std::vector<EntryState> entries;
  std::size_t count = 0;
};

// Lists directories on a few threads: a look at a large checkout is one
// lstat per file, and the file system answers several at once. Given an
// earlier walk's entries, each entry read is held against its own there and
// nothing is kept: a look that finds everything as it was then allocates
// nothing per entry, and stops at the first difference.
class Walk {
public:
  Walk(dev_t device, std::timespec stamp, const std::vector<EntryState>* earlier = nullptr)
      : device_(device), stamp_(stamp), earlier_(earlier) {}

  // The entries under `top` (none when held against an earlier walk), and
  // whether every one was settled, read and, when held against an earlier
  // walk, found there as it is now.
  std::pair<std::vector<EntryState>, bool> run(int top) {
    const int copy = ::dup(top);
    if (copy < 0) return {{}, false};
    pending_.push_back({std::make_shared<fd::UniqueFd>(copy), ""});
    // One thread for each processor this process may run on: on a machine
    // shared out by affinity, threads beyond its own only take turns.
    const auto threads = static_cast<unsigned>(load::worker_threads(kMostWalkers));
    std::vector<Found> found(threads);
    // A small checkout is walked on this thread alone: starting threads
    // would cost more than they save.
    while (!pending_.empty() && found[0].count < kWalkedAlone && !answered()) {
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      list(next, found[0]);
    }
    if (!pending_.empty() && !answered()) {
      std::vector<std::thread> workers;
      try {
        // Every thread must inherit the blocked signals (base/signals.hpp).
        if (threads > 1) signals::start_signal_thread();
        for (unsigned i = 1; i < threads; ++i)
          workers.emplace_back([this, &found, i] { work(found[i]); });
      } catch (const std::system_error&) {
        // Fewer threads do the same work.
      }
      work(found[0]);
      for (std::thread& worker : workers)
        worker.join();
    }
    if (earlier_ != nullptr) return {{}, settled_.load() && read_as_many_as_earlier(found)};
    return {gathered(found), settled_.load()};
  }

  // Every directory was read and every entry listed looked at.
  bool complete() const { return complete_.load(); }

private:
  // Something the walk should have read it could not: it is neither settled
  // nor whole.
  void left_out() {
    settled_ = false;
    complete_ = false;
  }

  // Held against an earlier walk, one difference is the whole answer.
  bool answered() const { return earlier_ != nullptr && !settled_; }

  void work(Found& out) {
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
      // Once answered, the rest of the queue is only emptied.
      if (!answered()) list(next, out);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      ready_.notify_all();
    }
  }

  void list(const Pending& dir, Found& out) {
    const int fd = ::dup(dir.dir->get());
    if (fd < 0) {
      left_out();
      return;
    }
    DIR* raw = ::fdopendir(fd);
    if (raw == nullptr) {
      ::close(fd);
      left_out();
      return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
    ::rewinddir(raw);
    std::string path;
    while (const dirent* entry = ::readdir(raw)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      path.assign(dir.prefix).append(name);
      if (rewritten_by_ovrin(path)) continue;
      // A repository nested in the checkout is recorded as its HEAD, which
      // a `gitdir:` file or a `commondir` may keep outside the checkout,
      // where no walk sees it change.
      if (name == ".git" && !dir.prefix.empty()) settled_ = false;
      struct stat st {};
      if (::fstatat(::dirfd(raw), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone between the listing and the look: the walk saw it change.
        left_out();
        continue;
      }
      EntryState state = state_of(st);
      if (!state.settled) settled_ = false;
      // The status reads a rules file through a link, from wherever it
      // leads: no walk sees that file change, and no look writes its pages
      // back.
      if (is_rules_file(name) && !S_ISREG(st.st_mode)) settled_ = false;
      if (S_ISDIR(st.st_mode)) {
        // A directory on another file system is listed but not entered.
        if (state.settled)
          enter(::dirfd(raw), entry->d_name, path);
        else
          complete_ = false;
      }
      ++out.count;
      if (earlier_ != nullptr) {
        if (!as_earlier(path, state)) settled_ = false;
        if (answered()) return;
        continue;
      }
      state.path = path;
      out.entries.push_back(std::move(state));
    }
  }

  // An entry as lstat shows it, its path left to the caller.
  EntryState state_of(const struct stat& st) const {
    EntryState state;
    state.mode = st.st_mode;
    state.inode = st.st_ino;
    state.device = st.st_dev;
    state.size = st.st_size;
    state.owner = st.st_uid;
    state.group = st.st_gid;
    const bool same_device = st.st_dev == device_;
    if (S_ISDIR(st.st_mode)) {
      state.settled = same_device;
    } else {
      state.modified = st.st_mtim;
      state.changed = st.st_ctim;
      state.settled = same_device && time_before(st.st_ctim, stamp_);
    }
    return state;
  }

  // Whether the earlier walk holds `path` exactly as `state` shows it now.
  bool as_earlier(std::string_view path, const EntryState& state) const {
    const auto at = std::lower_bound(
        earlier_->begin(), earlier_->end(), path,
        [](const EntryState& entry, std::string_view wanted) { return entry.path < wanted; });
    return at != earlier_->end() && at->path == path && same_but_path(*at, state);
  }

  // Every entry held against the earlier walk was found there, each under
  // a path of its own: with as many read as it lists, it lists no other.
  bool read_as_many_as_earlier(const std::vector<Found>& found) const {
    std::size_t read = 0;
    for (const Found& part : found)
      read += part.count;
    return read == earlier_->size();
  }

  static std::vector<EntryState> gathered(std::vector<Found>& found) {
    std::size_t total = 0;
    for (const Found& part : found)
      total += part.entries.size();
    std::vector<EntryState> entries;
    entries.reserve(total);
    for (Found& part : found)
      std::move(part.entries.begin(), part.entries.end(), std::back_inserter(entries));
    std::sort(entries.begin(), entries.end(),
              [](const EntryState& a, const EntryState& b) { return a.path < b.path; });
    return entries;
  }

  void enter(int parent, const char* name, const std::string& path) {
    const int child = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      left_out();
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
  const std::vector<EntryState>* const earlier_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Pending> pending_;
  unsigned busy_ = 0;
  std::atomic<bool> settled_ = true;
  std::atomic<bool> complete_ = true;
};

// The checkout's top, opened, on the device its walk keeps to, and the stamp
// the walk's entries are settled against.
struct WalkStart {
  fd::UniqueFd top;
  dev_t device = 0;
  std::timespec stamp{};
};

// The top open at `top` again, for reading its entries from the start.
std::optional<WalkStart> start_walk(int top) {
  fd::UniqueFd top_dir(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top_dir.get() < 0) return std::nullopt;
  const fd::UniqueFd git_dir(
      ::openat(top_dir.get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (git_dir.get() < 0) return std::nullopt;
  struct stat top_st {};
  if (::fstat(top_dir.get(), &top_st) != 0) return std::nullopt;
  const std::optional<struct stat> stamp = stamp_on(git_dir.get());
  if (!stamp || stamp->st_dev != top_st.st_dev) return std::nullopt;
  return WalkStart{std::move(top_dir), top_st.st_dev, stamp->st_ctim};
}

fd::UniqueFd open_top(const fs::path& top) {
  return fd::UniqueFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

bool is_rules_file(std::string_view name) {
  return name == ".gitignore" || name == ".gitattributes";
}

bool EntryState::operator==(const EntryState& other) const {
  return path == other.path && same_but_path(*this, other);
}

std::optional<CheckoutWalk> walk_checkout(const fs::path& top) {
  const fd::UniqueFd dir = open_top(top);
  if (dir.get() < 0) return std::nullopt;
  return walk_checkout(dir.get());
}

bool renew_if_unchanged(const fs::path& top, CheckoutWalk& walk) {
  const fd::UniqueFd dir = open_top(top);
  return dir.get() >= 0 && renew_if_unchanged(dir.get(), walk);
}

std::optional<CheckoutWalk> walk_checkout(int top) {
  const std::optional<WalkStart> start = start_walk(top);
  if (!start) return std::nullopt;
  Walk walk(start->device, start->stamp);
  auto [entries, settled] = walk.run(start->top.get());
  return CheckoutWalk{start->stamp, settled, walk.complete(),
                      writeback_protects_pages(start->top.get()), std::move(entries)};
}

bool renew_if_unchanged(int top, CheckoutWalk& walk) {
  if (!walk.settled) return false;
  const std::optional<WalkStart> start = start_walk(top);
  if (!start || time_before(start->stamp, walk.stamp)) return false;
  Walk again(start->device, start->stamp, &walk.entries);
  if (!again.run(start->top.get()).second) return false;
  walk.stamp = start->stamp;
  return true;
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
