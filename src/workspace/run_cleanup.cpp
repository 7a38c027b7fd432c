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

// What stripping one run directory found.
struct Stripped {
  bool removed = false;        // something was removed
  bool only_permanent = false; // it was listed and held nothing but the permanent files
  struct stat seen {};         // the directory's status before it was listed
};

// Strips the run directory `name` of the runs directory open at `runs_fd`.
Stripped strip_run_dir(int runs_fd, const char* name) {
  Stripped result;
  const fd::UniqueFd run(open_directory_at(runs_fd, name));
  if (run.get() < 0) return result; // gone, unreadable, or a link: left alone
  // Taken before the listing, so a change made after it shows in the change
  // time, never only in a listing already read.
  if (::fstat(run.get(), &result.seen) != 0) return result;
  const int listing = ::fcntl(run.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return result;
  result.only_permanent = true;
  for (const std::string& entry : entry_names(listing)) {
    if (is_permanent_run_file(entry)) continue;
    result.only_permanent = false;
    result.removed = remove_entry_at(run.get(), entry.c_str()) || result.removed;
  }
  return result;
}

// What the clean-up needs of one run; only this is kept while every record
// is read.
struct Candidate {
  std::string dir_name;
  bool may_strip;   // finished, and its directory's own record
  bool own_running; // says "running", and its directory's own record
  std::optional<std::uint32_t> pid;
  std::optional<std::string> pid_started;
  std::string repo;
  bool pushed;
};

const RecordFields& candidate_fields() {
  static const RecordFields fields = [] {
    RecordFields f{"repo", "pushed"};
    f.add(sweep_fields());
    return f;
  }();
  return fields;
}

// Every run newest first, as `list_run_entries` orders them.
std::vector<Candidate> gather_candidates(const std::filesystem::path& runs_dir) {
  // Every tick reads every record there is: on a few threads.
  return gather_run_entries<Candidate>(
      runs_dir, candidate_fields(),
      [](RunEntry&& entry) {
        RunRecord& record = entry.record;
        const bool running = record.status == RunStatus::running;
        const bool own = entry.id_matches();
        return std::optional<Candidate>(
            Candidate{std::move(entry.dir_name), !running && own, running && own, record.pid,
                      std::move(record.pid_started), std::move(record.repo), record.pushed});
      },
      ReadOn::a_few_threads);
}

// The run directory `name` in the runs directory open at `runs_fd`, when it
// is a directory holding only its permanent files as `book` saw it last.
bool known_stripped(int runs_fd, const std::string& name, const StrippedRuns& book,
                    struct stat& now) {
  return ::fstatat(runs_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         book.unchanged(name, now);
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

StripResult strip_candidates(const std::filesystem::path& runs_dir,
                             const std::vector<Candidate>& candidates, std::size_t keep,
                             const KeepJudge& judge) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  StripResult result;
  if (candidates.size() <= keep) return result;
  // The runs directory may itself be a link (a home moved to another disk);
  // only the run directories in it are never followed.
  const fd::UniqueFd runs(::open(runs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (runs.get() < 0) return result;
  const struct timespec pass_start = StrippedRuns::clock_now();
  const StrippedRuns book = StrippedRuns::read(runs.get());
  StrippedRuns next;
  DriverLiveness drivers;
  for (std::size_t i = keep; i < candidates.size(); ++i) {
    const Candidate& run = candidates[i];
    if (!run.may_strip) continue;
    if (run.pid && *run.pid != self && drivers.alive(*run.pid, run.pid_started)) continue;
    struct stat now {};
    const bool unchanged = known_stripped(runs.get(), run.dir_name, book, now);
    const std::filesystem::path dir = runs_dir / run.dir_name;
    if (std::optional<std::string> reason =
            judge(StripCandidate{run.dir_name, dir, run.repo, run.pushed, unchanged})) {
      result.kept.push_back(KeptRun{run.dir_name, std::move(*reason)});
      continue;
    }
    if (unchanged) {
      next.note(run.dir_name, now, pass_start);
      continue;
    }
    const Stripped stripped = strip_run_dir(runs.get(), run.dir_name.c_str());
    if (stripped.removed) ++result.stripped;
    if (stripped.only_permanent) next.note(run.dir_name, stripped.seen, pass_start);
  }
  next.replace(runs.get(), book);
  return result;
}

} // namespace

bool is_permanent_run_file(std::string_view name) {
  return std::find(kept_files.begin(), kept_files.end(), name) != kept_files.end();
}

TidyResult tidy_runs(const std::filesystem::path& runs_dir, std::size_t keep,
                     const KeepJudge& judge, const CountAbandonedCommits& count) {
  std::vector<Candidate> candidates = gather_candidates(runs_dir);
  TidyResult result;
  for (Candidate& run : candidates) {
    if (!run.own_running) continue;
    RunEntry seen{run.dir_name, {}};
    seen.record.id = run.dir_name;
    seen.record.status = RunStatus::running;
    seen.record.pid = run.pid;
    seen.record.pid_started = run.pid_started;
    if (std::optional<std::string> id = finish_if_abandoned(runs_dir, seen, count)) {
      result.reaped.push_back(std::move(*id));
      run.may_strip = true; // finished now, as a reading after the sweep would find
    }
  }
  result.strip = strip_candidates(runs_dir, candidates, keep, judge);
  return result;
}

} // namespace ovrin::workspace
