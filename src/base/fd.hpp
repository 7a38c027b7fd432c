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

} // namespace ovrin::fd
