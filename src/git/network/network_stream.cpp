/*
 * Gives libgit2 a TCP stream whose waits are cut into short slices, so that time limits and stop
 * requests take effect while a server is silent. `use_watched_network_streams` registers
 * `open_stream`; libgit2 then drives each `WatchedStream` through its callbacks, and the stream
 * reports bytes and waiting time to its `TransferWatch`, which throws when a limit is passed.
 * `guarded` turns that into a libgit2 error and keeps it for `take_network_give_up`. The step
 * deadline, the payload count and the kept error are per thread, and a watch reads the first two
 * when it is built, so `NetworkStep` and `PayloadCount::Scope` must be in place on that thread
 * before the stream is opened.
 */
#include "git/network/network_stream.hpp"

#include "base/fd.hpp"
#include "base/stop_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <variant>

namespace ovrin::git {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One set of limits for the process. The mutex keeps a reader from seeing a half-written set.
struct SharedLimits {
  std::mutex mutex;
  NetworkLimits limits;
};

SharedLimits& shared_limits() {
  static SharedLimits s;
  return s;
}

thread_local std::optional<Error> last_give_up;
// The deadline of the network step this thread is in, when it is in one.
thread_local std::optional<Clock::time_point> step_deadline;
// The payload count being made on this thread, when one is.
thread_local const PayloadCount* payload_counting = nullptr;

// "60 s", or "0.5 s" for the short limits of tests.
std::string seconds_text(Clock::duration time) {
  const auto ms = std::chrono::duration_cast<milliseconds>(time).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

// Time left until `deadline`, held between 0 and one slice. A passed deadline must not give a
// negative number, which `poll` takes as waiting without end.
int poll_slice(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, milliseconds(0), TransferWatch::slice).count());
}

std::string os_words(int err) {
  return std::strerror(err);
}

// One TCP connection. libgit2 sees the `git_stream` base; it only reads and
// writes through the callbacks below.
struct WatchedStream : git_stream {
  std::string host;
  std::string port;
  fd::UniqueFd socket;
  // One watch serves both directions, so reading and writing share its idle time and window. It is
  // built with the stream, before `dial` runs.
  TransferWatch watch;

  // `git_stream{}` zeroes the C fields that `open_stream` does not set. A null `const char*` must
  // not reach `std::string`, hence the empty text.
  WatchedStream(const char* host_, const char* port_)
      : git_stream{}, host(host_ != nullptr ? host_ : ""), port(port_ != nullptr ? port_ : "") {}

  // Waits until `fd` is ready for `events`, or one slice passes, and counts
  // the time against the limits.
  void wait_ready(int fd, short events, TransferWatch::Direction direction) {
    pollfd ready = {fd, events, 0};
    const Clock::time_point start = Clock::now();
    const int rc = ::poll(&ready, 1, static_cast<int>(TransferWatch::slice.count()));
    // Readiness is not reported back: the caller simply tries its `recv` or `send` again, and that
    // call tells of a socket error. An interrupted poll counts for the time it really took.
    if (rc < 0 && errno != EINTR) throw os_error(errno);
    watch.waited(Clock::now() - start, direction);
    watch.check_stop();
  }

  // Connects `address` before `deadline`: the socket, or the errno that
  // refused it. Throws when the deadline passes or a stop is requested.
  std::variant<fd::UniqueFd, int> connect_one(const addrinfo& address, Clock::time_point deadline) {
    // Non-blocking, so that `connect`, `recv` and `send` return at once and waiting for the peer
    // happens in `poll`, between stop checks.
    fd::UniqueFd s(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol));
    if (s.get() < 0) return errno;
    if (::connect(s.get(), address.ai_addr, address.ai_addrlen) == 0) return s;
    // An interrupted `connect` goes on in the background just as one in progress does, so both are
    // awaited below instead of calling it again.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    for (;;) {
      watch.check_stop();
      if (Clock::now() >= deadline)
        throw Error(ErrorKind::timeout,
                    fmt::format("no connection to {}:{} within {} — giving up", host, port,
                                seconds_text(watch.limits().connect)));
      pollfd ready = {s.get(), POLLOUT, 0};
      const int rc = ::poll(&ready, 1, poll_slice(deadline));
      if (rc < 0 && errno != EINTR) return errno;
      if (rc <= 0) continue;
      int err = 0;
      socklen_t size = sizeof err;
      // A writable socket only says that the attempt has ended. `SO_ERROR` says how: 0 when
      // connected, otherwise an errno such as `ECONNREFUSED`, which lets `dial` move on to the
      // next address.
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
      if (err != 0) return err;
      return s;
    }
  }

  int dial() {
    watch.check_stop();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      // libgit2's own wording, which the retry rules know.
      git_error_set_str(
          GIT_ERROR_NET,
          fmt::format("failed to resolve address for {}: {}", host, ::gai_strerror(rc)).c_str());
      return -1;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    // Set after the name lookup and shared by all addresses: with a limit of 10 s, a first address
    // that fails after 7 s leaves 3 s for the rest.
    const Clock::time_point deadline = Clock::now() + watch.limits().connect;
    // Each refusal replaces this, so the error below names the reason of the last address tried.
    int refused = ECONNREFUSED;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
      std::variant<fd::UniqueFd, int> outcome = connect_one(*address, deadline);
      if (auto* connected = std::get_if<fd::UniqueFd>(&outcome)) {
        socket = std::move(*connected);
        return 0;
      }
      refused = std::get<int>(outcome);
    }
    // "failed to connect" is one of the `network_failure_phrases`, so changing these words would
    // change what is retried.
    git_error_set_str(GIT_ERROR_OS,
                      fmt::format("failed to connect to {}: {}", host, os_words(refused)).c_str());
    return -1;
  }

  // Returns as soon as some bytes arrive, often fewer than `size`. A result of 0 means the server
  // closed its side.
  ssize_t receive(void* data, std::size_t size) {
    for (;;) {
      watch.check_stop();
      const ssize_t n = ::recv(socket.get(), data, size, 0);
      if (n >= 0) {
        watch.moved(static_cast<std::size_t>(n));
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        git_error_set_str(GIT_ERROR_NET,
                          fmt::format("error receiving socket data: {}", os_words(errno)).c_str());
        return -1;
      }
      wait_ready(socket.get(), POLLIN, TransferWatch::Direction::receiving);
    }
  }

  // Unlike `receive`, goes on until everything is sent: if the kernel takes 6000 of 10000 bytes,
  // the loop offers the other 4000 and then returns 10000. An error after a partial send gives -1
  // without telling how much went out.
  ssize_t send(const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      watch.check_stop();
      // MSG_NOSIGNAL: a server that hangs up gives EPIPE, never SIGPIPE.
      const ssize_t n = ::send(socket.get(), data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        watch.moved(static_cast<std::size_t>(n));
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // `network_cause_for_libgit2_message` looks for this exact prefix followed by "broken
        // pipe", so the wording must stay in step with it.
        git_error_set_str(GIT_ERROR_NET,
                          fmt::format("error sending data: {}", os_words(errno)).c_str());
        return -1;
      }
      wait_ready(socket.get(), POLLOUT, TransferWatch::Direction::sending);
    }
    return static_cast<ssize_t>(size);
  }
};

// Runs one callback of the stream; a limit or a stop becomes libgit2's
// error and -1, and is kept for the caller (`take_network_give_up`).
template <class Result, class Fn> Result guarded(Fn&& fn) {
  // No exception may leave here, since the callers are C code of libgit2. Only timeouts and
  // cancellations are kept as `Error` objects; other failures survive just as libgit2's message.
  try {
    return fn();
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::timeout || e.kind() == ErrorKind::cancelled) last_give_up = e;
    git_error_set_str(GIT_ERROR_NET, e.render().c_str());
  } catch (const std::exception& e) {
    git_error_set_str(GIT_ERROR_NET, e.what());
  }
  return -1;
}

WatchedStream& self(git_stream* stream) {
  return *static_cast<WatchedStream*>(stream);
}

int open_stream(git_stream** out, const char* host, const char* port) {
  *out = nullptr;
  return guarded<int>([&] {
    auto* stream = new WatchedStream(host, port);
    stream->version = GIT_STREAM_VERSION;
    // Lambdas without captures convert to the plain function pointers libgit2 expects, so each
    // finds its state through the stream argument.
    stream->connect = [](git_stream* s) { return guarded<int>([&] { return self(s).dial(); }); };
    stream->read = [](git_stream* s, void* data, size_t size) {
      return guarded<ssize_t>([&] { return self(s).receive(data, size); });
    };
    stream->write = [](git_stream* s, const char* data, size_t size, int flags) {
      (void)flags;
      return guarded<ssize_t>([&] { return self(s).send(data, size); });
    };
    // Drops only the socket; the object stays until libgit2 calls `free`.
    stream->close = [](git_stream* s) {
      self(s).socket.reset();
      return 0;
    };
    // Deletes through the derived type, because `git_stream` is a C struct without a virtual
    // destructor.
    stream->free = [](git_stream* s) { delete &self(s); };
    *out = stream;
    return 0;
  });
}

} // namespace

NetworkLimits network_limits() {
  SharedLimits& s = shared_limits();
  const std::lock_guard lock(s.mutex);
  return s.limits;
}

void set_network_limits(const NetworkLimits& limits) {
  SharedLimits& s = shared_limits();
  const std::lock_guard lock(s.mutex);
  s.limits = limits;
}

Error stop_requested_error() {
  return Error(ErrorKind::cancelled, "stopped — a stop was requested");
}

// A step inside another keeps the outer deadline: with a total of 600 s, an inner step begun after
// 100 s has 500 s left. Only the step that set the deadline clears it.
NetworkStep::NetworkStep() {
  if (step_deadline) return;
  step_deadline = Clock::now() + network_limits().total;
  outermost_ = true;
}

NetworkStep::~NetworkStep() {
  if (outermost_) step_deadline.reset();
}

// Remembers the count it replaces, so scopes nest and must end in reverse order on the same
// thread. A watch built meanwhile keeps the pointer, so the count must outlive that watch too, not
// just the scope.
PayloadCount::Scope::Scope(const PayloadCount& count) : outer_(payload_counting) {
  payload_counting = &count;
}

PayloadCount::Scope::~Scope() {
  payload_counting = outer_;
}

// Starts from the payload already counted, so earlier connections lend no credit: if the count
// stands at 5000 now and at 5300 by the first wait, only 300 go into the window.
TransferWatch::TransferWatch(NetworkLimits limits)
    : limits_(limits), deadline_(step_deadline.value_or(Clock::now() + limits.total)),
      payload_(payload_counting), payload_seen_(payload_ ? payload_->total() : 0) {}

// Raw bytes of any kind end the idle time, but they feed the low-speed window only when no payload
// is being counted.
void TransferWatch::moved(std::size_t bytes) {
  if (bytes == 0) return;
  idle_ = {};
  if (payload_ == nullptr) window_bytes_ += bytes;
}

// Only time spent waiting for the socket is counted, so slow work between reads does not count
// against the remote.
void TransferWatch::waited(Clock::duration time, Direction direction) {
  idle_ += time;
  window_ += time;
  if (payload_ != nullptr) {
    // The payload that reached git since the last wait: it was read or
    // written above this connection, between the waits.
    window_bytes_ += payload_->total() - payload_seen_;
    payload_seen_ = payload_->total();
  }
  if (idle_ >= limits_.idle)
    throw Error(ErrorKind::timeout,
                fmt::format("the remote {} nothing for {} — giving up",
                            direction == Direction::receiving ? "sent" : "accepted",
                            seconds_text(limits_.idle)));
  // The speed is judged once a full window of waiting has gathered. Exactly `low_speed_bytes` is
  // enough, and the next window starts from zero, so a fast one does not make up for a slow one.
  if (window_ < limits_.low_speed_window) return;
  if (window_bytes_ < limits_.low_speed_bytes)
    throw Error(ErrorKind::timeout,
                fmt::format("the remote moved only {} bytes in {} — giving up", window_bytes_,
                            seconds_text(limits_.low_speed_window)));
  window_ = {};
  window_bytes_ = 0;
}

void TransferWatch::check_stop() {
  const Clock::time_point now = Clock::now();
  // The transfer loops call this on every pass, so the real check runs at most once per slice. A
  // stop or a passed deadline may therefore be noticed up to a slice late.
  if (last_stop_check_ && now - *last_stop_check_ < slice) return;
  last_stop_check_ = now;
  // Tested before the deadline, so a stop is reported as a cancellation even when the time has
  // also run out.
  if (stop_check::requested()) throw stop_requested_error();
  if (now >= deadline_)
    throw Error(ErrorKind::timeout, fmt::format("the remote did not finish within {} — giving up",
                                                seconds_text(limits_.total)));
}

void use_watched_network_streams() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_stream_registration registration = {GIT_STREAM_VERSION, open_stream, nullptr};
    // Without it libgit2's own socket serves, as before: no limits, but the
    // connection still works.
    if (git_stream_register(GIT_STREAM_STANDARD, &registration) < 0) git_error_clear();
  });
}

// Empties the slot as it reads it, so a later failure is not blamed on an old give-up. It must be
// called on the thread that ran the libgit2 operation.
std::optional<Error> take_network_give_up() {
  return std::exchange(last_give_up, std::nullopt);
}

} // namespace ovrin::git
