#include "workspace/stripped_runs.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "workspace/run_id.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <time.h>

namespace ovrin::workspace {

namespace {

// The first line of every book; a book of another shape is not read.
constexpr std::string_view kHeading = "ovrin stripped runs 1\n";

// No line of a whole book is longer: an id, three numbers and a fraction.
constexpr std::size_t kLongestLine = 128;

// How much of a book is read, or written, at a time.
constexpr std::size_t kPiece = 64 * 1024;

// One line: a run directory as a pass saw it holding only its permanent files.
struct Line {
  std::uint64_t id;
  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t ctime_sec;
  std::int64_t ctime_nsec;
  bool operator==(const Line&) const = default;
};

// Reads the number at `p` followed by `stop`; false when there is none.
template <class T> bool number(const char*& p, const char* end, char stop, T& out) {
  const auto [next, ec] = std::from_chars(p, end, out);
  if (ec != std::errc() || next == end || *next != stop) return false;
  p = next + 1;
  return true;
}

// The line in `text`, which ends with its newline; nothing when it is not
// one.
std::optional<Line> parse_line(std::string_view text) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  if (text.size() < 17 || p[16] != ' ') return std::nullopt;
  const std::optional<std::uint64_t> id = run_id_value({p, 16});
  if (!id) return std::nullopt;
  p += 17;
  Line line{*id, 0, 0, 0, 0};
  if (!number(p, end, ' ', line.dev) || !number(p, end, ' ', line.ino) ||
      !number(p, end, '.', line.ctime_sec) || !number(p, end, '\n', line.ctime_nsec) || p != end)
    return std::nullopt;
  return line;
}

Line line_of(std::uint64_t id, const struct stat& st) {
  return Line{id, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
              st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

void append_line(std::string& out, const Line& line) {
  fmt::format_to(std::back_inserter(out), "{:016x} {} {} {}.{:09}\n", line.id, line.dev, line.ino,
                 line.ctime_sec, line.ctime_nsec);
}

// The lines of a book open at `fd`, one after another, through a buffer of
// a piece: a book of any length costs the same memory.
class LineCursor {
public:
  enum class Step { line, end, garbled };

  explicit LineCursor(int fd) : fd_(fd) {}

  // Whether the book starts with the heading; the lines follow it.
  bool heading() {
    if (!fill(kHeading.size()) || buffered().substr(0, kHeading.size()) != kHeading) return false;
    pos_ += kHeading.size();
    return true;
  }

  // The next line, with where it ends in the file.
  Step next(Line& line, std::size_t& end_offset) {
    if (!fill(kLongestLine)) return Step::garbled;
    const std::string_view rest = buffered();
    if (rest.empty()) return Step::end;
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) return Step::garbled;
    const std::optional<Line> parsed = parse_line(rest.substr(0, newline + 1));
    if (!parsed) return Step::garbled;
    line = *parsed;
    pos_ += newline + 1;
    end_offset = offset_ - buffer_.size() + pos_;
    return Step::line;
  }

private:
  std::string_view buffered() const { return std::string_view(buffer_).substr(pos_); }

  // At least `wanted` bytes buffered, or all there are left; false when the
  // file cannot be read.
  bool fill(std::size_t wanted) {
    if (buffer_.size() - pos_ >= wanted || at_end_) return true;
    buffer_.erase(0, pos_);
    pos_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kPiece);
    std::size_t got = 0;
    try {
      got = files::read_at(fd_, buffer_.data() + had, kPiece, offset_);
    } catch (const Error&) {
      buffer_.resize(had);
      return false;
    }
    buffer_.resize(had + got);
    offset_ += got;
    at_end_ = got < kPiece;
    return true;
  }

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t offset_ = 0; // of the file, just past what is buffered
  bool at_end_ = false;
};

// Whether the book open at `fd` reads as a whole book: the heading, then
// well-formed lines in strictly ascending order of the ids.
bool whole_book(int fd) {
  LineCursor cursor(fd);
  if (!cursor.heading()) return false;
  std::optional<std::uint64_t> last;
  Line line{};
  std::size_t end = 0;
  for (;;) {
    switch (cursor.next(line, end)) {
    case LineCursor::Step::end:
      return true;
    case LineCursor::Step::garbled:
      return false;
    case LineCursor::Step::line:
      if (last && line.id <= *last) return false;
      last = line.id;
    }
  }
}

fd::UniqueFd open_book(int runs_fd) {
  int fd;
  do {
    fd = ::openat(runs_fd, std::string(stripped_runs_book).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fd::UniqueFd book(fd);
  struct stat st {};
  if (book.get() < 0 || ::fstat(book.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return book;
}

struct timespec kernel_clock_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

} // namespace

struct StrippedRunsPass::State {
  int runs_fd;
  struct timespec pass_start = kernel_clock_now();
  // The old book, open for the whole pass so a book put in its place
  // meanwhile cannot mix with it; empty when it is not a whole book.
  fd::UniqueFd old_fd;
  std::optional<LineCursor> old;
  // The old book's next line not yet passed, and where it ends.
  std::optional<Line> ahead;
  std::size_t ahead_end = 0;
  // Where the old book's lines that the new one repeats so far end: until
  // the books differ, the new one is that much of the old, byte for byte.
  std::size_t same_until = 0;
  bool differs = false;
  bool matched_ahead = false; // `ahead` is repeated by a note
  std::optional<std::uint64_t> last_asked;
  std::optional<std::uint64_t> last_noted;
  std::optional<files::AtomicFileAt> out;
  std::string pending; // written out a piece at a time
  bool failed = false; // the new book cannot be written: the old one stays

  explicit State(int fd) : runs_fd(fd) {
    old_fd = open_book(runs_fd);
    if (old_fd.get() < 0 || !whole_book(old_fd.get())) return;
    old.emplace(old_fd.get());
    old->heading();
    same_until = kHeading.size();
    read_ahead();
  }

  void read_ahead() {
    ahead.reset();
    matched_ahead = false;
    Line line{};
    if (old && old->next(line, ahead_end) == LineCursor::Step::line) ahead = line;
  }

  // Passes the old lines below `id`: the new book has none of them, unless
  // a note repeated the line.
  void advance_to(std::uint64_t id) {
    while (ahead && ahead->id < id) {
      if (!matched_ahead) differ();
      read_ahead();
    }
  }

  // The books differ from here on: the new one is written from now, starting
  // with what it repeated of the old.
  void differ() {
    if (differs) return;
    differs = true;
    if (failed) return;
    try {
      out.emplace(runs_fd, std::string(stripped_runs_book), 0600,
                  std::filesystem::path(stripped_runs_book));
      if (old) {
        std::string piece(kPiece, '\0');
        for (std::size_t at = 0; at < same_until;) {
          const std::size_t got =
              files::read_at(old_fd.get(), piece.data(), std::min(kPiece, same_until - at), at);
          if (got == 0) throw Error("the book grew shorter");
          out->write(std::string_view(piece).substr(0, got));
          at += got;
        }
      } else {
        out->write(kHeading);
      }
    } catch (const Error&) {
      give_up();
    }
  }

  void give_up() {
    failed = true;
    out.reset(); // removes what was written of it
    pending.clear();
  }

  void write(const Line& line) {
    if (!out) return;
    append_line(pending, line);
    if (pending.size() < kPiece) return;
    try {
      out->write(pending);
      pending.clear();
    } catch (const Error&) {
      give_up();
    }
  }
};

StrippedRunsPass::StrippedRunsPass(int runs_fd) : state_(std::make_unique<State>(runs_fd)) {}

StrippedRunsPass::~StrippedRunsPass() = default;

bool StrippedRunsPass::unchanged(std::string_view dir_name, const struct stat& now) {
  State& s = *state_;
  const std::optional<std::uint64_t> id = run_id_value(dir_name);
  if (!id || (s.last_asked && *id < *s.last_asked)) return false;
  s.last_asked = *id;
  s.advance_to(*id);
  return s.ahead && s.ahead->id == *id && S_ISDIR(now.st_mode) && *s.ahead == line_of(*id, now);
}

bool StrippedRunsPass::note(std::string_view dir_name, const struct stat& seen) {
  State& s = *state_;
  const std::optional<std::uint64_t> id = run_id_value(dir_name);
  if (!id || !S_ISDIR(seen.st_mode) || (s.last_noted && *id <= *s.last_noted)) return false;
  if (s.last_asked && *id < *s.last_asked) return false;
  // Settled: any change from the pass's start on is stamped later than this,
  // however coarse the clock that stamps it.
  const std::int64_t margin = settle_margin.count();
  const bool settled = seen.st_ctim.tv_sec + margin < s.pass_start.tv_sec ||
                       (seen.st_ctim.tv_sec + margin == s.pass_start.tv_sec &&
                        seen.st_ctim.tv_nsec < s.pass_start.tv_nsec);
  if (!settled) return false;
  s.last_asked = *id;
  s.last_noted = *id;
  s.advance_to(*id);
  const Line line = line_of(*id, seen);
  if (s.ahead && *s.ahead == line) {
    s.matched_ahead = true;
    if (!s.differs) s.same_until = s.ahead_end;
  } else {
    s.differ();
  }
  s.write(line);
  return true;
}

void StrippedRunsPass::finish() {
  State& s = *state_;
  s.advance_to(UINT64_MAX);
  if (s.ahead && !s.matched_ahead) s.differ(); // the last id there can be
  if (!s.differs || !s.out) return;
  try {
    s.out->write(s.pending);
    s.pending.clear();
    s.out->commit();
  } catch (const Error&) {
    s.give_up();
  }
  s.out.reset();
}

} // namespace ovrin::workspace
