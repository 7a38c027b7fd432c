#pragma once
// Raw descriptors: one owner that closes, and one way to write everything.

#include <string_view>
#include <utility>

namespace ovrin::fd {

// An owned descriptor, closed when dropped.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes now; returns 0 or the errno of a failed close (which can report a
  // write error the kernel deferred).
  int close_now();

private:
  int fd_ = -1;
};

// Writes every byte, retrying interrupted writes and waiting when a
// non-blocking descriptor is full. Returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data);

// Makes the directory `name` in `dir` and opens it without following a
// link, refusing (-1, errno EEXIST) anything it did not make itself: the
// name already taken, or, between the making and the opening, another
// directory moved in under it (by a same-user process racing ovrin). What
// is opened must be empty and born no earlier than `elder`, a directory
// ovrin made before it (the top of the tree being written); where the file
// system keeps no birth time, emptiness alone is checked.
int make_own_directory(int dir, const char* name, int elder);

// Whether the directory open as `child` was born no earlier than `elder`
// (true where the file system keeps no birth time).
bool born_no_earlier(int child, int elder);

} // namespace ovrin::fd
