#include "base/output.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/secret_values.hpp"
#include "base/signals.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace ovrin::out {

namespace {

std::mutex stdout_mutex;
std::string& stdout_buffer() {
  static std::string buffer;
  return buffer;
}

// Standard output failed for another reason (a full disk, an I/O error): the
// person must learn that what they asked for is missing, so the process ends
// the way a failed command does, with its "error:" line and status 1. Work on
// other threads is abandoned, as when a reader goes away.
[[noreturn]] void die_of_write_error(int err) {
  const std::string line =
      "error: " + Error("writing to standard output", os_error(err)).render() + "\n";
  fd::write_all(STDERR_FILENO, line);
  _exit(1);
}

// Writes every byte to `fd`. A closed pipe on standard output ends the
// process quietly, any other failure there with an error; a failure on
// standard error drops the output, since there is nowhere left to report it.
void write_fd(int target, std::string_view data) {
  const int err = fd::write_all(target, data);
  if (err == 0 || target != STDOUT_FILENO) return;
  if (err == EPIPE) signals::die_by_signal(SIGPIPE);
  die_of_write_error(err);
}

// Past this many bytes the buffer is written even when its last line is
// not whole: a line that long is no value waiting for its end.
constexpr std::size_t kMostHeld = 64 * 1024;

// Writes `text` to standard output with each known value in it masked. Text
// that holds none, nearly all of it, is written from where it lies.
void write_masked(std::string_view text) {
  if (secrets::first_secret_in(text)) {
    write_fd(STDOUT_FILENO, secrets::mask(text));
  } else {
    write_fd(STDOUT_FILENO, text);
  }
}

void flush_locked() {
  std::string& buffer = stdout_buffer();
  if (buffer.empty()) return;
  write_masked(buffer);
  buffer.clear();
}

// Writes the whole lines the buffer holds and keeps the line it ends
// inside, so that a value printed in pieces (a log read in pieces of a
// fixed size) is masked whole once its line is.
void flush_whole_lines_locked() {
  std::string& buffer = stdout_buffer();
  const std::size_t last_feed = buffer.rfind('\n');
  const std::size_t unfinished =
      last_feed == std::string::npos ? buffer.size() : buffer.size() - last_feed - 1;
  if (unfinished == 0 || unfinished >= kMostHeld) return flush_locked();
  if (last_feed == std::string::npos) return;
  write_masked(std::string_view(buffer.data(), last_feed + 1));
  buffer.erase(0, last_feed + 1);
}

} // namespace

void print(std::string_view text) {
  std::lock_guard lock(stdout_mutex);
  std::string& buffer = stdout_buffer();
  // Whole lines with nothing held before them (most of a long output, a
  // transcript's turns) need no passing through the buffer.
  if (buffer.empty() && text.ends_with('\n')) {
    write_masked(text);
    return;
  }
  buffer.append(text);
  if (text.find('\n') != std::string_view::npos || buffer.size() >= kMostHeld)
    flush_whole_lines_locked();
}

void eprint(std::string_view text) {
  std::lock_guard lock(stdout_mutex);
  flush_locked();
  write_fd(STDERR_FILENO, secrets::mask(text));
}

void flush() {
  std::lock_guard lock(stdout_mutex);
  flush_locked();
}

void end_if_reader_gone() {
  // The writing end of a pipe whose reading end is closed polls as an
  // error, without a byte written.
  pollfd out = {STDOUT_FILENO, 0, 0};
  if (::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0) signals::die_by_signal(SIGPIPE);
}

} // namespace ovrin::out
