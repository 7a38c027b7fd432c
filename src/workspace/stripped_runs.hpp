#pragma once
// What the clean-up remembers between passes: the run directories it saw
// holding nothing but their permanent files, each with the directory's
// device, inode and change time at that sight. The kernel sets a directory's
// change time whenever an entry is added to it, removed from it or renamed
// in it, and nothing in user space can set it back; so a directory that
// still shows the same inode and change time holds the same entries, and a
// pass need not list it again. Most old runs were stripped long ago, and
// listing each of them at every daemon tick cost as much as reading the
// records.
//
// A directory is noted only when its change time is older than the pass by
// `settle_margin`: change times come from a coarse clock (whole seconds on
// some file systems, two on FAT), and a change made within the same tick as
// the listing would otherwise leave them equal.
//
// The book lives in `runs/.stripped`, a name no run id can take. It is only
// ever a shortcut: a missing, unreadable or garbled book makes every
// directory be listed, as if none had been seen before, and every line in a
// book is a statement that stays true, so books written by passes running
// at once can replace each other in any order.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace ovrin::workspace {

// The book's name in the runs directory.
inline constexpr std::string_view stripped_runs_book = ".stripped";

// How much older than the pass a directory's change time must be for the
// directory to be noted.
inline constexpr std::chrono::seconds settle_margin{2};

class StrippedRuns {
public:
  // The book in the runs directory open at `runs_fd`; an empty one when it
  // is missing or does not read as a whole book.
  static StrippedRuns read(int runs_fd);

  // Whether the run directory `dir_name`, whose status is now `now`, is the
  // one noted under that name and has not changed since.
  bool unchanged(std::string_view dir_name, const struct stat& now) const;

  // Notes `dir_name`, seen with status `seen` (taken before it was listed)
  // holding only its permanent files, when `seen` is old enough against
  // `pass_start`, the kernel's clock read before the pass looked at any
  // directory. Whether it was noted.
  bool note(std::string_view dir_name, const struct stat& seen, const struct timespec& pass_start);

  // Writes this book over the one in the runs directory open at `runs_fd`
  // when their lines differ. A book that cannot be written is left as it
  // was: the next pass lists more, nothing else.
  void replace(int runs_fd, const StrippedRuns& on_disk);

  // The kernel's wall clock, which stamps change times: the start of a pass.
  static struct timespec clock_now();

private:
  struct Line {
    std::uint64_t id;
    std::uint64_t dev;
    std::uint64_t ino;
    std::int64_t ctime_sec;
    std::int64_t ctime_nsec;
    auto operator<=>(const Line&) const = default;
  };
  const Line* find(std::uint64_t id) const;

  std::vector<Line> lines_; // sorted by id, one line an id
};

} // namespace ovrin::workspace
