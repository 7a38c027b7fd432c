#include "base/process/line_reader.hpp"

#include "base/error.hpp"
#include "base/process/waits.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace ovrin::process {

using internal::Clock;
using internal::poll_timeout;

LineReader::LineReader(int fd, int wake_fd, std::size_t max_line)
    : fd_(fd), wake_fd_(wake_fd), max_line_(max_line),
      // A line of the longest length and one more byte, to tell it is longer.
      buf_(max_line < 64 * 1024 ? max_line + 1 : 64 * 1024) {}

LineReader::Result LineReader::read_line(std::string& line, Clock::time_point deadline) {
  std::string_view view;
  const Result result = read_line(view, deadline);
  if (result == Result::Line) line.assign(view);
  return result;
}

LineReader::Result LineReader::read_line(std::string_view& line, Clock::time_point deadline) {
  for (;;) {
    // Only bytes not searched before are searched, so a long line arriving in
    // small pieces costs linear time.
    const char* newline =
        static_cast<const char*>(std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_));
    if (newline) {
      const auto at = static_cast<std::size_t>(newline - buf_.data());
      if (dropping_) {
        // The end of a line handed over cut: what follows is the next line.
        dropping_ = false;
        begin_ = scanned_ = at + 1;
        continue;
      }
      line = take(at - begin_, at + 1 - begin_);
      return Result::Line;
    }
    scanned_ = end_;
    if (dropping_) {
      begin_ = scanned_ = end_;
    } else if (end_ - begin_ > max_line_) {
      // Longer than a line may be: the start goes out now, the rest is
      // dropped as it arrives.
      line = take(end_ - begin_, end_ - begin_);
      dropping_ = true;
      return Result::Line;
    }
    if (eof_) {
      if (begin_ == end_) return Result::Eof;
      line = take(end_ - begin_, end_ - begin_);
      return Result::Line;
    }
    if (const Result filled = fill(deadline); filled != Result::Line) return filled;
  }
}

// The first `length` bytes of the buffered line, at most `max_line_` of
// them, with `consumed` bytes of the buffer used up. The bytes stay where
// they are until the next read moves them.
std::string_view LineReader::take(std::size_t length, std::size_t consumed) {
  cut_ = length > max_line_;
  const std::string_view line(buf_.data() + begin_, std::min(length, max_line_));
  begin_ += consumed;
  scanned_ = begin_;
  return line;
}

// Reads more into the buffer, first moving a partial line to the front and
// growing only when a single line fills it all, never past the longest line
// and one byte. Line when something (or the end of the stream) was read;
// Timeout or Woken otherwise.
LineReader::Result LineReader::fill(Clock::time_point deadline) {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    const std::size_t most = max_line_ == no_max_line ? max_line_ : max_line_ + 1;
    buf_.resize(std::min(buf_.size() * 2, most));
  }
  for (;;) {
    // Checked before every read: a writer that never pauses, say one endless
    // line, would otherwise never let poll time out.
    if (Clock::now() >= deadline) return Result::Timeout;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(p, 2, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // Before the stream: a flood must not hold off the wake-up.
    if (p[1].revents) return Result::Woken;
    // poll's timeout is clamped, so a far deadline may not have come yet;
    // the check at the top of the loop decides.
    if (ready == 0) continue;
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw os_error(errno);
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return Result::Line;
  }
}

} // namespace ovrin::process
