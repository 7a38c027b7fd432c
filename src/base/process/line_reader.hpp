#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::process {

// Reads one piped stream line by line, each read bounded by a deadline. The
// buffer is kept across lines and only grows for a longer line, so the
// assistant's event stream is split without an allocation per line. The
// descriptors are borrowed, not closed.
//
// What the writer prints is not ours to bound, so a reader may be given a
// longest line: a longer one is handed over cut to its first `max_line`
// bytes, and the rest of it, up to and with its '\n', is read and dropped.
// The buffer then never holds more than `max_line` bytes and one read.
class LineReader {
public:
  static constexpr std::size_t no_max_line = static_cast<std::size_t>(-1);

  // `wake_fd`, unless -1, is a descriptor (an eventfd, say) that another
  // thread makes readable to end a wait at once: a process that escaped the
  // child's group can hold the pipe open after the group is killed, and a
  // blocked read cannot be abandoned any other way.
  explicit LineReader(int fd, int wake_fd = -1, std::size_t max_line = no_max_line);

  enum class Result { Line, Eof, Timeout, Woken };

  // On Line, `line` holds the next line without its '\n' (a last line without
  // a newline comes as a Line, then Eof). On Timeout, a partly read line is
  // kept for the next call; so it is on Woken, which `wake_fd` gives as soon
  // as it is readable, before any more of the stream is read. The deadline
  // holds against a writer that never pauses too.
  Result read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  // The same without a copy: `line` views the reader's buffer and is good
  // until the next call.
  Result read_line(std::string_view& line, std::chrono::steady_clock::time_point deadline);

  // Whether the last line handed over was longer than `max_line` and cut.
  bool cut() const { return cut_; }

private:
  Result fill(std::chrono::steady_clock::time_point deadline);
  std::string_view take(std::size_t length, std::size_t consumed);

  int fd_;
  int wake_fd_;
  std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  // Dropping the rest of a line that was handed over cut.
  bool dropping_ = false;
  bool cut_ = false;
};

} // namespace ovrin::process
