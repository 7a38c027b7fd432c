// A child spawned with `end_descendants`: whatever it started, however it got
// away from its process group, is gone once the child is reaped.

#include "base/error.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ovrin::Error;
using namespace ovrin::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Scratch = ovrin::testing::TempDir;

SpawnOptions kept_shell(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.cwd = "/";
  options.end_descendants = true;
  return options;
}

// A process that writes its pid into `pid_file`, starts a child of its own
// and runs until killed; its command line carries `marker`, so it can be
// told from a later process that reuses its pid.
std::string leftover(const std::string& marker, const fs::path& pid_file) {
  return "sh -c 'sleep 300 & echo $$ > \"$1\"; while :; do sleep 1; done' " + marker + " '" +
         pid_file.string() + "'";
}

// Waits (in the shell) until every file exists.
std::string await_files(const std::vector<fs::path>& files) {
  std::string script = "for i in $(seq 400); do ";
  for (const fs::path& file : files)
    script += "[ -s '" + file.string() + "' ] && ";
  return script + "break; sleep 0.05; done; ";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether the process named in `pid_file` still runs with `marker` on its
// command line. Read only: the test never signals it.
bool marked_process_runs(const fs::path& pid_file, const std::string& marker) {
  const std::string pid = read_file(pid_file);
  if (pid.empty()) return false;
  std::string cmdline = read_file(fs::path("/proc") / pid.substr(0, pid.find('\n')) / "cmdline");
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  return cmdline.find(marker) != std::string::npos;
}

struct Escape {
  std::string name;
  // How the shell starts the leftover.
  std::string start;
};

std::vector<Escape> escapes(const fs::path& dir, const std::string& tag) {
  auto marker = [&](const char* name) { return "ovrin-keeper-" + tag + "-" + name; };
  return {
      {"own session", "setsid " + leftover(marker("session"), dir / "session") + " &"},
      {"double fork into its own session",
       "( setsid " + leftover(marker("orphan"), dir / "orphan") + " & ) "},
      {"orphan left in the group", "( " + leftover(marker("group"), dir / "group") + " & ) "},
      {"background in the group", leftover(marker("background"), dir / "background") + " &"},
  };
}

std::string start_all(const std::vector<Escape>& cases, const fs::path& dir) {
  std::string script;
  std::vector<fs::path> files;
  for (const Escape& escape : cases)
    script += escape.start + "\n";
  for (const char* name : {"session", "orphan", "group", "background"})
    files.push_back(dir / name);
  return script + await_files(files);
}

void expect_all_gone(const std::vector<Escape>& cases, const fs::path& dir,
                     const std::string& tag) {
  const char* names[] = {"session", "orphan", "group", "background"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = dir / names[i];
    ASSERT_FALSE(read_file(file).empty()) << cases[i].name << ": never started";
    EXPECT_FALSE(marked_process_runs(file, "ovrin-keeper-" + tag + "-" + names[i]))
        << cases[i].name;
  }
}

} // namespace

TEST(Keeper, EverythingTheProgramStartedIsGoneOnceItIsReaped) {
  Scratch scratch;
  const auto cases = escapes(scratch.path(), "exit");
  SpawnOptions options = kept_shell(start_all(cases, scratch.path()) + "echo started; exit 3");
  Child child = Child::spawn(options);
  EXPECT_EQ(child.wait().code, 3);
  EXPECT_TRUE(child.descendants_ended());
  expect_all_gone(cases, scratch.path(), "exit");
  // Everything that held standard output is gone, so it is at its end.
  std::string line;
  LineReader reader(child.stdout_fd());
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Line);
  EXPECT_EQ(line, "started");
  EXPECT_EQ(reader.read_line(line, Clock::now() + 20s), LineReader::Result::Eof);
}

TEST(Keeper, KillingTheChildEndsEverythingItStarted) {
  Scratch scratch;
  const auto cases = escapes(scratch.path(), "kill");
  SpawnOptions options = kept_shell(start_all(cases, scratch.path()) + "echo started; sleep 300");
  Child child = Child::spawn(options);
  std::string line;
  ASSERT_EQ(LineReader(child.stdout_fd()).read_line(line, Clock::now() + 20s),
            LineReader::Result::Line);
  child.kill_group();
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_TRUE(child.descendants_ended());
  expect_all_gone(cases, scratch.path(), "kill");
}

TEST(Keeper, RunEndsWhatTheProgramLeftAndKeepsItsOutput) {
  Scratch scratch;
  const fs::path pid_file = scratch.path() / "left";
  const Output output =
      run(kept_shell("setsid " + leftover("ovrin-keeper-run", pid_file) + " >/dev/null 2>&1 & " +
                     await_files({pid_file}) + "echo out; echo err >&2"),
          {}, 60s);
  EXPECT_TRUE(output.status.success()) << output.status.describe();
  EXPECT_EQ(output.out, "out\n");
  EXPECT_EQ(output.err, "err\n");
  EXPECT_TRUE(output.descendants_ended);
  EXPECT_FALSE(marked_process_runs(pid_file, "ovrin-keeper-run"));
}

TEST(Keeper, UntilTheProgramExitsStillEndsWhatItLeftHoldingThePipes) {
  Scratch scratch;
  const fs::path pid_file = scratch.path() / "left";
  const Output output = run(kept_shell("setsid " + leftover("ovrin-keeper-until", pid_file) +
                                       " & " + await_files({pid_file}) + "echo done"),
                            {}, 60s, {}, keep_all_output, Until::child_exits);
  EXPECT_TRUE(output.status.success()) << output.status.describe();
  EXPECT_EQ(output.out, "done\n");
  EXPECT_FALSE(output.timed_out);
  EXPECT_FALSE(marked_process_runs(pid_file, "ovrin-keeper-until"));
}

TEST(Keeper, TheProgramGetsDefaultDispositionsAndItsEndIsTheChilds) {
  // The keeper ignores what could end it; the program must not inherit that.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
    const Output result = run(kept_shell("kill -" + std::to_string(sig) + " $$; echo survived"));
    EXPECT_EQ(result.status.signal, sig) << result.status.describe();
    EXPECT_EQ(result.out, "") << sig;
  }
}

TEST(Keeper, AProgramThatCannotStartIsTheOperatingSystemsError) {
  Scratch scratch;
  // Executable, but in no format the kernel runs and with no `#!`.
  const fs::path garbage = scratch.path() / "garbage";
  std::ofstream(garbage) << std::string("\x7f"
                                        "ELF\x01\x02garbage",
                                        12);
  fs::permissions(garbage, fs::perms::owner_all);
  SpawnOptions options;
  options.argv = {garbage.string()};
  options.cwd = "/";
  options.end_descendants = true;
  try {
    Child::spawn(options);
    ADD_FAILURE() << "spawned";
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), ENOEXEC) << e.render();
  }
}

TEST(Keeper, AKilledKeeperCannotVouchForWhatWasLeft) {
  Scratch scratch;
  const fs::path pid_file = scratch.path() / "left";
  // Short-lived: once the keeper is gone nothing ends it, and the test
  // signals nobody but its own child.
  Child child = Child::spawn(
      kept_shell("setsid sh -c 'echo $$ > \"$1\"; sleep 2' ovrin-keeper-killed '" +
                 pid_file.string() + "' & " + await_files({pid_file}) + "echo started; sleep 3"));
  std::string line;
  ASSERT_EQ(LineReader(child.stdout_fd()).read_line(line, Clock::now() + 20s),
            LineReader::Result::Line);
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_FALSE(child.descendants_ended());
}

// Something of the program's turns on its keeper: stops it, or holds open
// through /proc the pipe whose closing asks it to end everything. The wait
// still ends, and with it everything the program left.
TEST(Keeper, AProgramTurningOnItsKeeperStillLeavesNothingBehind) {
  struct Move {
    const char* name;
    // Run by the program's shell, in which $PPID is the keeper.
    std::string (*script)(const std::string& leftover_start);
  };
  const Move moves[] = {
      {"stops its keeper",
       [](const std::string& start) { return start + " kill -STOP $PPID; exit 0"; }},
      {"holds the keeper's control pipe open, where it can",
       [](const std::string& start) {
         return "{ command exec 9>/proc/$PPID/fd/3; } 2>/dev/null; " + start + " exec 9>&-; exit 0";
       }},
  };
  for (const Move& move : moves) {
    Scratch scratch;
    const fs::path pid_file = scratch.path() / "left";
    const std::string start =
        "setsid " + leftover("ovrin-keeper-turned", pid_file) + " & " + await_files({pid_file});
    Child child = Child::spawn(kept_shell(move.script(start)));
    EXPECT_TRUE(child.wait().success()) << move.name;
    EXPECT_TRUE(child.descendants_ended()) << move.name;
    EXPECT_FALSE(marked_process_runs(pid_file, "ovrin-keeper-turned")) << move.name;
  }
}

namespace {

// Run by a leftover of the program's: opens the keeper's control and report
// descriptors (3 and 4) anew through /proc, writes an 'e' into the report
// when it got that far, and tells which it took. Whatever it took stays open
// while it sleeps out its two seconds.
constexpr const char* reach_for_keeper = R"(
import os, sys, time
keeper, told = sys.argv[1], sys.argv[2]
took = []
for name, fd in (("control", 3), ("report", 4)):
    try:
        opened = os.open("/proc/%s/fd/%d" % (keeper, fd), os.O_WRONLY)
    except OSError:
        continue
    took.append(name)
    if name == "report":
        os.write(opened, b"e")
with open(told + ".part", "w") as f:
    f.write(" ".join(took) or "nothing")
os.rename(told + ".part", told)
time.sleep(2)
)";

} // namespace

// Another process of the same user opens the keeper's descriptors anew
// through /proc: to hold the control open, or to say falsely that all has
// ended. It gets neither, and a keeper killed before its end cannot be
// vouched for by anyone else.
TEST(Keeper, ALeftoverCannotReopenTheKeepersDescriptors) {
  Scratch scratch;
  const fs::path told = scratch.path() / "took";
  Child child = Child::spawn(kept_shell("setsid python3 -c '" + std::string(reach_for_keeper) +
                                        "' \"$PPID\" '" + told.string() + "' & " +
                                        await_files({told}) + "echo started; sleep 3"));
  std::string line;
  ASSERT_EQ(LineReader(child.stdout_fd()).read_line(line, Clock::now() + 20s),
            LineReader::Result::Line);
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_EQ(read_file(told), "nothing");
  EXPECT_FALSE(child.descendants_ended());
}

// A leftover lowers its keeper's limit on open files to nothing, or to a
// single descriptor: the keeper still finds it and ends it.
TEST(Keeper, ALeftoverCannotBlindTheKeeperByItsLimitOnOpenFiles) {
  for (const char* limit : {"0:0", "1:1"}) {
    Scratch scratch;
    const fs::path pid_file = scratch.path() / "left";
    const fs::path lowered = scratch.path() / "lowered";
    const std::string marker = std::string("ovrin-keeper-nofile-") + limit[0];
    Child child = Child::spawn(kept_shell("prlimit --pid $PPID --nofile=" + std::string(limit) +
                                          " && echo yes > '" + lowered.string() + "'; setsid " +
                                          leftover(marker, pid_file) + " & " +
                                          await_files({pid_file, lowered}) + "exit 0"));
    EXPECT_TRUE(child.wait().success()) << limit;
    ASSERT_EQ(read_file(lowered), "yes\n") << limit;
    EXPECT_TRUE(child.descendants_ended()) << limit;
    EXPECT_FALSE(marked_process_runs(pid_file, marker)) << limit;
  }
}

namespace {

// While it lives, the calling thread, and the keeper it forks without an
// exec, may not signal another user's processes: how a keeper of an
// unprivileged user stands to a leftover started through `sudo`.
class WithoutKillCapability {
public:
  WithoutKillCapability() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[CAP_TO_INDEX(CAP_KILL)].effective &= ~CAP_TO_MASK(CAP_KILL);
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  WithoutKillCapability(const WithoutKillCapability&) = delete;
  WithoutKillCapability& operator=(const WithoutKillCapability&) = delete;
  ~WithoutKillCapability() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool lowered() const { return lowered_; }

private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

} // namespace

// A leftover the keeper may not signal does not end; the keeper gives up
// after a while rather than trying for ever, and does not vouch for it.
TEST(Keeper, AKeeperThatCannotEndALeftoverGivesUpWithoutVouching) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "starting a leftover as another user needs root and setpriv";
  Scratch scratch;
  const fs::path pid_file = scratch.path() / "left";
  const WithoutKillCapability no_kill;
  ASSERT_TRUE(no_kill.lowered());
  // Short-lived, as nothing will end it: the test signals nobody.
  SpawnOptions options = kept_shell(
      "setsid sh -c 'echo $$ > \"$1\"; exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
      "--clear-groups sleep 2' ovrin-keeper-other-user '" +
      pid_file.string() + "' & " + await_files({pid_file}) +
      "until grep -q '^Uid:[[:space:]]*65534' /proc/$(cat '" + pid_file.string() +
      "')/status; do sleep 0.02; done; exit 0");
  options.keeper_give_up_after = 200ms;
  Child child = Child::spawn(options);
  EXPECT_TRUE(child.wait().success());
  EXPECT_FALSE(child.descendants_ended());
}

namespace {

// How many of a keeper's descriptors for ovrin (3 and 4: the control and the
// report) its parent takes by pidfd_getfd, or -1 where the kernel cannot.
int descriptors_taken_from_a_keeper() {
  SpawnOptions options = kept_shell("sleep 5");
  options.in = options.out = options.err = Stdio::Null;
  Child child = Child::spawn(options);
  const long pidfd = ::syscall(SYS_pidfd_open, child.pid(), 0);
  if (pidfd < 0) return -1;
  int taken = 0;
  for (int fd : {3, 4}) {
    const long copy = ::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    if (copy >= 0) ++taken;
    if (copy < 0 && errno == ENOSYS) taken = -1;
    if (copy >= 0) ::close(static_cast<int>(copy));
  }
  ::close(static_cast<int>(pidfd));
  child.kill_group();
  child.wait();
  return taken;
}

} // namespace

// Another process of the same user cannot take the keeper's descriptors,
// which would let it hold the control open or write a false report. Root
// may take anything, so as root the test is that other user, in a process of
// its own that stays dumpable, as an unprivileged ovrin is.
TEST(Keeper, AnotherProcessOfTheSameUserCannotTakeTheKeepersDescriptors) {
  int taken = -1;
  if (::geteuid() != 0) {
    taken = descriptors_taken_from_a_keeper();
  } else {
    const pid_t helper = ::fork();
    if (helper == 0) {
      const gid_t nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        ::_exit(100);
      try {
        const int got = descriptors_taken_from_a_keeper();
        ::_exit(got < 0 ? 101 : got);
      } catch (...) {
        ::_exit(102);
      }
    }
    ASSERT_GT(helper, 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(helper, &raw, 0), helper);
    ASSERT_TRUE(WIFEXITED(raw));
    ASSERT_NE(WEXITSTATUS(raw), 100) << "could not become another user";
    ASSERT_NE(WEXITSTATUS(raw), 102) << "the kept child could not be spawned";
    taken = WEXITSTATUS(raw) == 101 ? -1 : WEXITSTATUS(raw);
  }
  if (taken < 0) GTEST_SKIP() << "the kernel has no pidfd_getfd";
  EXPECT_EQ(taken, 0);
}
