/*
 * Gives network tests two things that misbehave on demand: a port number with no listener behind
 * it, and a child process that takes connections without ever serving them. The public
 * constructors only turn their arguments into command-line options; the private one starts the
 * child and reads the port from its first output line. Later lines on that same pipe announce
 * accepted connections, and they are counted only while connections() runs.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace ovrin::testing {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The port was left at zero, so bind let the kernel pick a free one; this reads the choice back
  // into the same structure.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

StallingServer::StallingServer() : StallingServer(std::vector<std::string>{}) {}

StallingServer::StallingServer(std::chrono::milliseconds interval, const std::string& prefix,
                               const std::optional<Tls>& tls)
    : StallingServer([&] {
        std::vector<std::string> options = {"--trickle-ms", std::to_string(interval.count()),
                                            "--prefix", prefix};
        if (tls) options.insert(options.end(), {"--cert", tls->cert, "--key", tls->key});
        return options;
      }()) {}

StallingServer::StallingServer(std::vector<std::string> options) {
  process::SpawnOptions spawn;
  spawn.argv = {"python3", std::string(OVRIN_FAKES_DIR) + "/stalling_server.py"};
  spawn.argv.insert(spawn.argv.end(), options.begin(), options.end());
  spawn.cwd = "/";
  spawn.err = process::Stdio::Inherit;
  child_.emplace(process::Child::spawn(spawn));
  reader_.emplace(child_->stdout_fd());
  // The server names its port on its first line: no guess, no race.
  std::string line;
  if (reader_->read_line(line, Clock::now() + std::chrono::seconds(20)) !=
      process::LineReader::Result::Line)
    throw std::runtime_error("the stalling server did not start (is python3 installed?)");
  port_ = std::stoi(line);
}

// The count runs from the server's start: after 2 connections were counted, waiting for one more
// takes `at_least` 3.
int StallingServer::connections(int at_least, std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  std::string line;
  for (;;) {
    // Until enough are counted, all reads share one deadline, so `patience` bounds the entire call
    // and not each line. After that the deadline is the present, and only lines already there are
    // picked up.
    const Clock::time_point until = connections_ >= at_least ? Clock::now() : deadline;
    if (reader_->read_line(line, until) != process::LineReader::Result::Line) return connections_;
    if (line == "accepted") ++connections_;
  }
}

} // namespace ovrin::testing
