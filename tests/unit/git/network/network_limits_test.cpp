// Nothing waits forever on a remote: a server that accepts and then stays
// silent, or trickles a byte at a time, fails a fetch, a push and a listing
// of refs within the network limits, over git://, http:// and https:// (TLS
// on top of the watched stream, where progress is what reaches git, not the
// records on the wire) and through the ssh program; a step that keeps every
// other limit still ends at its deadline; and a stop request ends any of
// them within moments, without a retry.

#include "base/stop_check.hpp"
#include "git/network/fetch.hpp"
#include "git/network/network_stream.hpp"
#include "git/network/push.hpp"
#include "git/network/remote_default_branch.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "remote_servers.hpp"
#include "support/git_fixture.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::StallingServer;

// Limits for one test, put back when it ends (the unit tests share a process).
class LimitsForTest {
public:
  explicit LimitsForTest(const NetworkLimits& limits) : saved_(network_limits()) {
    set_network_limits(limits);
  }
  ~LimitsForTest() { set_network_limits(saved_); }

private:
  NetworkLimits saved_;
};

// Short enough for a test; the idle limit fires first on a silent server.
NetworkLimits silent_limits() {
  return {.connect = 2s, .idle = 200ms, .low_speed_bytes = 1024, .low_speed_window = 10s};
}

// The low-speed limit fires first on a server trickling a byte every 20 ms.
NetworkLimits trickle_limits() {
  return {.connect = 2s, .idle = 5s, .low_speed_bytes = 1024, .low_speed_window = 400ms};
}

// The person's repository with one commit on `main`, nothing configured.
struct Mine {
  testing::TempDir dir;
  fs::path repo = dir / "mine";
  testing::ScopedEnv env;
  std::string tip;

  Mine() {
    env.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN").unset("GIT_SSH_COMMAND").unset("GIT_SSH");
    testing::init_repo(repo);
    tip = testing::commit_file(repo, "a.txt", "a\n", "first");
  }
};

enum class Step { fetch, push, list };

const char* step_name(Step step) {
  switch (step) {
  case Step::fetch:
    return "fetch";
  case Step::push:
    return "push";
  case Step::list:
    return "list";
  }
  return "?";
}

// Takes `step` against `url`; its error, with the kind a caller decides by,
// or "ok". A fetch that asked for a retry wait fails at once: a give-up is
// final.
std::string take_step(const Mine& mine, Step step, const std::string& url) {
  try {
    switch (step) {
    case Step::fetch:
      fetch_branch(mine.repo, url, "refs/heads/main", "refs/ovrin/upstream/main", false,
                   [](std::chrono::seconds) { throw Error("a retry was asked for"); });
      break;
    case Step::push: {
      Repository repo = open_repository(mine.repo);
      git_oid tip{};
      git_oid_fromstr(&tip, mine.tip.c_str());
      push_branch(*repo, url, {PushUpdate{"refs/heads/ovrin", tip, NoLease{}}});
      break;
    }
    case Step::list:
      remote_default_branch(mine.repo, url);
      break;
    }
  } catch (const Error& e) {
    return fmt::format("{} ({})", e.render(), error_kind_name(e.kind()));
  }
  return "ok";
}

struct Attempt {
  Step step;
  std::string scheme;
  int port;
};

std::string url_for(const std::string& scheme, int port) {
  // https goes by name: that is how a TLS client is reached in real life.
  const std::string host = scheme == "https" ? "localhost" : "127.0.0.1";
  return fmt::format("{}://{}:{}/up.git", scheme, host, port);
}

// Takes every attempt, one after the other, in a child of its own that is
// killed after 20 seconds, so a step that waits forever fails the test
// instead of hanging it. Gives one line per attempt: "{step} over {scheme}:
// {outcome}". With `stop_after`, each step is asked to stop that long after
// it began.
std::vector<std::string> take_steps(const Mine& mine, const std::vector<Attempt>& attempts,
                                    std::optional<std::chrono::milliseconds> stop_after = {}) {
  const testing::UnattendedOutcome outcome = testing::run_unattended(
      [&] {
        std::string lines;
        for (const Attempt& a : attempts) {
          const Clock::time_point asked = Clock::now() + stop_after.value_or(1h);
          const stop_check::Scope stop([&] { return Clock::now() >= asked; });
          lines += fmt::format("{} over {}: {}\n", step_name(a.step), a.scheme,
                               take_step(mine, a.step, url_for(a.scheme, a.port)));
        }
        throw Error(lines);
      },
      20s);
  EXPECT_TRUE(outcome.finished) << "a step hung";
  std::vector<std::string> lines;
  std::istringstream text(outcome.message);
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

TEST(NetworkLimits, ASilentServerFailsEveryStepOverEveryTransport) {
  const LimitsForTest limits(silent_limits());
  Mine mine;
  StallingServer server;
  std::vector<Attempt> attempts;
  std::vector<std::string> expected;
  for (const std::string scheme : {"git", "http", "https"}) {
    for (const Step step : {Step::fetch, Step::push, Step::list}) {
      attempts.push_back({step, scheme, server.port()});
      expected.push_back(fmt::format("{} over {}: the remote sent nothing for 0.2 s — giving up "
                                     "(timeout)",
                                     step_name(step), scheme));
    }
  }
  EXPECT_EQ(take_steps(mine, attempts), expected);
  EXPECT_EQ(server.connections(9, 2s), 9);
}

TEST(NetworkLimits, ATrickleFailsOnTheLowSpeedLimit) {
  const LimitsForTest limits(trickle_limits());
  Mine mine;
  // Each the start of an answer that the client waits to see completed.
  const StallingServer git_server(20ms, "0fff");
  const StallingServer http_server(20ms, "HTTP/1.1 200 OK\r\nX-Slow: ");
  const std::vector<std::string> lines =
      take_steps(mine, {{Step::fetch, "git", git_server.port()},
                        {Step::push, "git", git_server.port()},
                        {Step::fetch, "http", http_server.port()},
                        {Step::push, "http", http_server.port()}});
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(": the remote moved only "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" bytes in 0.4 s — giving up (timeout)")) << line;
  }
}

// A byte every 20 ms over TLS puts some thirty bytes a record on the wire,
// some 600 in each window of 0.4 s, far past the 100 asked for; what reaches
// git is nothing, as the HTTP headers never end, and that is what counts.
TEST(NetworkLimits, ATrickleOfTinyTlsRecordsFailsOnTheLowSpeedLimit) {
  const LimitsForTest limits(
      {.connect = 2s, .idle = 5s, .low_speed_bytes = 100, .low_speed_window = 400ms});
  Mine mine;
  const testing::TestCertificates certificates = testing::make_test_certificates(mine.dir / "tls");
  testing::trust_test_ca(certificates);
  const StallingServer server(20ms, "HTTP/1.1 200 OK\r\nX-Slow: ",
                              StallingServer::Tls{certificates.cert, certificates.key});
  std::vector<Attempt> attempts;
  std::vector<std::string> expected;
  for (const Step step : {Step::fetch, Step::push, Step::list}) {
    attempts.push_back({step, "https", server.port()});
    expected.push_back(fmt::format("{} over https: the remote moved only 0 bytes in 0.4 s — giving "
                                   "up (timeout)",
                                   step_name(step)));
  }
  EXPECT_EQ(take_steps(mine, attempts), expected);
  // Nothing was written where the fetch would have put what it got.
  Repository repo = open_repository(mine.repo);
  EXPECT_EQ(resolve_revision(*repo, "refs/ovrin/upstream/main"), std::nullopt);
  EXPECT_EQ(oid_hex(*resolve_revision(*repo, "main")), mine.tip);
}

// A remote that sends a byte every 20 ms is never idle, and with no
// low-speed limit to meet it would hold the step for minutes (a git line of
// 4095 bytes, HTTP headers that never end); the step's deadline of one second
// ends it, over git:// as over https://.
TEST(NetworkLimits, AStepThatKeepsEveryOtherLimitEndsAtItsDeadline) {
  const LimitsForTest limits(
      {.connect = 2s, .idle = 5s, .low_speed_bytes = 0, .low_speed_window = 400ms, .total = 1s});
  Mine mine;
  const testing::TestCertificates certificates = testing::make_test_certificates(mine.dir / "tls");
  testing::trust_test_ca(certificates);
  const StallingServer git_server(20ms, "0fff");
  const StallingServer https_server(20ms, "HTTP/1.1 200 OK\r\nX-Slow: ",
                                    StallingServer::Tls{certificates.cert, certificates.key});
  const std::vector<Attempt> attempts = {{Step::fetch, "git", git_server.port()},
                                         {Step::push, "git", git_server.port()},
                                         {Step::fetch, "https", https_server.port()},
                                         {Step::push, "https", https_server.port()}};
  std::vector<std::string> expected;
  for (const Attempt& a : attempts)
    expected.push_back(fmt::format("{} over {}: the remote did not finish within 1 s — giving up "
                                   "(timeout)",
                                   step_name(a.step), a.scheme));
  EXPECT_EQ(take_steps(mine, attempts), expected);
}

// With the long default limits, only the stop, asked for 200 ms into each
// step, can end them within the child's 20 seconds.
TEST(NetworkLimits, AStopRequestEndsAHungStepAtOnce) {
  Mine mine;
  const StallingServer server;
  std::vector<Attempt> attempts;
  std::vector<std::string> expected;
  for (const std::string scheme : {"git", "http"}) {
    for (const Step step : {Step::fetch, Step::push}) {
      attempts.push_back({step, scheme, server.port()});
      expected.push_back(fmt::format("{} over {}: stopped — a stop was requested (cancelled)",
                                     step_name(step), scheme));
    }
  }
  EXPECT_EQ(take_steps(mine, attempts, 200ms), expected);
}

TEST(NetworkLimits, AStopAlreadyRequestedConnectsToNothing) {
  Mine mine;
  StallingServer server;
  const stop_check::Scope stop([] { return true; });
  Repository repo = open_repository(mine.repo);
  try {
    fetch_remote(*repo, url_for("git", server.port()), "refs/heads/main", "refs/ovrin/x", false);
    FAIL() << "the fetch went ahead";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "stopped — a stop was requested");
  }
  EXPECT_EQ(server.connections(1, 300ms), 0);
}

// A stop that comes while a fetch is failing for a reason that is worth
// another attempt ends it there: the first ask (before connecting) says go
// on, every later one says stop.
TEST(NetworkLimits, AFetchIsNotRetriedAfterAStopRequest) {
  Mine mine;
  int asks = 0;
  const stop_check::Scope stop([&] { return ++asks > 1; });
  std::vector<std::chrono::seconds> waits;
  const std::string url = fmt::format("git://127.0.0.1:{}/up.git", testing::closed_loopback_port());
  try {
    fetch_branch(mine.repo, url, "refs/heads/main", "refs/ovrin/x", false,
                 [&](std::chrono::seconds s) { waits.push_back(s); });
    FAIL() << "the fetch succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "failed to connect to 127.0.0.1: Connection refused");
  }
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{});
}

// An ssh stand-in that records its arguments and then says nothing, as a
// host whose git never answers would. The record appears whole, at once.
struct SilentSsh {
  testing::TempDir dir;
  fs::path program = dir / "ssh";
  fs::path argv = dir / "argv";

  SilentSsh() {
    testing::write_text(program, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}.part'\n"
                                             "mv '{0}.part' '{0}'\nexec sleep 30\n",
                                             argv.string()));
    fs::permissions(program, fs::perms::owner_all);
  }
};

TEST(NetworkLimits, TheSshProgramKeepsTheLimitsAndIsEndedByThem) {
  const struct {
    const char* name;
    NetworkLimits limits;
    bool stop;
    const char* error;
    const char* options;
  } cases[] = {
      // An idle limit of a whole second: ssh must have started and written
      // down its arguments before the limit ends it, even on a busy machine.
      {"silent past the idle limit",
       {.connect = 2s, .idle = 1s, .low_speed_bytes = 1024, .low_speed_window = 10s},
       false,
       "the remote sent nothing for 1 s — giving up",
       "-o\nConnectTimeout=2\n-o\nServerAliveInterval=1\n-o\nServerAliveCountMax=4\n"},
      {"stopped, with the default limits", NetworkLimits{}, true, "stopped — a stop was requested",
       "-o\nConnectTimeout=30\n-o\nServerAliveInterval=15\n-o\nServerAliveCountMax=4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitsForTest limits(c.limits);
    Mine mine;
    const SilentSsh ssh;
    mine.env.set("GIT_SSH_COMMAND", ssh.program.string());
    const testing::UnattendedOutcome outcome = testing::run_unattended(
        [&] {
          // The stop comes once ssh runs, so that it is ssh that it ends.
          const stop_check::Scope stop([&] { return c.stop && fs::exists(ssh.argv); });
          fetch_branch(mine.repo, "ssh://git@127.0.0.1/up.git", "refs/heads/main", "refs/ovrin/x",
                       false, [](std::chrono::seconds) { throw Error("retried"); });
        },
        20s);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.message, c.error);
    EXPECT_NE(testing::read_text(ssh.argv).find(c.options), std::string::npos)
        << testing::read_text(ssh.argv);
  }
}

// How a connection's traffic meets the limits, without a network: only time
// spent waiting counts, bytes reset the idle clock, and a window's bytes
// decide whether it was too slow.
TEST(TransferWatch, HoldsWaitsAndBytesAgainstTheLimits) {
  using Direction = TransferWatch::Direction;
  const NetworkLimits limits{
      .connect = 1s, .idle = 10s, .low_speed_bytes = 100, .low_speed_window = 30s};
  struct Event {
    std::chrono::milliseconds waited;
    std::size_t moved;
  };
  const struct {
    const char* name;
    std::vector<Event> events;
    Direction direction;
    std::string error;
  } cases[] = {
      {"nothing for the idle limit",
       {{4s, 0}, {4s, 0}, {2s, 0}},
       Direction::receiving,
       "the remote sent nothing for 10 s — giving up"},
      {"a remote that takes nothing",
       {{10s, 0}},
       Direction::sending,
       "the remote accepted nothing for 10 s — giving up"},
      {"a byte every 9 s never goes idle but is too slow",
       {{9s, 1}, {9s, 1}, {9s, 1}, {9s, 1}},
       Direction::receiving,
       "the remote moved only 3 bytes in 30 s — giving up"},
      {"enough bytes each window",
       {{9s, 50}, {9s, 50}, {9s, 50}, {9s, 50}, {9s, 50}, {9s, 50}},
       Direction::receiving,
       ""},
      {"a fast transfer hardly waits", std::vector<Event>(1000, Event{10ms, 4096}),
       Direction::receiving, ""},
      {"idle waits reset by every byte",
       {{9s, 1}, {9s, 200}, {9s, 1}, {9s, 1}},
       Direction::receiving,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferWatch watch(limits);
    std::string error;
    try {
      for (const Event& event : c.events) {
        watch.waited(event.waited, c.direction);
        watch.moved(event.moved);
      }
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::timeout);
      error = e.render();
    }
    EXPECT_EQ(error, c.error);
  }
}

// Over HTTP and HTTPS the bytes on the wire only show the remote is not
// silent; progress is what the payload count says reached git.
TEST(TransferWatch, HoldsTheLowSpeedLimitToThePayloadCountMadeWhenItBegan) {
  const NetworkLimits limits{
      .connect = 1s, .idle = 10s, .low_speed_bytes = 100, .low_speed_window = 30s};
  const struct {
    const char* name;
    std::size_t wire_bytes; // each wait
    std::size_t payload;    // each wait
    std::string error;
  } cases[] = {
      {"records without payload", 1000, 0, "the remote moved only 0 bytes in 30 s — giving up"},
      {"a trickle of payload", 1000, 5, "the remote moved only 15 bytes in 30 s — giving up"},
      {"payload enough", 1000, 50, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadCount count;
    const PayloadCount::Scope counting(count);
    TransferWatch watch(limits);
    std::string error;
    try {
      for (int i = 0; i < 6; ++i) {
        watch.waited(9s, TransferWatch::Direction::receiving);
        watch.moved(c.wire_bytes);
        count.add(c.payload);
      }
    } catch (const Error& e) {
      error = e.render();
    }
    EXPECT_EQ(error, c.error);
  }
}

} // namespace
} // namespace ovrin::git
