#include "base/lock_file.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process_identity.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ovrin {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long max_pid = 2147483647;

std::string_view first_line(std::string_view text, std::string_view& rest) {
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) {
    rest = {};
    return text;
  }
  rest = text.substr(newline + 1);
  return text.substr(0, newline);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_read_only(const fs::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (raw < 0 && errno == EINTR);
  return raw;
}

int lock_exclusively(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Writes our owner text to a temporary sibling of `path` made for this
// attempt. A leftover of that name can only come from an earlier process
// with our pid, which is gone, so it is replaced.
fs::path write_candidate(const fs::path& path, std::string_view contents) {
  const fs::path tmp = files::temporary_sibling(path);
  try {
    files::create_exclusive(tmp, contents);
  } catch (const Error& e) {
    if (e.os_code() != EEXIST) throw;
    ::unlink(tmp.c_str());
    files::create_exclusive(tmp, contents);
  }
  return tmp;
}

// Removes the temporary sibling whatever happens to the attempt.
class Candidate {
public:
  Candidate(const fs::path& path, std::string_view contents)
      : path_(write_candidate(path, contents)) {}
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
  ~Candidate() { ::unlink(path_.c_str()); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// A recorded start time: the fields of `process::start_time`'s form ("Sat
// Dec 12 09:05:01 2026") read as if they were UTC, in seconds since the
// epoch, and the zone they were written in when the text names it ("UTC",
// or an offset such as "+0530"), in seconds east of UTC.
struct RecordedStart {
  long long fields_as_utc = 0;
  std::optional<long long> zone_offset;
};

std::optional<long long> zone_offset_of(std::string_view zone) {
  if (zone == "UTC") return 0;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  int hours = 0, minutes = 0;
  const auto h = std::from_chars(zone.data() + 1, zone.data() + 3, hours);
  const auto m = std::from_chars(zone.data() + 3, zone.data() + 5, minutes);
  if (h.ec != std::errc() || h.ptr != zone.data() + 3 || m.ec != std::errc() ||
      m.ptr != zone.data() + 5 || minutes > 59)
    return std::nullopt;
  const long long offset = hours * 3600LL + minutes * 60LL;
  return zone[0] == '-' ? -offset : offset;
}

std::optional<RecordedStart> parse_recorded_start(std::string_view text) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> words;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if ((words.size() != 5 && words.size() != 6) || words[3].size() != 8 || words[3][2] != ':' ||
      words[3][5] != ':')
    return std::nullopt;
  RecordedStart start;
  if (words.size() == 6) {
    start.zone_offset = zone_offset_of(words[5]);
    if (!start.zone_offset) return std::nullopt;
  }
  const auto number = [](std::string_view digits) -> std::optional<int> {
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  std::tm fields{};
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (words[1] == months[i]) month = i;
  const auto day = number(words[2]), hour = number(words[3].substr(0, 2)),
             minute = number(words[3].substr(3, 2)), second = number(words[3].substr(6, 2)),
             year = number(words[4]);
  if (month < 0 || !day || !hour || !minute || !second || !year) return std::nullopt;
  fields.tm_year = *year - 1900;
  fields.tm_mon = month;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  start.fields_as_utc = static_cast<long long>(::timegm(&fields));
  return start;
}

// Whether a recorded start time is the start of the live process `pid`.
// A text that names its zone (as every one written now does) is one instant:
// it must be the start to within a second, the most the boot time /proc
// derives starts from drifts as the clock is adjusted. A text without a
// zone was written by an earlier version, in UTC or in its writer's local
// time, and cannot say which: fields that differ from the start by a whole
// number of quarter hours, no more than any zone's offset, are taken for
// the same process. Only such old records keep that leeway.
// How a recorded start names process `pid`'s start.
enum class StartMatch {
  unseen,      // /proc does not show the process's start
  differs,     // another process
  exact,       // to the second, the zone named
  zone_leeway, // a zone-less start, some whole quarter hours off at most
};

StartMatch match_start(long long pid, const std::string& recorded) {
  const std::optional<std::string> now = process::start_time(pid);
  if (!now) return StartMatch::unseen;
  const std::optional<RecordedStart> written = parse_recorded_start(recorded);
  const bool zoned = written && written->zone_offset;
  if (*now == recorded) return zoned ? StartMatch::exact : StartMatch::zone_leeway;
  const std::optional<long long> seconds = process::start_seconds(pid);
  if (!seconds || !written) return StartMatch::differs;
  if (zoned) {
    const long long off = written->fields_as_utc - *written->zone_offset - *seconds;
    return off >= -1 && off <= 1 ? StartMatch::exact : StartMatch::differs;
  }
  const long long offset = written->fields_as_utc - *seconds;
  constexpr long long quarter_hour = 15 * 60, widest_offset = 14 * 60 * 60;
  return offset % quarter_hour == 0 && offset >= -widest_offset && offset <= widest_offset
             ? StartMatch::zone_leeway
             : StartMatch::differs;
}

} // namespace

LockOwner parse_lock_owner(std::string_view text) {
  LockOwner owner;
  std::string_view rest;
  std::string_view pid_text = text::trim(first_line(text, rest));
  // One leading '+' is how some tools write a positive number: "+1234" is
  // pid 1234. Otherwise only plain digits count: "-1", "++5", "12abc" and
  // overflowing numbers are not a pid, and neither is anything past the
  // largest one.
  if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
  long long pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  const bool digits_only = !pid_text.empty() && pid_text.front() >= '0' && pid_text.front() <= '9';
  if (ec == std::errc() && end == pid_text.data() + pid_text.size() && digits_only && pid >= 1 &&
      pid <= max_pid)
    owner.pid = pid;
  std::string_view ignored;
  const std::string_view started = text::trim(first_line(rest, ignored));
  if (!started.empty()) owner.started = std::string(started);
  return owner;
}

std::string render_lock_owner(const LockOwner& owner) {
  if (!owner.started) return fmt::format("{}\n", owner.pid);
  return fmt::format("{}\n{}\n", owner.pid, *owner.started);
}

LockOwner this_lock_owner() {
  const long long self = ::getpid();
  return LockOwner{self, process::start_time(self)};
}

bool lock_owner_alive(const LockOwner& owner) {
  if (owner.pid < 1 || owner.pid > max_pid) return false;
  if (!process::process_alive(owner.pid)) return false;
  if (!owner.started) return true;
  // A process /proc does not show us is judged by liveness alone: taking
  // over the lock of a live owner is the one mistake this must not make.
  return match_start(owner.pid, *owner.started) != StartMatch::differs;
}

bool lock_owner_identified(const LockOwner& owner) {
  if (!process::process_alive(owner.pid)) return false;
  if (!owner.started) return process::runs_this_program(owner.pid);
  switch (match_start(owner.pid, *owner.started)) {
  case StartMatch::exact:
    return true;
  case StartMatch::zone_leeway:
    // A start without its zone matches any process that started a whole
    // number of quarter hours off: on its own it is too weak to signal by,
    // so the process must also run this program.
    return process::runs_this_program(owner.pid);
  case StartMatch::unseen:
  case StartMatch::differs:
    return false;
  }
  return false;
}

std::optional<LockFile> LockFile::try_acquire(const fs::path& path, LockOwner* holder,
                                              std::string_view doing) {
  return with_context([&] { return fmt::format("{} {}", doing, files::path_text(path)); },
                      [&]() -> std::optional<LockFile> {
                        if (path.has_parent_path()) files::make_directories(path.parent_path());
                        const Candidate candidate(path, render_lock_owner(this_lock_owner()));
                        // Opened before it is linked: the descriptor pins the inode the lock
                        // will have (see fd_).
                        fd::UniqueFd pinned(open_read_only(candidate.path()));
                        struct stat ours {};
                        if (pinned.get() < 0 || ::fstat(pinned.get(), &ours) != 0)
                          throw os_error(errno);
                        const auto taken = [&] {
                          return LockFile(path, pinned.release(), ours.st_dev, ours.st_ino);
                        };
                        // Each round either ends, or found the name changing under it: a lock
                        // removed or replaced by another process since we looked. That cannot
                        // go on for long, but a bound keeps a broken file system from
                        // spinning us forever.
                        for (int round = 0; round < 10000; ++round) {
                          if (::link(candidate.path().c_str(), path.c_str()) == 0) return taken();
                          if (errno != EEXIST) throw os_error(errno);

                          fd::UniqueFd existing(open_read_only(path));
                          if (existing.get() < 0) {
                            if (errno == ENOENT) continue; // released meanwhile: link again
                            throw os_error(errno);
                          }
                          if (const int err = lock_exclusively(existing.get())) throw os_error(err);
                          // Under the flock, the file at the name is stable only if it is
                          // still the one we locked; otherwise start over.
                          struct stat locked {
                          }, named{};
                          if (::fstat(existing.get(), &locked) != 0) throw os_error(errno);
                          if (::stat(path.c_str(), &named) != 0) {
                            if (errno == ENOENT) continue;
                            throw os_error(errno);
                          }
                          if (!same_file(locked, named)) continue;
                          if (S_ISDIR(locked.st_mode)) throw os_error(EISDIR);

                          const LockOwner owner = parse_lock_owner(files::read_all(existing.get()));
                          if (lock_owner_alive(owner)) {
                            if (holder) *holder = owner;
                            return std::nullopt;
                          }
                          // Stale: swap in our own while still holding the flock on the old
                          // file, so a racer waiting on it sees the name changed.
                          if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
                          if (::link(candidate.path().c_str(), path.c_str()) == 0) return taken();
                          if (errno != EEXIST) throw os_error(errno);
                          // A creator that found the name free got in between: look again.
                        }
                        throw Error("the lock file keeps changing", EAGAIN);
                      });
}

LockFile LockFile::acquire(const fs::path& path, Clock::duration patience, std::stop_token stop) {
  const Clock::time_point deadline = Clock::now() + patience;
  std::mutex mutex;
  std::condition_variable_any never;
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    LockOwner holder;
    if (std::optional<LockFile> lock = try_acquire(path, &holder)) return std::move(*lock);
    if (stop.stop_requested())
      throw Error(ErrorKind::cancelled,
                  fmt::format("stopped waiting for the lock {}", files::path_text(path)));
    const Clock::time_point now = Clock::now();
    if (now >= deadline)
      throw Error(ErrorKind::timeout,
                  fmt::format("{} is held by pid {}", files::path_text(path), holder.pid));
    // A nap that a stop request cuts short.
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, std::min<Clock::duration>(nap, deadline - now),
                   [] { return false; });
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_),
      ino_(other.ino_) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

LockFile::~LockFile() {
  release();
}

bool LockFile::release() noexcept {
  if (fd_ < 0) return false;
  const fd::UniqueFd pinned(std::exchange(fd_, -1));
  // The same flock a taker holds while it swaps a stale lock, so the file is
  // never removed in the middle of a takeover.
  const fd::UniqueFd named(open_read_only(path_));
  if (named.get() < 0 || lock_exclusively(named.get()) != 0) return false;
  struct stat locked {
  }, now{};
  if (::fstat(named.get(), &locked) != 0 || ::stat(path_.c_str(), &now) != 0) return false;
  if (!same_file(locked, now) || locked.st_dev != dev_ || locked.st_ino != ino_) return false;
  return ::unlink(path_.c_str()) == 0;
}

} // namespace ovrin
