// Start-up and exit as a person sees them: statuses, which stream carries
// what, closed descriptors and readers that go away.

#include "support/contains.hpp"
#include "support/ovrin_runner.hpp"

#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

TEST(Startup, ExitStatusesAndStreams) {
  Scratch s;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool out_empty;
    bool err_empty;
  };
  const Case cases[] = {
      {{"--version"}, 0, false, true},
      {{"--help"}, 0, false, true},
      {{}, 2, true, false},
      {{"task"}, 2, true, false},
      {{"runs", "--limit", "-1"}, 2, true, false},
      {{"run", "r", "--budget", "nan"}, 2, true, false},
      {{"run", "r", "--max-iterations", "0x10"}, 2, true, false},
      {{"list", "surplus"}, 2, true, false},
      {{"daemon", "--force"}, 2, true, false},
      {{"list"}, 0, false, true},
      {{"usage", "web"}, 1, true, false},
  };
  for (const auto& c : cases) {
    const auto r = s.ovrin(c.args);
    std::string label;
    for (const auto& a : c.args)
      label += a + " ";
    EXPECT_EQ(r.status, c.status) << label << r.err;
    EXPECT_EQ(r.out.empty(), c.out_empty) << label << r.out;
    EXPECT_EQ(r.err.empty(), c.err_empty) << label << r.err;
  }
}

TEST(Startup, VersionAndHelp) {
  Scratch s;
  EXPECT_EQ(s.ovrin({"--version"}).out, "ovrin 0.1.0\n");
  const auto bare = s.ovrin({});
  EXPECT_TRUE(contains(bare.err, "Local autonomous Claude Code runner for your own repositories"));
  const auto help = s.ovrin({"help", "run"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "--push-remote"));
  EXPECT_FALSE(contains(help.out, "--push-forge"));
}

TEST(Startup, HelpNeedsNoHomeButCommandsDo) {
  Scratch s;
  const std::string unset_homes = "unset OVRIN_HOME HOME; ";
  EXPECT_EQ(s.shell(unset_homes + "\"$OVRIN\" --help >/dev/null").status, 0);
  for (const std::string command : {"list", "daemon --init", "config"}) {
    const auto r = s.shell(unset_homes + "\"$OVRIN\" " + command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "error: HOME is unset.: environment variable not found\n") << command;
  }
}

TEST(Startup, AnErrorIsOneLineWithItsWholeChain) {
  Scratch s;
  s.write_registry("roots = \"x\"\n");
  const auto r = s.ovrin({"list"});
  EXPECT_EQ(r.status, 1);
  const std::string path = (s.home() / "repos.toml").string();
  // The excerpt of the file folds into the line: where, and what stands there.
  EXPECT_EQ(r.err, "error: parsing " + path +
                       ": TOML parse error at line 1, column 1, at `roots` in `roots = \"x\"`: "
                       "unknown field `roots`, expected `root` or `repos`\n");
  EXPECT_TRUE(r.out.empty());
}

TEST(Startup, AReaderThatGoesAwayEndsTheProgramQuietly) {
  Scratch s;
  s.write_registry("[repos.alpha]\n");
  // The reader opens the pipe and is gone before ovrin writes, so the write
  // fails for certain, however loaded the machine is.
  const auto r = s.shell(R"(mkfifo "$SCRATCH/pipe"
( exec 0<"$SCRATCH/pipe" ) &
reader=$!
exec 4>"$SCRATCH/pipe"
wait $reader
"$OVRIN" list >&4 2>"$SCRATCH/err"
echo $?
cat "$SCRATCH/err")");
  EXPECT_EQ(r.out, "141\n");
  // The same for help and for a reader that takes only the first line.
  const auto help = s.shell(R"("$OVRIN" --help 2>>"$SCRATCH/err2" | head -1 >/dev/null
"$OVRIN" list 2>>"$SCRATCH/err2" | head -0
cat "$SCRATCH/err2"
echo done)");
  EXPECT_EQ(help.out, "done\n");
}

TEST(Startup, AFailedWriteToStandardOutputIsAnError) {
  Scratch s;
  std::filesystem::create_directories(s.home());
  for (const std::string command : {"list", "runs", "--version"}) {
    const auto r = s.shell("\"$OVRIN\" " + command + " >/dev/full");
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "error: writing to standard output: No space left on device\n") << command;
  }
}

TEST(Startup, ClosedStandardDescriptorsAreNotAnError) {
  Scratch s;
  const auto r = s.shell("\"$OVRIN\" list <&- >&- 2>&-; echo $?");
  EXPECT_EQ(r.out, "0\n");
  // A failing command with everything closed still fails with its status.
  const auto f = s.shell("\"$OVRIN\" usage web <&- >&- 2>&-; echo $?");
  EXPECT_EQ(f.out, "1\n");
}

TEST(Startup, EveryCommandLoadsTheWorkspaceFirst) {
  Scratch s;
  std::filesystem::create_directories(s.home());
  const auto r = s.ovrin({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(s.home() / "runs"));
}

} // namespace
} // namespace ovrin::testing
