#include "workspace/stripped_runs.hpp"

#include "base/error.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <time.h>

namespace ovrin::workspace {

namespace {

// The first line of every book; a book of another shape is not read.
constexpr std::string_view kHeading = "ovrin stripped runs 1\n";

// A run id's value: sixteen lower-case hexadecimal digits.
std::optional<std::uint64_t> id_value(std::string_view id) {
  if (id.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : id) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Reads the number at `p` followed by `stop`; false when there is none.
template <class T> bool number(const char*& p, const char* end, char stop, T& out) {
  const auto [next, ec] = std::from_chars(p, end, out);
  if (ec != std::errc() || next == end || *next != stop) return false;
  p = next + 1;
  return true;
}

} // namespace

struct timespec StrippedRuns::clock_now() {
  // The kernel's own clock, never the program's notion of now (which tests
  // may set): it is what stamps the change times compared against it.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

StrippedRuns StrippedRuns::read(int runs_fd) {
  StrippedRuns book;
  std::string text;
  try {
    text = files::read_file_at(runs_fd, std::string(stripped_runs_book));
  } catch (const Error&) {
    return book;
  }
  if (!text.starts_with(kHeading)) return book;
  const char* p = text.data() + kHeading.size();
  const char* end = text.data() + text.size();
  while (p != end) {
    if (end - p < 17 || p[16] != ' ') return {};
    const std::optional<std::uint64_t> id = id_value({p, 16});
    if (!id) return {};
    p += 17;
    Line line{*id, 0, 0, 0, 0};
    if (!number(p, end, ' ', line.dev) || !number(p, end, ' ', line.ino) ||
        !number(p, end, '.', line.ctime_sec) || !number(p, end, '\n', line.ctime_nsec))
      return {};
    book.lines_.push_back(line);
  }
  std::sort(book.lines_.begin(), book.lines_.end());
  const auto same_id = [](const Line& a, const Line& b) { return a.id == b.id; };
  if (std::adjacent_find(book.lines_.begin(), book.lines_.end(), same_id) != book.lines_.end())
    return {};
  return book;
}

const StrippedRuns::Line* StrippedRuns::find(std::uint64_t id) const {
  const auto at =
      std::lower_bound(lines_.begin(), lines_.end(), id,
                       [](const Line& line, std::uint64_t key) { return line.id < key; });
  return at != lines_.end() && at->id == id ? &*at : nullptr;
}

bool StrippedRuns::unchanged(std::string_view dir_name, const struct stat& now) const {
  const std::optional<std::uint64_t> id = id_value(dir_name);
  if (!id) return false;
  const Line* line = find(*id);
  return line != nullptr && S_ISDIR(now.st_mode) && line->dev == now.st_dev &&
         line->ino == now.st_ino && line->ctime_sec == now.st_ctim.tv_sec &&
         line->ctime_nsec == now.st_ctim.tv_nsec;
}

bool StrippedRuns::note(std::string_view dir_name, const struct stat& seen,
                        const struct timespec& pass_start) {
  const std::optional<std::uint64_t> id = id_value(dir_name);
  if (!id || !S_ISDIR(seen.st_mode)) return false;
  // Settled: any change from the pass's start on is stamped later than this,
  // however coarse the clock that stamps it.
  const std::int64_t margin = settle_margin.count();
  const bool settled = seen.st_ctim.tv_sec + margin < pass_start.tv_sec ||
                       (seen.st_ctim.tv_sec + margin == pass_start.tv_sec &&
                        seen.st_ctim.tv_nsec < pass_start.tv_nsec);
  if (!settled) return false;
  lines_.push_back(Line{*id, static_cast<std::uint64_t>(seen.st_dev),
                        static_cast<std::uint64_t>(seen.st_ino), seen.st_ctim.tv_sec,
                        seen.st_ctim.tv_nsec});
  return true;
}

void StrippedRuns::replace(int runs_fd, const StrippedRuns& on_disk) {
  std::sort(lines_.begin(), lines_.end());
  if (lines_ == on_disk.lines_) return;
  std::string text(kHeading);
  text.reserve(kHeading.size() + 64 * lines_.size());
  for (const Line& line : lines_)
    fmt::format_to(std::back_inserter(text), "{:016x} {} {} {}.{:09}\n", line.id, line.dev,
                   line.ino, line.ctime_sec, line.ctime_nsec);
  try {
    files::write_file_atomic_at(runs_fd, std::string(stripped_runs_book), text, 0600,
                                stripped_runs_book);
  } catch (const Error&) {
    // Left as it was: the next pass lists what this one could not note.
  }
}

} // namespace ovrin::workspace
