// A child spawned with `end_descendants`: whatever it started, however it got
// away from its process group, is gone once the child is reaped.

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process/keeper.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/capability.h>
#include <optional>
#include <pthread.h>
#include <stop_token>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovrin::process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Scratch = testing::TempDir;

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

TEST(Keeper, AProgramKillingItsOwnGroupLeavesTheKeeperToEndWhatItStarted) {
  // `kill -KILL 0` signals the caller's whole process group: shared with the
  // keeper, it would end the keeper and leave the leftover running for ever.
  Scratch scratch;
  const fs::path pid_file = scratch.path() / "left";
  SpawnOptions options =
      kept_shell("setsid " + leftover("ovrin-keeper-kill0", pid_file) + " >/dev/null 2>&1 & " +
                 await_files({pid_file}) + "kill -KILL 0; sleep 300");
  Child child = Child::spawn(options);
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_TRUE(child.descendants_ended());
  ASSERT_FALSE(read_file(pid_file).empty()) << "the leftover never started";
  EXPECT_FALSE(marked_process_runs(pid_file, "ovrin-keeper-kill0"));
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
// single descriptor, or every limit it may lower to nothing (but the one on
// processor time, whose end kills like any SIGKILL from the user): the
// keeper still finds it and ends it. Nor does a lowered limit cut the
// program short: an orphan that ends meanwhile wakes the keeper, which goes
// on waiting for the program as before.
TEST(Keeper, ALeftoverCannotBlindTheKeeperByItsLimits) {
  struct Lowering {
    const char* name;
    const char* limits;
  };
  const Lowering lowerings[] = {
      {"nofile-0", "--nofile=0:0"},
      {"nofile-1", "--nofile=1:1"},
      {"all", "--nofile=0:0 --sigpending=0:0 --nproc=0:0 --stack=0:0 --as=0:0 --data=0:0 "
              "--rss=0:0 --memlock=0:0 --locks=0:0 --msgqueue=0:0 --fsize=0:0 --core=0:0 "
              "--rtprio=0:0 --nice=0:0"},
  };
  for (const Lowering& lowering : lowerings) {
    SCOPED_TRACE(lowering.name);
    Scratch scratch;
    const fs::path pid_file = scratch.path() / "left";
    const fs::path lowered = scratch.path() / "lowered";
    const fs::path orphan_ended = scratch.path() / "orphan";
    const fs::path finished = scratch.path() / "finished";
    const std::string marker = std::string("ovrin-keeper-limits-") + lowering.name;
    Child child = Child::spawn(
        kept_shell("prlimit --pid $PPID " + std::string(lowering.limits) + " && echo yes > '" +
                   lowered.string() + "'; setsid " + leftover(marker, pid_file) +
                   " & (sh -c 'echo > \"$1\"' sh '" + orphan_ended.string() + "' &); " +
                   await_files({pid_file, lowered, orphan_ended}) + "sleep 0.5; echo yes > '" +
                   finished.string() + "'; exit 0"));
    EXPECT_TRUE(child.wait().success());
    EXPECT_EQ(read_file(finished), "yes\n");
    ASSERT_EQ(read_file(lowered), "yes\n");
    EXPECT_TRUE(child.descendants_ended());
    EXPECT_FALSE(marked_process_runs(pid_file, marker));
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

// A leftover the keeper may not signal does not end: the keeper gives up
// after a while rather than trying for ever, and does not vouch for it. So
// too when that leftover keeps handing the keeper new orphans, which it reaps
// round after round without ever being done: the end still lasts only so long.
TEST(Keeper, AKeeperThatCannotEndALeftoverGivesUpWithoutVouching) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "starting a leftover as another user needs root and setpriv";
  struct Unendable {
    const char* name;
    // On the leftover's command line only.
    const char* marker;
    // What the leftover runs as the other user, inside a single-quoted shell
    // script. Short-lived, as nothing ends it: the test signals nobody.
    const char* program;
    std::chrono::milliseconds give_up_after;
  };
  const Unendable leftovers[] = {
      {"sleeps", "ovrin-keeper-other-user", "sleep 2", 200ms},
      // An orphan every few milliseconds: each ends by itself and is reaped
      // by the keeper.
      {"keeps the keeper busy with new orphans", "ovrin-keeper-orphans",
       "sh -c \"i=0; while [ \\$i -lt 150 ]; do (sleep 0.01 &); sleep 0.02; "
       "i=\\$((i+1)); done\"",
       300ms},
  };
  for (const Unendable& unendable : leftovers) {
    SCOPED_TRACE(unendable.name);
    Scratch scratch;
    const fs::path pid_file = scratch.path() / "left";
    const WithoutKillCapability no_kill;
    ASSERT_TRUE(no_kill.lowered());
    SpawnOptions options = kept_shell(
        "setsid sh -c 'echo $$ > \"$1\"; exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
        "--clear-groups " +
        std::string(unendable.program) + "' " + unendable.marker + " '" + pid_file.string() +
        "' & " + await_files({pid_file}) +
        "until grep -q '^Uid:[[:space:]]*65534' /proc/$(cat '" + pid_file.string() +
        "')/status; do sleep 0.02; done; exit 0");
    options.keeper_give_up_after = unendable.give_up_after;
    Child child = Child::spawn(options);
    EXPECT_TRUE(child.wait().success());
    EXPECT_FALSE(child.descendants_ended());
  }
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

// A process of the user may queue the keeper's end request with sigqueue,
// which lets it claim any sender, ovrin's pid included. Only a request sent
// by kill() (as ovrin sends it) says truly who sent it; a queued one changes
// nothing.
TEST(Keeper, AQueuedEndRequestClaimingOvrinsPidIsNotTaken) {
  SpawnOptions options = kept_shell("read line; exit 3");
  options.in = Stdio::Pipe;
  Child child = Child::spawn(options);
  // From the keeper's parent, as a forged request would claim to be.
  ASSERT_EQ(::sigqueue(child.pid(), keeper::end_request, sigval{}), 0);
  EXPECT_FALSE(child.wait_until(Clock::now() + 300ms)) << "the program was ended";
  child.close_stdin();
  EXPECT_EQ(child.wait().code, 3);
  EXPECT_TRUE(child.descendants_ended());
}

// A program may make its parent, the keeper, its tracer (PTRACE_TRACEME, as
// some do to keep a debugger off): each signal it is sent then stops it, and
// the keeper hears of the stop. The end of the program's own child sends it
// one. The stop is not the program's end: it goes on, and its end is its own.
TEST(Keeper, AProgramThatMadeItsKeeperItsTracerIsNotEndedByItsStops) {
  SpawnOptions options;
  options.argv = {"python3", "-c",
                  "import ctypes, subprocess, sys\n"
                  "if ctypes.CDLL(None).ptrace(0, 0, None, None) != 0: sys.exit(6)\n"
                  "subprocess.run(['true'])\n"
                  "print('went on', flush=True)\n"
                  "sys.exit(5)"};
  options.cwd = "/";
  options.end_descendants = true;
  const Output output = run(options, {}, 60s);
  // Where the system refuses PTRACE_TRACEME (a strict ptrace policy), no
  // program can make the keeper its tracer.
  if (output.status.code == 6) GTEST_SKIP() << "this system refuses PTRACE_TRACEME";
  EXPECT_EQ(output.status.code, 5) << output.status.describe();
  EXPECT_EQ(output.out, "went on\n");
  EXPECT_TRUE(output.descendants_ended);
}

namespace {

// While on, a keeper forked by this test stops itself first thing: once, or
// again each time it is continued. A fork handler, so the stop comes before
// the keeper could say anything; it runs in the forked process only.
enum class KeeperStart { runs, stops_once, stays_stopped };
std::atomic<KeeperStart> keeper_start{KeeperStart::runs};

void stop_forked_keeper() {
  switch (keeper_start.load()) {
  case KeeperStart::runs:
    return;
  case KeeperStart::stops_once:
    // Not again in what the keeper forks in turn: its program.
    keeper_start = KeeperStart::runs;
    ::raise(SIGSTOP);
    return;
  case KeeperStart::stays_stopped:
    for (;;)
      ::raise(SIGSTOP);
  }
}

class KeeperStartsAs {
public:
  explicit KeeperStartsAs(KeeperStart start) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, stop_forked_keeper);
    EXPECT_EQ(registered, 0);
    keeper_start = start;
  }
  KeeperStartsAs(const KeeperStartsAs&) = delete;
  KeeperStartsAs& operator=(const KeeperStartsAs&) = delete;
  ~KeeperStartsAs() { keeper_start = KeeperStart::runs; }
};

// Whether this process has a child at all, ended or not.
bool has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

} // namespace

// Something stops the keeper before it could tell of the program's start
// (any process of the user may). The spawn continues it; one that stays
// stopped fails the spawn within its bound, killed and reaped.
TEST(Keeper, AKeeperStoppedBeforeItsStartNeitherHoldsTheSpawnForEver) {
  {
    SpawnOptions options = kept_shell("exit 4");
    const KeeperStartsAs stopped(KeeperStart::stops_once);
    Child child = Child::spawn(options);
    EXPECT_EQ(child.wait().code, 4);
  }
  {
    SpawnOptions options = kept_shell("exit 4");
    options.keeper_start_within = 300ms;
    const KeeperStartsAs stopped(KeeperStart::stays_stopped);
    try {
      Child::spawn(options);
      ADD_FAILURE() << "spawned";
    } catch (const Error& e) {
      EXPECT_NE(e.render().find("said nothing of its start"), std::string::npos) << e.render();
    }
    EXPECT_FALSE(has_children()) << "the stopped keeper was left unreaped";
  }
}

namespace {

// The command line of the process /proc shows at `dir`, its words joined by
// spaces; empty once it has gone, which may be in the middle of the read.
std::string command_line(const fs::path& dir) {
  std::string cmdline;
  const ovrin::fd::UniqueFd file(::open((dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return cmdline;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file.get(), buf, sizeof buf)) > 0)
    cmdline.append(buf, static_cast<std::size_t>(n));
  return n < 0 ? std::string() : cmdline;
}

// Every process whose command line holds `marker`.
std::vector<std::string> processes_marked(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = command_line(entry.path());
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(marker) != std::string::npos) found.push_back(name);
  }
  return found;
}

// Whether no process holds `marker` any more, waiting for them to go for a
// while: what outlives the keeper may take a moment to end by itself.
bool marked_processes_go(const std::string& marker) {
  for (int i = 0; i < 400; ++i) {
    if (processes_marked(marker).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

} // namespace

// Leftovers of the program stop their keeper again and again, faster than
// anything continues it: it never gets to end anything. The wait for it still
// ends, however the child is ended — its time out, a stop — and the keeper,
// killed, vouches for nothing it could not end.
TEST(Keeper, AKeeperHeldStoppedCannotHoldTheWaitForEver) {
  struct End {
    const char* name;
    std::optional<std::chrono::milliseconds> timeout;
    bool stop;
  };
  const End ends[] = {{"timed out", 500ms, false}, {"stopped", std::nullopt, true}};
  for (const End& end : ends) {
    Scratch scratch;
    // Unique to this case; each stopper ends once its keeper is gone (and so
    // never stops a process that takes the keeper's pid).
    const std::string marker = "ovrin-keeper-stopper-" + scratch.path().filename().string();
    SpawnOptions options =
        kept_shell("sleep 0.1; for i in 1 2 3 4; do setsid sh -c 'while kill -STOP \"$1\" "
                   "2>/dev/null; do :; done' " +
                   marker + " $PPID </dev/null >/dev/null 2>&1 & done; sleep 0.3; exit 0");
    options.keeper_give_up_after = 100ms;
    std::stop_source stop;
    std::jthread stopper;
    if (end.stop) {
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(500ms);
        stop.request_stop();
      });
    }
    // The stoppers may catch the keeper before it told of the program's
    // start: the spawn then fails within its bound, which ends the wait too.
    options.keeper_start_within = 2s;
    bool vouched = false;
    try {
      vouched = run(options, {}, end.timeout, stop.get_token()).descendants_ended;
    } catch (const Error& e) {
      EXPECT_NE(e.render().find("said nothing of its start"), std::string::npos) << e.render();
    }
    stopper = std::jthread();
    const bool left = !processes_marked(marker).empty();
    EXPECT_FALSE(vouched && left) << end.name << ": vouched for a leftover";
    EXPECT_TRUE(marked_processes_go(marker)) << end.name;
  }
}

namespace {

// A copy of every socket `pid` (a child of this test, so the pid is its
// own) holds, taken by pidfd_getfd; empty where the kernel or the system
// refuses.
std::vector<ovrin::fd::UniqueFd> sockets_of(pid_t pid) {
  std::vector<ovrin::fd::UniqueFd> copies;
  const ovrin::fd::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return copies;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const long copy = ::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0);
    if (copy >= 0) copies.emplace_back(static_cast<int>(copy));
  }
  return copies;
}

} // namespace

// The sockets between ovrin and the keeper carry words one way each: ovrin
// cannot be made to queue anything (a descriptor above all) into the
// keeper's end of the report. And when ovrin dies, everything the program
// started ends, even while another process holds copies of ovrin's sockets.
TEST(Keeper, OvrinsSocketsCannotKeepTheKeeperServingAfterItsDeath) {
  {
    Child child = Child::spawn(kept_shell("sleep 5"));
    char byte = 'e';
    iovec part{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = child.program_end_fd();
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    EXPECT_EQ(::sendmsg(child.program_end_fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EPIPE);
    child.kill_group();
    child.wait();
  }
  Scratch scratch;
  const fs::path pid_file = scratch.path() / "left";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A stand-in for ovrin, in a process of its own that the test can kill.
  const pid_t ovrin = ::fork();
  ASSERT_GE(ovrin, 0);
  if (ovrin == 0) {
    try {
      Child child =
          Child::spawn(kept_shell("setsid " + leftover("ovrin-keeper-orphaned", pid_file) + " & " +
                                  await_files({pid_file}) + "sleep 300"));
      [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
      for (;;)
        ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  std::vector<ovrin::fd::UniqueFd> copies = sockets_of(ovrin);
  ASSERT_EQ(::kill(ovrin, SIGKILL), 0);
  ASSERT_EQ(::waitpid(ovrin, nullptr, 0), ovrin);
  if (copies.empty()) GTEST_SKIP() << "the kernel gives no copies of another process's sockets";
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = processes_marked("ovrin-keeper-orphaned").empty();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  // Letting go ends them where the keeper did not.
  copies.clear();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(marked_processes_go("ovrin-keeper-orphaned"));
}

// Orphans in a PID namespace of their own are handed to that namespace's
// first process, not to the keeper. They end all the same: the keeper ends
// that first process, and the kernel everything in its namespace with it.
TEST(Keeper, ALeftoverInAPidNamespaceOfItsOwnEndsWithIt) {
  SpawnOptions probe;
  probe.argv = {"unshare", "--user", "--map-root-user", "--pid", "--fork", "true"};
  probe.cwd = "/";
  if (!run(probe, {}, 60s).status.success())
    GTEST_SKIP() << "this system makes no PID namespace for the user";
  Scratch scratch;
  const fs::path pid_file = scratch.path() / "left";
  const fs::path inside = scratch.path() / "inside.sh";
  const std::string marker = "ovrin-keeper-pidns-" + scratch.path().filename().string();
  // The leftover's parent ends at once, so it is an orphan in the namespace.
  std::ofstream(inside) << "( " << leftover(marker, pid_file)
                        << " & )\nwhile :; do sleep 1; done\n";
  Child child = Child::spawn(kept_shell("setsid unshare --user --map-root-user --pid --fork sh '" +
                                        inside.string() + "' </dev/null >/dev/null 2>&1 & " +
                                        await_files({pid_file}) + "exit 0"));
  EXPECT_TRUE(child.wait().success());
  ASSERT_FALSE(read_file(pid_file).empty()) << "never started";
  EXPECT_TRUE(child.descendants_ended());
  // The pid it wrote is its namespace's: it is looked for by its marker.
  EXPECT_TRUE(processes_marked(marker).empty());
}

} // namespace ovrin::process
