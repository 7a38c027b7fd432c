// Waits on a child's pipes that nothing can stretch past their deadline: a
// writer that never pauses, a reader that never reads, a wake-up from
// another thread.

#include "base/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace ovrin::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LineReaderDeadline, AWriterThatNeverPausesStillMeetsTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::atomic<bool> done{false};
  // One endless line: every poll finds data, so only the reader's own clock
  // can end the read.
  std::jthread writer([&] {
    const std::string chunk(4096, 'z');
    while (!done.load() && ::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
  });
  LineReader reader(fds[0]);
  std::string line;
  EXPECT_EQ(reader.read_line(line, Clock::now() + 200ms), LineReader::Result::Timeout);
  done.store(true);
  ::close(fds[0]); // the writer's next write fails and it ends
  writer.join();
  ::close(fds[1]);
}

TEST(LineReaderDeadline, AWakeUpEndsTheReadAndKeepsThePartialLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  LineReader reader(fds[0], wake);
  std::string line;
  ASSERT_EQ(::write(fds[1], "par", 3), 3);
  std::jthread waker([&] {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  // A day's deadline: only the wake-up can end this read.
  EXPECT_EQ(reader.read_line(line, Clock::now() + 24h), LineReader::Result::Woken);
  waker.join();
  // While the wake-up stands, nothing more is read...
  ASSERT_EQ(::write(fds[1], "tial\n", 5), 5);
  EXPECT_EQ(reader.read_line(line, Clock::now() + 24h), LineReader::Result::Woken);
  // ...and once it is taken back, the line comes whole.
  std::uint64_t count = 0;
  ASSERT_EQ(::read(wake, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  ASSERT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Line);
  EXPECT_EQ(line, "partial");
  for (int fd : {fds[0], fds[1], wake})
    ::close(fd);
}

class WriteStdinUntil : public ::testing::Test {
protected:
  // The default action, as in a program that does not ignore SIGPIPE: the
  // write must still come back with EPIPE.
  void SetUp() override { old_ = std::signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { std::signal(SIGPIPE, old_); }

  static Child start(const std::string& script) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.cwd = "/";
    options.in = Stdio::Pipe;
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    return Child::spawn(options);
  }

private:
  void (*old_)(int) = SIG_DFL;
};

TEST_F(WriteStdinUntil, TellsHowTheWriteEnded) {
  const std::string big(1 << 20, 'p');
  {
    Child child = start("exit 0");
    child.wait();
    EXPECT_EQ(child.write_stdin_until(big, Clock::now() + 20s), EPIPE);
  }
  {
    Child child = start("exec sleep 300");
    EXPECT_EQ(child.write_stdin_until(big, Clock::now() + 100ms), ETIMEDOUT);
  }
  {
    Child child = start("exec sleep 300");
    const int wake = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK); // readable from the start
    EXPECT_EQ(child.write_stdin_until(big, Clock::now() + 24h, wake), ECANCELED);
    ::close(wake);
  }
  {
    Child child = start("cat >/dev/null");
    EXPECT_EQ(child.write_stdin_until(big, Clock::now() + 60s), 0);
    child.close_stdin();
    EXPECT_TRUE(child.wait().success());
  }
}

} // namespace
} // namespace ovrin::process
