/*
 * Runs real shells, `cat` and `sleep` as children and checks how they are started, fed, read,
 * timed out, killed and reaped. The `Run` tests leave the whole exchange to `run`; most `Child`
 * tests hold a handle and work its descriptors, often with a `LineReader` whose end of file proves
 * that no process still holds the pipe. The `LineReader` tests use plain pipes within this
 * process. A global environment ignores SIGPIPE before the first test, and the tests that write to
 * a finished child depend on it. Timeouts of 20 s and more only bound a hang; those of 3 s and
 * less are expected to run out.
 */
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "support/shell_script.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <set>
#include <stop_token>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovrin::process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::shell_script;

namespace {

// ovrin ignores SIGPIPE for its whole life; the tests run under the same rule
// so writing to a child that has gone shows up as EPIPE.
class IgnoreSigpipe : public ::testing::Environment {
public:
  // An ignored disposition survives both fork and exec, so this also gives the test of default
  // dispositions something to undo.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// environment, so nothing here deletes it; the variable exists only to make the call happen.
[[maybe_unused]] const auto* const ignore_sigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

using testing::TempDir;

// The stream is a temporary, closed at the end of its statement. That order matters: a file still
// open for writing cannot be executed (ETXTBSY), and the mode may be one that forbids writing.
void write_script(const fs::path& path, const std::string& body, fs::perms perms) {
  std::ofstream(path) << body;
  fs::permissions(path, perms);
}

// Blocks signals in the calling thread for one scope, as ovrin's threads do.
class BlockedInThread {
public:
  // Keeps the thread's earlier mask in `saved_`. Only the calling thread is affected, so the child
  // must be started from this same thread to meet the blocked signals.
  explicit BlockedInThread(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals)
      sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  // Puts the whole earlier mask back instead of unblocking the given signals, so one that was
  // blocked before stays blocked. It must run on the thread that constructed the object.
  ~BlockedInThread() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
  sigset_t saved_;
};

// What a descriptor refers to, as /proc names it. For a pipe that is "pipe:[inode]", the same text
// for both ends and in every process, so pipes can be compared where descriptor numbers cannot.
// Throws if the process or the descriptor is gone.
std::string fd_target(pid_t pid, int fd) {
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd));
}

} // namespace

TEST(Run, CapturesBothOutputsAndTheExitCode) {
  const Output result = run(shell_script("printf 'to out'; printf 'to err' >&2; exit 3"));
  EXPECT_EQ(result.out, "to out");
  EXPECT_EQ(result.err, "to err");
  EXPECT_EQ(result.status.code, 3);
  EXPECT_EQ(result.status.signal, 0);
  EXPECT_FALSE(result.status.success());
  EXPECT_FALSE(result.timed_out);
}

// Nearly three megabytes on each stream, numbered lines so the tail shows it is
// the true end: what is kept is bounded, and is the last bytes written.
TEST(Run, KeepsOnlyTheTailOfEachOutputWhenBounded) {
  const std::string script = "seq 1 400000 | tee /dev/stderr";
  constexpr std::size_t bound = 4096;
  const Output result = run(shell_script(script), {}, std::nullopt, {}, bound);
  ASSERT_TRUE(result.status.success()) << result.status.describe();
  for (const std::string* kept : {&result.out, &result.err}) {
    // The tail may grow past the bound but stays under twice its size: here from 4096 to 8191
    // bytes.
    EXPECT_GE(kept->size(), bound);
    EXPECT_LT(kept->size(), 2 * bound);
    // The newline in front of 399999 shows that this line is whole and not the end of a longer
    // text.
    EXPECT_TRUE(kept->ends_with("\n399999\n400000\n"));
  }
}

TEST(Run, FeedsInputWhileTheChildFloodsStderrBeforeReading) {
  // 1 MB on stderr fills the pipe long before the child reads; writing the
  // input first and reading afterwards would deadlock here.
  SpawnOptions options = shell_script("head -c 1048576 /dev/zero >&2; cat");
  options.in = Stdio::Pipe;
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4096)
    input[i] = '\n';

  const Output result = run(options, input, 60s);

  ASSERT_FALSE(result.timed_out);
  EXPECT_TRUE(result.status.success()) << result.status.describe();
  EXPECT_EQ(result.err.size(), 1u << 20);
  EXPECT_EQ(result.out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
  EXPECT_TRUE(result.out == input);
}

TEST(Run, ChildThatStopsReadingIsNotAnError) {
  SpawnOptions options = shell_script("exit 0");
  options.in = Stdio::Pipe;
  // A megabyte is more than a pipe holds by default, so the write cannot finish unread: it meets
  // the closed end and fails with EPIPE. `run` has to take that as the end of the input, not as an
  // error.
  const Output result = run(options, std::string(1 << 20, 'x'));
  EXPECT_TRUE(result.status.success()) << result.status.describe();
}

TEST(Run, HonoursTheWorkingDirectory) {
  TempDir dir;
  // `-P` prints the directory with symbolic links resolved, so the comparison holds only while the
  // temporary directory's own path contains none.
  SpawnOptions options = shell_script("pwd -P");
  options.cwd = dir.path();
  EXPECT_EQ(run(options).out, dir.path().string() + "\n");
}

TEST(Run, RemovesAndSetsEnvironmentVariables) {
  ::setenv("OVRIN_TEST_DROPPED", "inherited", 1);
  ::setenv("OVRIN_TEST_REPLACED", "inherited", 1);
  ::setenv("OVRIN_TEST_KEPT", "inherited", 1);
  // `${NAME-unset}` gives "unset" only for a variable that is missing, not for an empty one. The
  // count covers the three names left: REPLACED, KEPT and ADDED.
  SpawnOptions options =
      shell_script("echo \"${OVRIN_TEST_DROPPED-unset} $OVRIN_TEST_REPLACED "
                   "$OVRIN_TEST_KEPT $OVRIN_TEST_ADDED\"; env | grep -c '^OVRIN_TEST_'");
  options.env_remove = {"OVRIN_TEST_DROPPED"};
  // REPLACED is given twice on purpose: the later entry must win.
  options.env_set = {{"OVRIN_TEST_REPLACED", "first"},
                     {"OVRIN_TEST_ADDED", "added"},
                     {"OVRIN_TEST_REPLACED", "last"}};

  const Output result = run(options);

  ::unsetenv("OVRIN_TEST_DROPPED");
  ::unsetenv("OVRIN_TEST_REPLACED");
  ::unsetenv("OVRIN_TEST_KEPT");
  // Each name appears once: an override replaces, it never duplicates.
  EXPECT_EQ(result.out, "unset last inherited added\n3\n");
}

TEST(Spawn, SearchesThePathOfTheChildsEnvironment) {
  TempDir dir;
  // A script started through its `#!` line gets the path it was found at as `$0`, so the output
  // shows which PATH entry was used.
  write_script(dir.path() / "ovrin-test-hello", "#!/bin/sh\necho hello from $0\n",
               fs::perms::owner_all);
  SpawnOptions options;
  options.argv = {"ovrin-test-hello"};
  options.cwd = "/";
  options.env_set = {{"PATH", "/nonexistent:" + dir.path().string() + ":/bin"}};

  EXPECT_EQ(run(options).out, "hello from " + (dir.path() / "ovrin-test-hello").string() + "\n");
}

TEST(Spawn, FailuresCarryTheOperatingSystemError) {
  TempDir dir;
  // With no execute bit at all even root is refused, so the case gives EACCES whoever runs the
  // tests.
  write_script(dir.path() / "not-executable", "#!/bin/sh\n", fs::perms::owner_read);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    fs::path cwd;
    int os_code;
    std::string rendered;
  };
  // In the last case the program exists and only the directory is missing. Both would be ENOENT,
  // so the "entering ..." prefix is what tells the reader which of the two failed.
  const std::vector<Case> cases = {
      {"not on PATH", {"ovrin-test-no-such-program"}, "/", ENOENT, "No such file or directory"},
      {"missing path", {"/nonexistent/program"}, "/", ENOENT, "No such file or directory"},
      {"empty name", {""}, "/", ENOENT, "No such file or directory"},
      {"not executable", {dir.path() / "not-executable"}, "/", EACCES, "Permission denied"},
      {"missing cwd",
       {"/bin/true"},
       dir.path() / "gone",
       ENOENT,
       "entering " + (dir.path() / "gone").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.argv = c.argv;
    options.cwd = c.cwd;
    try {
      Child::spawn(options);
      ADD_FAILURE() << c.name << ": spawned";
    } catch (const Error& e) {
      EXPECT_EQ(e.os_code(), c.os_code) << c.name;
      EXPECT_EQ(e.render(), c.rendered) << c.name;
    }
  }
}

TEST(Spawn, ChildGetsDefaultDispositionsAndAnEmptyMask) {
  // SIGPIPE is ignored in this process and SIGINT/SIGTERM are blocked in this
  // thread; a shell that inherited either could not die of them.
  BlockedInThread blocked({SIGINT, SIGTERM});
  // SIGPIPE checks the disposition, the other two the mask. An ignored or blocked signal would let
  // the shell go on to print "survived".
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
    const Output result = run(shell_script("kill -" + std::to_string(sig) + " $$; echo survived"));
    EXPECT_EQ(result.status.signal, sig) << result.status.describe();
    EXPECT_EQ(result.out, "") << sig;
  }
}

TEST(Spawn, OnlyTheChosenDescriptorsReachTheChild) {
  // Another child's pipes are open in this process while the second one
  // starts, as when workers run children in parallel.
  SpawnOptions all_piped;
  all_piped.argv = {"/bin/cat"};
  all_piped.cwd = "/";
  all_piped.in = Stdio::Pipe;
  Child first = Child::spawn(all_piped);
  Child second = Child::spawn(all_piped);
  // Once a line has come back, `cat` is past its start-up (which opens and
  // closes files of its own) and waits in read.
  second.write_stdin("ready\n");
  std::string echoed;
  ASSERT_EQ(LineReader(second.stdout_fd()).read_line(echoed, Clock::now() + 20s),
            LineReader::Result::Line);

  // The names of all six pipes, taken from our ends. Since both ends share a name, the child's
  // descriptors can be looked up among them.
  std::set<std::string> our_pipes;
  for (const Child* child : {&first, &second}) {
    for (int fd : {child->stdin_fd(), child->stdout_fd(), child->stderr_fd()}) {
      our_pipes.insert(fd_target(::getpid(), fd));
    }
  }
  std::set<std::string> second_stdio;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(second.pid()) / "fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const std::string target = fd_target(second.pid(), fd);
    // Above 2 only these pipes are refused: other descriptors may be open in the child without
    // failing the test.
    if (fd <= 2) {
      second_stdio.insert(target);
    } else {
      EXPECT_EQ(our_pipes.count(target), 0u) << "descriptor " << fd << " leaked: " << target;
    }
  }
  std::set<std::string> second_pipes;
  for (int fd : {second.stdin_fd(), second.stdout_fd(), second.stderr_fd()}) {
    second_pipes.insert(fd_target(::getpid(), fd));
  }
  // Standard input, output and error of the second child are its own three pipes, with none of the
  // first child's among them.
  EXPECT_EQ(second_stdio, second_pipes);
}

TEST(Run, ParallelRunsEachGetTheirOwnStreams) {
  // A pipe end leaked into a sibling child would keep that `cat` from ever
  // seeing end of file.
  std::vector<Output> results(8);
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A letter for each run, 'a' to 'h', makes mixed-up streams visible. 100000 bytes exceed the
    // 64 KiB a Linux pipe holds by default, so each `cat` must start reading before its input is
    // all written.
    inputs.push_back(std::string(100000, static_cast<char>('a' + i)));
  }
  {
    // Leaving this scope joins the threads, so the results are complete when they are checked. No
    // lock is needed: each thread writes only its own element and the vector is not resized.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // `i` is copied because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        SpawnOptions options;
        options.argv = {"cat"};
        options.cwd = "/";
        options.in = Stdio::Pipe;
        try {
          results[i] = run(options, inputs[i], 60s);
        } catch (const Error& e) {
          // An exception that left the thread's function would end the whole test program. Kept as
          // text instead, it is printed when the comparison below fails.
          results[i].err = e.render();
        }
      });
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i].timed_out) << i;
    EXPECT_TRUE(results[i].out == inputs[i]) << i << ": " << results[i].err;
  }
}

TEST(Run, TimeoutKillsTheGroupAndKeepsEarlierOutput) {
  // The timeout is long enough for a loaded two-core machine to start a
  // shell and let it echo; the sleep is far longer still.
  const Output result = run(shell_script("echo started; sleep 30 & wait"), {}, 3s);
  // Running out of time is reported in the result, not thrown, so the output read before the kill
  // is still available.
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_EQ(result.out, "started\n");
}

// A child that leaves a sleeper holding both its outputs: waited for until
// its outputs close it would time out; waited for until it exits, its status
// and everything it wrote come back, more than a pipe holds included, and
// the sleeper ends with its group.
TEST(Run, UntilTheChildExitsTakesWhatItWroteWithoutWaitingForItsOutputsToClose) {
  // `seq 1 30000` writes 168894 bytes, well over a default pipe of 64 KiB, so the output must be
  // drained while the shell still runs or it would never reach its exit.
  const Output result = run(shell_script("seq 1 30000; echo done >&2; sleep 3600 & exit 4"), {},
                            120s, {}, keep_all_output, Until::child_exits);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code, 4);
  EXPECT_EQ(result.err, "done\n");
  // The same `seq` without a sleeper supplies the expected bytes.
  const Output expected = run(shell_script("seq 1 30000"));
  EXPECT_TRUE(result.out == expected.out) << result.out.size() << " bytes";
}

// Waiting for the exit still feeds the input and still honours a stop.
TEST(Run, UntilTheChildExitsStillFeedsInputAndStops) {
  // `cat` returns only at end of file, so the shell reaches `exit 0` only once `run` has written
  // all the input and closed the pipe.
  SpawnOptions options = shell_script("cat; sleep 3600 & exit 0");
  options.in = Stdio::Pipe;
  const std::string input(300 * 1024, 'i');
  const Output fed = run(options, input, 120s, {}, keep_all_output, Until::child_exits);
  EXPECT_TRUE(fed.status.success());
  EXPECT_TRUE(fed.out == input) << fed.out.size() << " bytes";

  std::stop_source stop;
  // Requested before the run begins: a stop that is already set must count as much as one that
  // arrives during the wait.
  stop.request_stop();
  const Output stopped = run(shell_script("sleep 3600"), {}, 120s, stop.get_token(),
                             keep_all_output, Until::child_exits);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.status.signal, SIGKILL);
}

TEST(Run, TimeoutAppliesWhenNothingIsPiped) {
  SpawnOptions options = shell_script("sleep 30");
  // With the outputs sent to /dev/null there is no output pipe to wait on, so the timeout has to
  // bound the wait for the exit itself.
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  const Output result = run(options, {}, 100ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status.signal, SIGKILL);
}

TEST(Child, KillGroupReachesGrandchildren) {
  SpawnOptions options = shell_script("sleep 30 & wait");
  options.err = Stdio::Null;
  Child child = Child::spawn(options);
  // The kill may come before the shell has started its sleep; either order ends in SIGKILL and
  // then end of file.
  child.kill_group();
  EXPECT_EQ(child.wait().signal, SIGKILL);
  // The backgrounded sleep holds stdout too: end of file means it is gone.
  LineReader reader(child.stdout_fd());
  std::string line;
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Eof);
}

TEST(Child, WhatAChildLeavesRunningInItsGroupEndsWithIt) {
  // The shell exits at once, leaving a background sleep that holds stdout.
  SpawnOptions options = shell_script("sleep 30 & exit 3");
  options.err = Stdio::Null;
  Child child = Child::spawn(options);
  // Nothing here calls `kill_group`. The sleep would hold stdout for 30 s, so end of file within
  // 20 s means that waiting for the shell also ended the rest of its group.
  EXPECT_EQ(child.wait().code, 3);
  LineReader reader(child.stdout_fd());
  std::string line;
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Eof);
}

TEST(Child, AChildSharingOurGroupIsSignalledAlone) {
  SpawnOptions options = shell_script("sleep 30");
  // The child stays in the test program's own group. Here `kill_group` must signal the one
  // process: a SIGKILL to the group would end the tests too.
  options.own_process_group = false;
  Child child = Child::spawn(options);
  EXPECT_EQ(::getpgid(child.pid()), ::getpgrp());
  child.kill_group(SIGKILL);
  EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST(Child, EveryLiveGroupCanBeKilledAtOnce) {
  Child first = Child::spawn(shell_script("sleep 30"));
  Child second = Child::spawn(shell_script("sleep 30 & wait"));
  Child done = Child::spawn(shell_script("exit 0"));
  // Reaped before the sweep: from then on its pid may be given to another process and no longer
  // stands for a group of ours.
  EXPECT_TRUE(done.wait().success());
  kill_all_child_groups();
  EXPECT_EQ(first.wait().signal, SIGKILL);
  EXPECT_EQ(second.wait().signal, SIGKILL);
}

TEST(Run, TimeoutHoldsAgainstAChildThatKeepsThePipesFull) {
  // `yes` keeps the pipe readable without pause, so the deadline must also be checked between
  // reads, not only when there is nothing to read.
  const Output result = run(shell_script("yes"), {}, 300ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status.signal, SIGKILL);
}

TEST(Run, AnEnormousTimeoutMeansNone) {
  // Added to the current time, this value would overflow the clock's 64-bit nanoseconds, and a
  // deadline that wrapped into the past would kill the child at once.
  const Output result = run(shell_script("echo ok"), {}, std::chrono::milliseconds::max());
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.status.success());
  EXPECT_EQ(result.out, "ok\n");
}

TEST(Child, DroppingKillsAndReaps) {
  SpawnOptions options = shell_script("sleep 30");
  pid_t pid;
  {
    Child child = Child::spawn(options);
    pid = child.pid();
    EXPECT_TRUE(process_alive(pid));
  }
  int raw;
  // ECHILD says that this pid is no longer a child of ours, so it was reaped as well as killed: a
  // zombie would return its pid, a running child 0. WNOHANG keeps a failure from blocking.
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, MovedFromHandleOwnsNothing) {
  Child first = Child::spawn(shell_script("exit 4"));
  Child second = std::move(first);
  // Both handles are destroyed at the end of the test. If the source kept its values, it could
  // signal or close what now belongs to the other.
  EXPECT_EQ(first.pid(), -1);
  EXPECT_EQ(first.stdout_fd(), -1);
  // It must not wait for "any child", which would steal another's status.
  EXPECT_THROW(first.wait(), Error);
  EXPECT_EQ(second.wait().code, 4);
}

TEST(Child, WaitingReportsTheEndOnceAndKeepsIt) {
  Child child = Child::spawn(shell_script("sleep 30"));
  EXPECT_EQ(child.try_wait(), std::nullopt);
  // A deadline that passes gives no status and leaves the child running, ready for the signal
  // below.
  EXPECT_EQ(child.wait_until(Clock::now() + 20ms), std::nullopt);
  child.kill_group(SIGTERM);
  const auto ended = child.wait_until(Clock::now() + 20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
  // The kernel gives out an exit status only once, so these later calls must answer from what the
  // child object kept.
  EXPECT_EQ(child.try_wait()->signal, SIGTERM);
  EXPECT_EQ(child.wait().signal, SIGTERM);
}

TEST(Child, WritesToStdinAndClosingGivesEndOfFile) {
  SpawnOptions options;
  options.argv = {"cat"};
  options.cwd = "/";
  options.in = Stdio::Pipe;
  Child child = Child::spawn(options);
  child.write_stdin("first\nsecond");
  // `cat` sees end of file only when the last write end is closed, and ours is one. Without this
  // the final read would time out.
  child.close_stdin();
  EXPECT_EQ(child.stdin_fd(), -1);

  LineReader reader(child.stdout_fd());
  std::string line;
  const auto deadline = Clock::now() + 20s;
  ASSERT_EQ(reader.read_line(line, deadline), LineReader::Result::Line);
  EXPECT_EQ(line, "first");
  ASSERT_EQ(reader.read_line(line, deadline), LineReader::Result::Line);
  // "second" was written without a newline; end of file completes it as a line.
  EXPECT_EQ(line, "second");
  EXPECT_EQ(reader.read_line(line, deadline), LineReader::Result::Eof);
  EXPECT_TRUE(child.wait().success());
}

TEST(Child, WritingToAChildThatHasGoneIsEpipe) {
  SpawnOptions options = shell_script("exit 0");
  options.in = Stdio::Pipe;
  Child child = Child::spawn(options);
  // Waiting first ensures that the read end is closed. Against a live child the short text could
  // just go into the pipe, and the write would succeed.
  child.wait();
  try {
    child.write_stdin("too late");
    ADD_FAILURE() << "write succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), EPIPE);
  }
}

TEST(Child, StreamsNotPipedHaveNoDescriptor) {
  SpawnOptions options = shell_script("cat");
  options.in = Stdio::Null;
  options.out = Stdio::Null;
  options.err = Stdio::Inherit;
  Child child = Child::spawn(options);
  // A descriptor exists on our side only for a piped stream; /dev/null and an inherited stream
  // both give -1.
  EXPECT_EQ(child.stdin_fd(), -1);
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_EQ(child.stderr_fd(), -1);
  // /dev/null as input: `cat` ends at once.
  EXPECT_TRUE(child.wait().success());
}

namespace {
// Every line `written` gives through a pipe; a line the reader cut ends in
// "✂".
std::vector<std::string> all_lines(const std::string& written,
                                   std::size_t max_line = LineReader::no_max_line) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The writing has its own thread because a text longer than the pipe holds would block before
  // the reader had begun. The writer's close is what gives the reader its end of file.
  std::jthread writer([&] {
    std::string_view rest = written;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      // A write may take only part of the text, so the loop goes on with what is left.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], -1, max_line);
  std::vector<std::string> lines;
  std::string line;
  LineReader::Result result;
  while ((result = reader.read_line(line, Clock::now() + 20s)) == LineReader::Result::Line) {
    lines.push_back(reader.cut() ? line + "✂" : line);
  }
  writer.join();
  ::close(fds[0]);
  // A timeout ends the loop above as well; this tells it from a real end of file.
  EXPECT_EQ(result, LineReader::Result::Eof);
  return lines;
}
} // namespace

TEST(LineReader, SplitsLines) {
  const std::string long_line(300000, 'z'); // several times the initial buffer
  struct Case {
    std::string written;
    std::vector<std::string> lines;
  };
  // Only '\n' ends a line: a '\r' stays in the text. A final newline adds no empty line after it,
  // while text after the last newline counts as a line.
  const std::vector<Case> cases = {
      {"", {}},
      {"one\n", {"one"}},
      {"a\nbb\n\nlast", {"a", "bb", "", "last"}},
      {"\n\n", {"", ""}},
      {"crlf\r\n", {"crlf\r"}},
      {long_line + "\n" + "after", {long_line, "after"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_lines(c.written), c.lines) << c.written.substr(0, 40);
  }
}

TEST(LineReader, ALineLongerThanTheLongestIsCutAndItsRestDropped) {
  const std::string long_line(300000, 'z'); // many reads, and more than the buffer may hold
  struct Case {
    std::string written;
    std::size_t max_line;
    std::vector<std::string> lines;
  };
  // A line of exactly the longest length is whole: with 4, "abcd" is kept and "abcde" is cut to
  // "abcd". The last two cases test the same edge at 299999 and 300000 bytes, where the line takes
  // many reads.
  const std::vector<Case> cases = {
      {"abcd\nabcde\nabcdefghij\nx", 4, {"abcd", "abcd✂", "abcd✂", "x"}},
      {"abcdefgh", 4, {"abcd✂"}},
      {"abcd", 4, {"abcd"}},
      {"\n\nabcdef\n\n", 4, {"", "", "abcd✂", ""}},
      {long_line + "\nafter\n" + long_line,
       100000,
       {std::string(100000, 'z') + "✂", "after", std::string(100000, 'z') + "✂"}},
      {long_line + "\n", 299999, {std::string(299999, 'z') + "✂"}},
      {long_line + "\n", 300000, {long_line}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_lines(c.written, c.max_line), c.lines) << c.written.substr(0, 40);
  }
}

TEST(LineReader, TheRestOfACutLineIsDroppedAcrossATimeout) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0], -1, 4);
  std::string line;
  ASSERT_EQ(::write(fds[1], "abcdefg", 7), 7);
  // Seven bytes without a newline already exceed the limit of 4, so the cut line is given at once,
  // without waiting for its end.
  ASSERT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Line);
  EXPECT_EQ(line, "abcd");
  EXPECT_TRUE(reader.cut());
  // "efg" belongs to the line already given. The reader drops it, finds no newline, and must
  // remember across the timeout that it is still dropping.
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20ms), LineReader::Result::Timeout);
  // "hij\n" finishes the cut line and is dropped too, so the next line given is "next".
  ASSERT_EQ(::write(fds[1], "hij\nnext\n", 9), 9);
  ASSERT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Line);
  EXPECT_EQ(line, "next");
  // `cut()` speaks of the latest line only: the whole line "next" clears it.
  EXPECT_FALSE(reader.cut());
  ::close(fds[1]);
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Eof);
  ::close(fds[0]);
}

TEST(LineReader, TimeoutKeepsThePartialLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  std::string line = "untouched";

  EXPECT_EQ(reader.read_line(line, Clock::now() + 20ms), LineReader::Result::Timeout);
  ASSERT_EQ(::write(fds[1], "par", 3), 3);
  // "par" stays in the reader and not with the caller, so the next read can join "tial" to it.
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20ms), LineReader::Result::Timeout);
  ASSERT_EQ(::write(fds[1], "tial\nnext", 9), 9);
  ASSERT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Line);
  EXPECT_EQ(line, "partial");
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20ms), LineReader::Result::Timeout);
  ::close(fds[1]);
  // After the close the unfinished "next" comes out first as a line; end of file is reported only
  // by the read after it.
  ASSERT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Line);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Eof);
  ::close(fds[0]);
}

TEST(ExitStatus, Describe) {
  struct Case {
    ExitStatus status;
    std::string text;
    bool success;
  };
  // Each status is a code and a signal. A death by signal has the code -1, so it cannot be
  // mistaken for an exit with 0.
  const std::vector<Case> cases = {
      {{0, 0}, "exit status: 0", true},
      {{3, 0}, "exit status: 3", false},
      {{-1, SIGKILL}, "signal: 9 (SIGKILL)", false},
      {{-1, SIGTERM}, "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.describe(), c.text);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
}

TEST(ProcessAlive, OnlyPlausiblePidsOfLiveProcesses) {
  EXPECT_TRUE(process_alive(::getpid()));
  // To `kill`, 0 and -1 mean whole sets of processes, so they would seem alive. The large values
  // must be refused before they are narrowed to a 32-bit pid: LLONG_MAX would become -1 and
  // LLONG_MIN 0.
  for (long long pid : {0LL, -1LL, 2147483648LL, LLONG_MIN, LLONG_MAX}) {
    EXPECT_FALSE(process_alive(pid)) << pid;
  }
}

} // namespace ovrin::process
