#include "workspace/run_cleanup.hpp"

#include "base/fd.hpp"
#include "workspace/run_record.hpp"
#include "workspace/stale_runs.hpp"
#include "workspace/stripped_runs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ovrin::workspace {

namespace {

constexpr std::array<std::string_view, 3> kept_files = {"run.json", "log.txt", "transcript.jsonl"};

int open_directory_at(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names in the directory open at `fd` (which this takes over), without
// "." and "..". Read whole before anything is removed, so removing does not
// disturb the reading.
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes `name` from the directory open at `dir_fd`: a directory with
// everything below it, anything else (a symbolic link included, whatever it
// points at, and an entry whose type cannot be read) as a file. Everything
// is reached through descriptors opened without following links, so a link,
// or a directory swapped for one meanwhile, can never lead outside. Returns
// whether anything at all was removed.
bool remove_entry_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return ::unlinkat(dir_fd, name, 0) == 0;
  bool removed = false;
  if (fd::UniqueFd sub(open_directory_at(dir_fd, name)); sub.get() >= 0) {
    // Build tools leave read-only directories behind (module caches, say);
    // their entries can only go once the directory may be written.
    struct stat own {};
    if (::fstat(sub.get(), &own) == 0 && (own.st_mode & S_IRWXU) != S_IRWXU)
      ::fchmod(sub.get(), (own.st_mode & 07777) | S_IRWXU);
    const int dup = ::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      for (const std::string& child : entry_names(dup))
        removed = remove_entry_at(sub.get(), child.c_str()) || removed;
    }
  }
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || removed;
}

// Strips the run directory `name` of the runs directory open at `runs_fd`:
// whether anything was removed.
bool strip_run_dir(int runs_fd, const char* name) {
  const fd::UniqueFd run(open_directory_at(runs_fd, name));
  if (run.get() < 0) return false; // gone, unreadable, or a link: left alone
  const int listing = ::fcntl(run.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  bool removed = false;
  for (const std::string& entry : entry_names(listing)) {
    if (is_permanent_run_file(entry)) continue;
    removed = remove_entry_at(run.get(), entry.c_str()) || removed;
  }
  return removed;
}

// Whether the run directory `name` in the runs directory open at `runs_fd`
// holds nothing but the permanent files: its status taken before it was
// listed, when it does.
std::optional<struct stat> bare_status(int runs_fd, const char* name) {
  const fd::UniqueFd run(open_directory_at(runs_fd, name));
  struct stat seen {};
  if (run.get() < 0 || ::fstat(run.get(), &seen) != 0) return std::nullopt;
  const int listing = ::fcntl(run.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::nullopt;
  for (const std::string& entry : entry_names(listing))
    if (!is_permanent_run_file(entry)) return std::nullopt;
  return seen;
}

// What the clean-up needs of one run; only this is kept of a record, and
// only while it is among the newest `keep` or being looked at.
struct Candidate {
  std::string dir_name;
  bool may_strip;   // finished, and its directory's own record
  bool own_running; // says "running", and its directory's own record
  std::optional<std::uint32_t> pid;
  std::optional<std::string> pid_started;
  std::string repo;
  bool pushed;
  std::string created_at;
  std::size_t found = 0; // its place in the directory's order
  // What the look at its directory found, as the walk came by it.
  bool driver_at_work = false; // its driver is another live process
  bool known_stripped = false; // the book vouches it holds only the permanent files
  struct stat seen {};         // its status then, when the book vouched
};

const RecordFields& candidate_fields() {
  static const RecordFields fields = [] {
    RecordFields f{"repo", "pushed", "created_at"};
    f.add(sweep_fields());
    return f;
  }();
  return fields;
}

Candidate candidate_of(RunEntry&& entry, std::size_t found) {
  RunRecord& record = entry.record;
  const bool running = record.status == RunStatus::running;
  const bool own = entry.id_matches();
  Candidate run{std::move(entry.dir_name),
                !running && own,
                running && own,
                record.pid,
                std::move(record.pid_started),
                std::move(record.repo),
                record.pushed,
                std::move(record.created_at)};
  run.found = found;
  return run;
}

// Whether `a` comes before `b` in the listing's order: newest first, ties
// in the directory's order.
bool listed_before(const Candidate& a, const Candidate& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.found < b.found;
}

// The newest `keep` runs seen so far, and nothing more: a run pushed out by a
// newer one is one the clean-up may strip, handed back at once, so a pass
// over any number of records holds `keep` of them.
class NewestRuns {
public:
  explicit NewestRuns(std::size_t keep) : keep_(keep) {}

  // `run` when it cannot be among the newest `keep`, or the run it pushed
  // out, or nothing.
  std::optional<Candidate> add(Candidate run) {
    if (keep_ == 0) return run;
    if (heap_.size() < keep_) {
      heap_.push_back(std::move(run));
      std::push_heap(heap_.begin(), heap_.end(), listed_before);
      return std::nullopt;
    }
    // The heap's front is the last of the newest in the listing's order.
    if (!listed_before(run, heap_.front())) return run;
    std::pop_heap(heap_.begin(), heap_.end(), listed_before);
    Candidate older = std::move(heap_.back());
    heap_.back() = std::move(run);
    std::push_heap(heap_.begin(), heap_.end(), listed_before);
    return older;
  }

private:
  std::size_t keep_;
  std::vector<Candidate> heap_;
};

bool same_directory(const struct stat& a, const struct stat& b) {
  return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether a run's driver is still at work, remembered for the last few
// drivers asked about in a pass: the runs one daemon drove all name it, and
// a pass reads thousands of them in a row. Only a few are kept, so a home of
// runs that each had a driver of its own costs no more than before.
class DriverLiveness {
public:
  bool alive(std::uint32_t pid, const std::optional<std::string>& started) {
    for (const Known& known : known_)
      if (known.pid == pid && known.started == started) return known.alive;
    Known asked{pid, started, same_process(pid, started)};
    if (known_.size() < kKept) {
      known_.push_back(std::move(asked));
      return known_.back().alive;
    }
    Known& replaced = known_[next_++ % kKept];
    replaced = std::move(asked);
    return replaced.alive;
  }

private:
  static constexpr std::size_t kKept = 4;
  struct Known {
    std::uint32_t pid;
    std::optional<std::string> started;
    bool alive;
  };
  std::vector<Known> known_;
  std::size_t next_ = 0;
};

// The clean-up of the runs: each run is looked at as the walk comes by it,
// in the order of the ids, which is the order of the book (so the book is
// read and written a line at a time beside the walk, never held whole);
// each run that falls out of the newest is then stripped, or kept, as it
// comes. The book is written only when some run was handed over, so a pass
// with nothing to strip leaves it as it was.
class Stripper {
public:
  Stripper(const std::filesystem::path& runs_dir, const KeepJudge& judge)
      : runs_dir_(runs_dir), judge_(judge) {
    // The runs directory may itself be a link (a home moved to another
    // disk); only the run directories in it are never followed.
    runs_ = fd::UniqueFd(::open(runs_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (runs_.get() >= 0) book_.emplace(runs_.get());
  }

  // Looks at `run`'s directory as the walk comes by it, and notes it in the
  // book when it holds only the permanent files.
  void look(Candidate& run) {
    if (!book_ || !run.may_strip) return;
    if (run.pid && *run.pid != self_ && drivers_.alive(*run.pid, run.pid_started)) {
      run.driver_at_work = true;
      return;
    }
    struct stat now {};
    if (::fstatat(runs_.get(), run.dir_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (book_->unchanged(run.dir_name, now)) {
      run.known_stripped = true;
      run.seen = now;
      book_->note(run.dir_name, now);
      return;
    }
    if (!S_ISDIR(now.st_mode)) return;
    if (const std::optional<struct stat> bare = bare_status(runs_.get(), run.dir_name.c_str()))
      book_->note(run.dir_name, *bare);
  }

  // Strips `run`, or keeps it; `held` when it was among the newest for a
  // while, so its directory may have changed since the look.
  void consider(const Candidate& run, bool held) {
    started_ = true;
    if (!book_ || !run.may_strip || run.driver_at_work) return;
    bool unchanged = run.known_stripped;
    if (unchanged && held) {
      struct stat now {};
      unchanged = ::fstatat(runs_.get(), run.dir_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                  same_directory(run.seen, now);
    }
    const std::filesystem::path dir = runs_dir_ / run.dir_name;
    if (std::optional<std::string> reason =
            judge_(StripCandidate{run.dir_name, dir, run.repo, run.pushed, unchanged})) {
      kept_.push_back({KeptRun{run.dir_name, std::move(*reason)}, run.created_at, run.found});
      return;
    }
    if (unchanged) return;
    if (strip_run_dir(runs_.get(), run.dir_name.c_str())) ++result_.stripped;
  }

  // What the pass did, the runs kept whole newest first.
  StripResult finish() {
    if (book_ && started_) book_->finish();
    std::sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
      return a.created_at != b.created_at ? a.created_at > b.created_at : a.found < b.found;
    });
    for (Kept& kept : kept_)
      result_.kept.push_back(std::move(kept.run));
    return std::move(result_);
  }

private:
  struct Kept {
    KeptRun run;
    std::string created_at;
    std::size_t found;
  };
  const std::filesystem::path& runs_dir_;
  const KeepJudge& judge_;
  const std::uint32_t self_ = static_cast<std::uint32_t>(::getpid());
  bool started_ = false;
  fd::UniqueFd runs_;
  std::optional<StrippedRunsPass> book_;
  DriverLiveness drivers_;
  std::vector<Kept> kept_;
  StripResult result_;
};

// Finishes `run` when it says "running" in its own directory and its driver
// is gone: whether it did.
bool reap_if_abandoned(const std::filesystem::path& runs_dir, Candidate& run,
                       const CountAbandonedCommits& count) {
  if (!run.own_running) return false;
  RunEntry seen{run.dir_name, {}};
  seen.record.id = run.dir_name;
  seen.record.status = RunStatus::running;
  seen.record.pid = run.pid;
  seen.record.pid_started = run.pid_started;
  if (!finish_if_abandoned(runs_dir, seen, count)) return false;
  run.may_strip = true; // finished now, as a reading after the sweep would find
  return true;
}

} // namespace

bool is_permanent_run_file(std::string_view name) {
  return std::find(kept_files.begin(), kept_files.end(), name) != kept_files.end();
}

TidyResult tidy_runs(const std::filesystem::path& runs_dir, std::size_t keep,
                     const KeepJudge& judge, const CountAbandonedCommits& count) {
  // One pass over the records, each forgotten once judged: a tick costs the
  // same memory at a hundred runs as at a hundred thousand.
  TidyResult result;
  std::vector<Candidate> reaped; // where the runs it finished stand in the listing
  NewestRuns newest(keep);
  Stripper stripper(runs_dir, judge);
  // Every tick reads every record there is: on a few threads, in the order
  // of the ids, the book's.
  for_each_run_entry_by_id(runs_dir, candidate_fields(), [&](RunEntry&& entry, std::size_t found) {
    Candidate run = candidate_of(std::move(entry), found);
    if (reap_if_abandoned(runs_dir, run, count)) reaped.push_back(run);
    stripper.look(run);
    if (std::optional<Candidate> older = newest.add(std::move(run)))
      stripper.consider(*older, older->found != found);
  });
  // Newest first, as the listing orders them.
  std::sort(reaped.begin(), reaped.end(), listed_before);
  for (Candidate& run : reaped)
    result.reaped.push_back(std::move(run.dir_name));
  result.strip = stripper.finish();
  return result;
}

} // namespace ovrin::workspace
