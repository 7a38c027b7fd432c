#pragma once
// Nothing waits forever on a remote. libgit2 1.5 has no timeouts of its own:
// a server that accepts the connection and then says nothing, or a byte a
// second, holds a fetch or a push for as long as the kernel keeps the
// connection open. So every TCP connection libgit2 makes (git://, http://,
// and https://, whose TLS layer runs on top of it) goes through a stream of
// ours, and the pipes to ssh (ssh_exec.cpp) keep the same rules:
//  - connecting gives up after `connect`;
//  - a wait with nothing moving gives up after `idle`;
//  - fewer than `low_speed_bytes` moved over `low_speed_window` of waiting
//    gives up too, so a trickle cannot keep a connection alive;
//  - every wait is cut into short slices that ask `stop_check::requested()`,
//    so a stop request ends the step within a fraction of a second;
//  - a whole network step gives up after `total`, however it spends its
//    time and however many connections it opens.
// Only time spent waiting on the remote counts against `idle` and the
// low-speed window: libgit2 building a pack or indexing a received one is not
// the remote being slow. Progress is what reaches git: over HTTP and HTTPS the
// bytes of the response bodies and requests (`PayloadCount`), not the bytes on
// the wire, where a trickle of tiny TLS records is mostly framing and would
// pass for progress.

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

namespace ovrin::git {

// How long a network step may wait on a remote.
struct NetworkLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  std::size_t low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_window = std::chrono::seconds(60);
  // The most one network step may take in all: a bound even for a remote
  // that keeps every other one.
  std::chrono::milliseconds total = std::chrono::hours(1);
};

// The limits new connections take (the defaults above until changed).
NetworkLimits network_limits();
// Sets the limits for connections made from now on, in the whole process.
void set_network_limits(const NetworkLimits& limits);

// "stopped — a stop was requested", of kind `cancelled`.
Error stop_requested_error();

// One network step (a fetch, a push, a clone, a listing of refs) on this
// thread: every connection made on the thread while it lasts gives up at its
// deadline, `total` from its start. A step opened inside another keeps the
// outer one's deadline.
class NetworkStep {
public:
  NetworkStep();
  ~NetworkStep();
  NetworkStep(const NetworkStep&) = delete;
  NetworkStep& operator=(const NetworkStep&) = delete;

private:
  bool outermost_ = false;
};

// What a connection carried for git above TLS and HTTP, counted by the one
// that reads and writes it for git (http_payload.hpp). While a count is
// being made on a thread (`Scope`), the connections that thread opens hold
// the low-speed limit to it instead of to their own bytes.
class PayloadCount {
public:
  void add(std::size_t bytes) { total_ += bytes; }
  std::size_t total() const { return total_; }

  class Scope {
  public:
    explicit Scope(const PayloadCount& count);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    const PayloadCount* outer_;
  };

private:
  std::size_t total_ = 0;
};

// One connection's traffic, held against its limits and the stop check.
class TransferWatch {
public:
  enum class Direction { receiving, sending };
  // The longest a single wait lasts before the stop check and the limits
  // are asked again.
  static constexpr std::chrono::milliseconds slice{100};

  explicit TransferWatch(NetworkLimits limits = network_limits());

  const NetworkLimits& limits() const { return limits_; }
  // `bytes` went to or came from the remote. They count as progress unless
  // a `PayloadCount` was being made when the watch began: that count is
  // progress then, and these bytes only show the remote is not silent.
  void moved(std::size_t bytes);
  // `time` was spent waiting for the remote to take or send something.
  // Throws, of kind `timeout`, "the remote sent nothing for {idle} — giving
  // up" (or "accepted nothing" while sending), or "the remote moved only {n}
  // bytes in {window} — giving up".
  void waited(std::chrono::steady_clock::duration time, Direction direction);
  // Throws `stop_requested_error()` when a stop is requested, and, of kind
  // `timeout`, "the remote did not finish within {total} — giving up" once
  // the step's deadline has passed. Asks at most once a slice, so calling
  // it for every read costs nothing.
  void check_stop();

private:
  NetworkLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  const PayloadCount* payload_;
  std::size_t payload_seen_ = 0;
  std::chrono::steady_clock::duration idle_{};
  std::chrono::steady_clock::duration window_{};
  std::size_t window_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_stop_check_;
};

// Makes libgit2 open every TCP connection through the watched stream. Once
// per process; ensure_libgit2 does it.
void use_watched_network_streams();

// TLS on top of the stream replaces an error of ours with its own words, so
// a watched connection that gave up (a limit or a stop) also keeps its error
// here, one per thread, until taken: the caller's error then says what
// really happened. Taking it clears it.
std::optional<Error> take_network_give_up();

} // namespace ovrin::git
