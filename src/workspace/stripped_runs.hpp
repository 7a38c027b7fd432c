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
// The book lives in `runs/.stripped`, a name no run id can take: a heading,
// then a line a run, in ascending order of the ids. It is only ever a
// shortcut: a missing, unreadable or garbled book (lines out of order among
// the ways to garble it) makes every
// directory be listed, as if none had been seen before, and every line in a
// book is a statement that stays true, so books written by passes running
// at once can replace each other in any order.

#include <chrono>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace ovrin::workspace {

// The book's name in the runs directory.
inline constexpr std::string_view stripped_runs_book = ".stripped";

// How much older than the pass a directory's change time must be for the
// directory to be noted.
inline constexpr std::chrono::seconds settle_margin{2};

// The book as one pass over the runs goes through it: the last pass's book
// read and this pass's written side by side, both in the order of the run
// ids, a line at a time. A pass over any number of runs holds a line or two
// of each, never the whole book: the book has a line for every run there
// ever was.
//
// The lines are kept in the order of the ids, so the pass asks about the
// runs in that order: `unchanged` and `note` for a name below one already
// asked about answer false. The new book replaces the old one only when
// `finish` finds their lines differ; until the first difference nothing is
// written at all.
class StrippedRunsPass {
public:
  // The book in the runs directory open at `runs_fd`, which must stay open
  // for the pass; read as empty when it is missing or does not read as a
  // whole book. The pass starts now, by the kernel's clock, which stamps
  // change times (never the program's notion of now, which tests may set).
  explicit StrippedRunsPass(int runs_fd);
  StrippedRunsPass(const StrippedRunsPass&) = delete;
  StrippedRunsPass& operator=(const StrippedRunsPass&) = delete;
  ~StrippedRunsPass();

  // Whether the run directory `dir_name`, whose status is now `now`, is the
  // one noted under that name and has not changed since.
  bool unchanged(std::string_view dir_name, const struct stat& now);

  // Notes `dir_name` for the new book, seen with status `seen` (taken before
  // it was listed) holding only its permanent files, when `seen` is older
  // than the start of the pass by `settle_margin`. Whether it was noted.
  bool note(std::string_view dir_name, const struct stat& seen);

  // Writes the new book over the old one when their lines differ. A book
  // that cannot be written is left as it was: the next pass lists more,
  // nothing else. Without `finish` the old book stays as it is.
  void finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace ovrin::workspace
