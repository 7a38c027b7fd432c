// A child spawned with `end_descendants`: whatever it started, however it got
// away from its process group, is gone once the child is reaped.

#include "base/error.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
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
      {"holds the keeper's control pipe open",
       [](const std::string& start) {
         return "exec 9>/proc/$PPID/fd/3; " + start + " exec 9>&-; exit 0";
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
