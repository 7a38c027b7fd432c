// What other processes of the person's may do to a running ovrin: the
// programs a run starts are such processes, and must not reach into it.

#include "base/process.hpp"
#include "support/registered_repo.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovrin::testing {
namespace {

using namespace std::chrono_literals;

// What a process of the same user managed against `pid`.
enum Reached { took_a_descriptor = 1, traced = 2, could_not_try = 100 };

// In a forked process of the test's own user, without the capability that
// lets root trace anything (so that, run as root, it stands where any
// process of an unprivileged user stands): tries to take a descriptor of
// `pid` and to trace it. Only system calls after the fork.
int reach_into(pid_t pid) {
  const pid_t prober = ::fork();
  if (prober < 0) return could_not_try;
  if (prober == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(could_not_try);
    caps[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(could_not_try);
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) ::_exit(could_not_try);
    int reached = 0;
    if (::syscall(SYS_pidfd_getfd, pidfd, 0, 0) >= 0) reached |= took_a_descriptor;
    // Seized, not attached: nothing stops, and the prober's exit lets go.
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) reached |= traced;
    ::_exit(reached);
  }
  int raw = 0;
  if (::waitpid(prober, &raw, 0) != prober || !WIFEXITED(raw)) return could_not_try;
  return WEXITSTATUS(raw);
}

// Opens the writing end of `fifo` once a reader holds it, within a while.
int open_when_read(const std::filesystem::path& fifo) {
  for (int i = 0; i < 400; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

} // namespace

// ovrin, waiting for a task's body, is held by another process of the
// person's: it can neither trace ovrin nor take a descriptor from it. ovrin
// goes on to file the task as ever.
TEST(OwnProcess, AnotherProcessOfTheUserCannotTraceOvrinOrTakeItsDescriptors) {
  Scratch s;
  register_one_repo(s);
  const std::filesystem::path body = s.dir() / "body";
  ASSERT_EQ(::mkfifo(body.c_str(), 0600), 0);
  process::SpawnOptions options;
  options.argv = {OVRIN_BINARY, "task", "new", "r", "Held", "--body-file", body.string()};
  options.cwd = s.dir();
  options.env_set = s.env();
  process::Child ovrin = process::Child::spawn(options);
  // Opened for writing only once ovrin holds it for reading: well past its
  // start.
  const int writer = open_when_read(body);
  ASSERT_GE(writer, 0) << "ovrin never opened the body";
  const int reached = reach_into(ovrin.pid());
  ASSERT_EQ(::write(writer, "held\n", 5), 5);
  ::close(writer);
  const process::Output output = process::finish(std::move(ovrin), {}, 60s);
  EXPECT_TRUE(output.status.success()) << output.err;
  if (reached == could_not_try) GTEST_SKIP() << "the kernel has no pidfds, or caps did not drop";
  EXPECT_EQ(reached & took_a_descriptor, 0);
  EXPECT_EQ(reached & traced, 0);
}

// A limit on file size lowered below what ovrin writes (any process of the
// person's may lower ovrin's): the write fails and ovrin says so, rather
// than being killed in the middle of it.
TEST(OwnProcess, ALoweredFileSizeLimitIsAnErrorNotADeath) {
  Scratch s;
  register_one_repo(s);
  const auto r =
      s.shell("ulimit -f 1; \"$OVRIN\" task new r Large --body \"$(printf '%04000d' 0)\"");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
}

} // namespace ovrin::testing
