#pragma once
// Loopback addresses and servers for tests of network failures.

#include "base/process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::testing {

// A loopback TCP port that nothing listens on: bound, then closed, so a
// connection to it is refused at once.
int closed_loopback_port();

// tests/fakes/stalling_server.py: a server on 127.0.0.1 that accepts every
// connection and then never answers as a git server would: silent, or
// trickling one byte every `interval` (the bytes of `prefix`, then "a"
// without end), so a client that waits for a whole answer waits forever.
// A process of its own (a server thread would make forking the test unsafe),
// killed when dropped.
class StallingServer {
public:
  // Accepts and stays silent.
  StallingServer();
  // Accepts and trickles; with `tls`, a certificate and its key, over TLS,
  // each byte of the trickle in a record of its own.
  struct Tls {
    std::string cert;
    std::string key;
  };
  StallingServer(std::chrono::milliseconds interval, const std::string& prefix,
                 const std::optional<Tls>& tls = std::nullopt);

  int port() const { return port_; }
  // Connections accepted so far, waiting until there are at least `at_least`
  // or `patience` passes.
  int connections(int at_least = 0, std::chrono::milliseconds patience = {});

private:
  explicit StallingServer(std::vector<std::string> options);

  std::optional<process::Child> child_;
  std::optional<process::LineReader> reader_;
  int port_ = 0;
  int connections_ = 0;
};

} // namespace ovrin::testing
