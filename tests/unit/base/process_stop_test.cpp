// Stopping children from another thread, and the start time of a process.

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/process_identity.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_script.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <stop_token>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace ovrin::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::shell_script;
namespace fs = std::filesystem;

// For one test, orphans of our children become our children instead of
// init's, so the test can reap the killed grandchildren itself and then see
// their group empty, whatever init does with zombies.
class AdoptOrphans {
public:
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps whatever of group `pgid` became ours.
void reap_group(pid_t pgid) {
  while (::waitpid(-pgid, nullptr, 0) > 0) {
  }
}

// Reaps whatever of group `pgid` became ours, then tells whether anything
// of the group is left.
bool group_gone(pid_t pgid) {
  reap_group(pgid);
  return ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

// Waits (bounded, generously) until `path` exists: the child's way of saying
// it has got as far as the test needs.
void await_file(const fs::path& path) {
  const auto give_up = Clock::now() + 60s;
  while (!fs::exists(path) && Clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(path)) << path;
}

// A thread that asks `stop` to stop as soon as `path` exists.
std::jthread stop_once_file_appears(const fs::path& path, std::stop_source& stop) {
  return std::jthread([path, &stop] {
    await_file(path);
    stop.request_stop();
  });
}

TEST(ChildStop, AStopFromAnotherThreadEndsTheWholeGroup) {
  AdoptOrphans adopt;
  testing::TempDir dir;
  const fs::path up = dir.path() / "up";
  // The grandchild is in the shell's group; both sleep until killed.
  SpawnOptions options = shell_script("sleep 300 & touch '" + up.string() + "'; sleep 300");
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  Child child = Child::spawn(options);
  const pid_t pgid = child.pid();
  ASSERT_EQ(::getpgid(pgid), pgid);
  await_file(up);
  ASSERT_EQ(::kill(-pgid, 0), 0);

  std::stop_source stop;
  std::jthread stopper([&] {
    // Most likely after the owner has begun waiting; either way the stop
    // must end the group.
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_EQ(child.wait(stop.get_token()).signal, SIGKILL);
  stopper.join();
  EXPECT_TRUE(group_gone(pgid));
}

TEST(ChildStop, AStopRequestedBeforeTheWaitKillsAtOnce) {
  Child child = Child::spawn(shell_script("sleep 300"));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(child.wait(stop.get_token()).signal, SIGKILL);
}

TEST(ChildStop, AWaitWithoutAStopEndsNormally) {
  Child child = Child::spawn(shell_script("exit 5"));
  std::stop_source stop;
  EXPECT_EQ(child.wait(stop.get_token()).code, 5);
  // Requesting the stop after the end touches nothing.
  stop.request_stop();
  EXPECT_EQ(child.wait().code, 5);
}

TEST(ChildStop, AGuardedReadEndsWhenTheStopClosesThePipes) {
  AdoptOrphans adopt;
  SpawnOptions options = shell_script("echo ready; sleep 300 & sleep 300");
  options.err = Stdio::Null;
  Child child = Child::spawn(options);
  const pid_t pgid = child.pid();
  std::stop_source stop;
  LineReader reader(child.stdout_fd());
  std::string line;
  {
    const Child::StopGuard guard = child.kill_on_stop(stop.get_token());
    ASSERT_EQ(reader.read_line(line, Clock::now() + 60s), LineReader::Result::Line);
    EXPECT_EQ(line, "ready");
    std::jthread stopper([&] { stop.request_stop(); });
    // Both sleeps hold the pipe: end of file means both are dead.
    EXPECT_EQ(reader.read_line(line, Clock::now() + 60s), LineReader::Result::Eof);
  }
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_TRUE(group_gone(pgid));
}

TEST(RunStop, AStopEndsTheRunKeepingItsOutput) {
  AdoptOrphans adopt;
  testing::TempDir dir;
  const fs::path up = dir.path() / "up";
  const fs::path group = dir.path() / "group";
  std::stop_source stop;
  std::jthread stopper = stop_once_file_appears(up, stop);
  const Output result = run(shell_script("echo started; echo $$ > '" + group.string() +
                                         "'; sleep 300 & touch '" + up.string() + "'; sleep 300"),
                            {}, {}, stop.get_token());
  stopper.join();
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_EQ(result.out, "started\n");
  // What the shell started (the sleep, a `touch` the kill caught) was orphaned
  // with it and adopted by this process: reaped here, it leaves no zombie for
  // a later test that counts children. Waited for, never signalled: the
  // group's id comes from a file.
  reap_group(static_cast<pid_t>(std::stoll(testing::read_text(group))));
}

TEST(RunStop, AStopIsHeardEvenWhileAnEscapedProcessHoldsThePipes) {
  AdoptOrphans adopt;
  testing::TempDir dir;
  const fs::path up = dir.path() / "up";
  std::stop_source stop;
  std::jthread stopper = stop_once_file_appears(up, stop);
  // `setsid` takes the sleep out of the group, so killing the group leaves
  // it holding stdout open; only the stop's own wake-up ends the read. The
  // shell marks its progress by itself, with no `touch` of its own that the
  // kill could leave to this process as one more orphan to reap.
  const Output result =
      run(shell_script("setsid sleep 300 & echo $!; : > '" + up.string() + "'; wait"), {}, {},
          stop.get_token());
  stopper.join();
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.status.signal, SIGKILL);
  // The escaped sleep, orphaned by the kill, is now this process's own
  // child: end it. Its pid comes from the shell's output, so it is signalled
  // only once the wait confirms it is an unreaped child of ours, whose pid
  // cannot have been handed to another process.
  const long long escaped = std::stoll(result.out);
  ASSERT_GT(escaped, 1);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(escaped), &info, WEXITED | WNOHANG | WNOWAIT), 0)
      << "the escaped sleep is not this process's child";
  ::kill(static_cast<pid_t>(escaped), SIGKILL);
  ::waitpid(static_cast<pid_t>(escaped), nullptr, 0);
}

TEST(RunStop, WithoutAStopNothingChanges) {
  std::stop_source stop;
  const Output result = run(shell_script("echo ok"), {}, {}, stop.get_token());
  EXPECT_FALSE(result.stopped);
  EXPECT_TRUE(result.status.success());
  EXPECT_EQ(result.out, "ok\n");
}

TEST(ChildStop, KillingFromManyThreadsWhileTheOwnerReapsIsSafe) {
  // Kills race the reap; the child's lock keeps each of them either before
  // the reap or a no-op after it.
  for (int round = 0; round < 20; ++round) {
    Child child = Child::spawn(shell_script("exit 0"));
    std::vector<std::jthread> killers;
    for (int i = 0; i < 4; ++i)
      killers.emplace_back([&] { child.kill_group(SIGKILL); });
    const ExitStatus status = child.wait();
    killers.clear();
    EXPECT_TRUE(status.success() || status.signal == SIGKILL) << status.describe();
  }
}

std::string ps_start_time(pid_t pid) {
  SpawnOptions options;
  options.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)};
  options.cwd = "/";
  options.err = Stdio::Null;
  // The one form start times are kept in, whatever zone the tests run in.
  options.env_set = {{"TZ", "UTC0"}, {"LC_ALL", "C"}};
  const Output output = run(options);
  EXPECT_TRUE(output.status.success()) << output.status.describe();
  std::string text = output.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  while (!text.empty() && text.front() == ' ')
    text.erase(0, 1);
  return text;
}

TEST(StartTime, AgreesWithPsForOurselvesAndAChild) {
  EXPECT_EQ(start_time(::getpid()), ps_start_time(::getpid()) + " UTC");
  Child child = Child::spawn(shell_script("sleep 300"));
  EXPECT_EQ(start_time(child.pid()), ps_start_time(child.pid()) + " UTC");
}

TEST(StartTime, IsOneTextInEveryTimeZoneAndLocale) {
  // A record written by a daemon in UTC is checked from a person's shell in
  // Tokyo: the process must still be recognised.
  {
    testing::ScopedEnv env;
    env.set("TZ", "UTC0").set("LC_ALL", "C");
    ::tzset();
    const std::optional<std::string> in_utc = start_time(::getpid());
    env.set("TZ", "Asia/Tokyo").set("LC_ALL", "C.UTF-8");
    ::tzset();
    EXPECT_EQ(start_time(::getpid()), in_utc);
    EXPECT_TRUE(in_utc.has_value());
  }
  ::tzset();
}

TEST(StartTime, NothingForPidsThatAreNotProcesses) {
  for (long long pid : {0LL, -1LL, 4294967295LL, 2147483648LL}) {
    EXPECT_EQ(start_time(pid), std::nullopt) << pid;
  }
  // A child we started and reaped is gone.
  Child child = Child::spawn(shell_script("exit 0"));
  const pid_t gone = child.pid();
  child.wait();
  EXPECT_EQ(start_time(gone), std::nullopt);
}

// What tells an ovrin process from a stranger when a file gives its pid
// without a start time: the executable it runs, by its path or its file name
// (another install of the same program runs another file). The name a
// process was started by is anybody's to choose and counts only when /proc
// hides the executable.
TEST(RunsThisProgram, OurExecutableOrOurProgramNameAndNothingElse) {
  const std::string our_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const std::filesystem::path sleep_path = std::filesystem::canonical("/bin/sleep");
  testing::TempDir dir;
  Child stranger = Child::spawn(shell_script("exec sleep 300"));
  // Another program started by our program's name (`exec -a`).
  SpawnOptions renamed = shell_script("exec -a '" + our_name + "' sleep 300");
  renamed.argv.front() = "/bin/bash";
  Child namesake = Child::spawn(renamed);
  // Another program started through a link that bears our name.
  const fs::path link = dir / "link" / our_name;
  fs::create_directories(link.parent_path());
  fs::create_symlink(sleep_path, link);
  SpawnOptions through_link;
  through_link.argv = {link.string(), "300"};
  through_link.cwd = "/";
  Child linked = Child::spawn(through_link);
  // Another install: a file of our name, elsewhere.
  const fs::path copy = dir / "install" / our_name;
  fs::create_directories(copy.parent_path());
  fs::copy_file(sleep_path, copy);
  fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
  SpawnOptions installed;
  installed.argv = {copy.string(), "300"};
  installed.cwd = "/";
  Child other_install = Child::spawn(installed);
  // Asked once each runs its program, not the shell that starts it.
  for (const auto& [pid, program] : {std::pair<pid_t, std::string>{stranger.pid(), "sleep"},
                                     {namesake.pid(), "sleep"},
                                     {linked.pid(), "sleep"},
                                     {other_install.pid(), our_name}}) {
    const auto exe = std::filesystem::path("/proc") / std::to_string(pid) / "exe";
    std::error_code ec;
    while (std::filesystem::read_symlink(exe, ec).filename() != program)
      std::this_thread::sleep_for(5ms);
  }
  Child done = Child::spawn(shell_script("exit 0"));
  const pid_t gone = done.pid();
  done.wait();
  const struct {
    const char* why;
    long long pid;
    bool ours;
  } cases[] = {
      {"this process", ::getpid(), true},
      {"another program", stranger.pid(), false},
      {"another program started by our program's name", namesake.pid(), false},
      {"another program started through a link of our name", linked.pid(), false},
      {"an executable of our name elsewhere", other_install.pid(), true},
      {"a process that is gone", gone, false},
      {"pid 0", 0, false},
      {"a negative pid", -1, false},
      {"past the largest pid", 2147483648LL, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runs_this_program(c.pid), c.ours) << c.why;
}

} // namespace
} // namespace ovrin::process
