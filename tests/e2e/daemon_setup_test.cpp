// `daemon --init` and `daemon --install`: the files they write and what they
// print.

#include "support/ovrin_runner.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// Covers the two setup modes of `ovrin daemon`: `--init`, which writes a starter operator.toml,
// and `--install`, which writes a launchd job under HOME and prints the launchctl commands for it.
// The first must refuse when anything is already at its path, while the second replaces its own
// file on every run. Much of the checking is about quoting, because the same paths pass through
// XML in the job file and through a shell in the printed lines. For that the printed commands are
// really run, against a recording script in place of launchctl.
TEST(DaemonInit, WritesTheStarterOnceAndNeverOverAnything) {
  Scratch s;
  const fs::path config = s.home() / "operator.toml";
  const CommandResult first = s.ovrin({"daemon", "--init"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "wrote " + config.string() + " — edit it, then `ovrin daemon`\n");
  const std::string written = read_text(config);
  EXPECT_EQ(written.rfind("# ~/.ovrin/operator.toml", 0), 0u) << written;

  // --init wins over --install, and so does --stop: nothing is installed.
  fs::remove(config);
  // The config had to be removed first, since `--init` fails on an existing file. Status 0
  // therefore shows that it was `--init` that ran.
  ASSERT_EQ(s.ovrin({"daemon", "--install", "--init"}).status, 0);
  s.ovrin({"daemon", "--install", "--stop"});
  // The job file lives below Library, so a missing Library means no install took place.
  EXPECT_FALSE(fs::exists(s.user_home() / "Library"));

  // An edited file, and a dangling link, are both left alone.
  write_text(config, "# mine\n");
  const CommandResult again = s.ovrin({"daemon", "--init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: " + config.string() + " already exists — edit it instead\n");
  EXPECT_EQ(read_text(config), "# mine\n");
  fs::remove(config);
  // An existence check that follows links would call this path free, and writing through it would
  // create the target.
  fs::create_symlink(s.dir() / "elsewhere.toml", config);
  EXPECT_EQ(s.ovrin({"daemon", "--init"}).status, 1);
  EXPECT_FALSE(fs::exists(s.dir() / "elsewhere.toml"));
}

TEST(DaemonInstall, WritesTheJobUnderHomeAndPrintsHowToLoadIt) {
  Scratch s;
  // A HOME with a space and an ampersand, and a relative OVRIN_HOME, which
  // launchd would otherwise resolve against "/".
  const fs::path user_home = s.dir() / "Ann & Bo";
  fs::create_directories(user_home);
  // OVRIN_HOME is relative to the scratch directory the command runs in, so the log is expected at
  // the absolute path below `s.dir()`.
  const std::vector<std::pair<std::string, std::string>> env = {{"HOME", user_home.string()},
                                                                {"OVRIN_HOME", "h"}};
  const fs::path plist = user_home / "Library/LaunchAgents/com.telvarine.ovrin.plist";
  const std::string log = (s.dir() / "h" / "daemon.log").string();
  // The plist path is in single quotes because the shell would otherwise split it at the space and
  // treat `&` as an operator. The `;` after bootout lets bootstrap run even when no job was loaded
  // and bootout fails.
  const std::string expected_out =
      "wrote " + plist.string() +
      "\n(re)load it:\n"
      "  launchctl bootout gui/$(id -u)/com.telvarine.ovrin 2>/dev/null; \\\n"
      "  launchctl bootstrap gui/$(id -u) '" +
      plist.string() +
      "'\n"
      "unload it:  launchctl bootout gui/$(id -u)/com.telvarine.ovrin\n"
      "log:        " +
      log + "\n";

  const CommandResult first = s.ovrin({"daemon", "--install"}, "", env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, expected_out);
  const std::string text = read_text(plist);
  // In the job file the ampersand must be an XML entity; the printed text above keeps it plain.
  const std::string home_xml = s.dir().string() + "/Ann &amp; Bo";
  // The job names the binary by its absolute path with links resolved.
  EXPECT_NE(text.find("    <string>" + fs::canonical(OVRIN_BINARY).string() + "</string>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>StandardOutPath</key><string>" + log + "</string>"), std::string::npos)
      << text;
  // The home directories are written out in full, and the trailing colon leaves the rest of PATH
  // unchecked.
  EXPECT_NE(
      text.find("<key>PATH</key><string>" + home_xml + "/.cargo/bin:" + home_xml + "/.local/bin:"),
      std::string::npos)
      << text;

  // Again: the same file, the same lines.
  write_text(plist, "stale");
  const CommandResult second = s.ovrin({"daemon", "--install"}, "", env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, expected_out);
  EXPECT_EQ(read_text(plist), text);
}

// The lines `--install` prints, pasted into a shell under a HOME that holds
// a space, quotes and command substitutions: a stand-in `launchctl` records
// its arguments, which must be exactly the paths, and nothing else runs.
TEST(DaemonInstall, ThePrintedCommandsRunNothingButLaunchctlWithTheExactPaths) {
  // The first name holds an apostrophe, which would end a single-quoted string and expose the
  // substitution after it. The others try a substitution alone, then double quotes, backquotes, a
  // variable, a backslash and a glob.
  const char* homes[] = {
      "it's a $(touch marker) home",
      "a $(touch marker) home",
      "\"`touch marker`\" $HOME \\ *",
  };
  for (const char* name : homes) {
    SCOPED_TRACE(name);
    Scratch s;
    const fs::path user_home = s.dir() / name;
    fs::create_directories(user_home);
    const fs::path bin = s.dir() / "bin";
    fs::create_directories(bin);
    // Records one argument per line and closes each call with `--`, so a path split into words
    // would show up as extra lines.
    write_text(bin / "launchctl", "#!/bin/sh\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >>\"$CALLS\"\n"
                                  "echo -- >>\"$CALLS\"\n");
    fs::permissions(bin / "launchctl", fs::perms::owner_all);
    const CommandResult installed =
        s.ovrin({"daemon", "--install"}, "", {{"HOME", user_home.string()}});
    ASSERT_EQ(installed.status, 0) << installed.err;

    // The two lines under "(re)load it:" are one command; "unload it:" gives
    // another.
    const std::string& out = installed.out;
    const std::size_t reload = out.find("(re)load it:\n") + std::string("(re)load it:\n").size();
    const std::size_t unload = out.find("unload it:  ");
    ASSERT_NE(unload, std::string::npos) << out;
    // Everything up to the unload label is taken, keeping the backslash and newline that join the
    // two lines into one command.
    const std::string reload_command = out.substr(reload, unload - reload);
    const std::size_t unload_begin = unload + std::string("unload it:  ").size();
    const std::string unload_command =
        out.substr(unload_begin, out.find('\n', unload_begin) - unload_begin);

    const fs::path calls = s.dir() / "calls";
    // The recording script comes first in PATH, so it is found ahead of a real launchctl; the
    // system directories supply `id`.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", bin.string() + ":/usr/bin:/bin"}, {"CALLS", calls.string()}};
    // Reload runs before unload, which fixes the order of the recorded calls.
    for (const std::string& command : {reload_command, unload_command}) {
      SCOPED_TRACE(command);
      // `sh -n` only parses, so a quoting mistake is reported as a syntax error before anything
      // runs.
      EXPECT_EQ(s.shell("sh -n -c \"$LINE\"", {{"LINE", command}}).status, 0);
      // The command travels in an environment variable, so the outer shell does not interpret it.
      // Running in the scratch directory means a stray `touch marker` leaves its file where the
      // check below looks.
      const CommandResult pasted = s.shell("cd \"$SCRATCH\" && sh -c \"$LINE\"", [&] {
        auto e = env;
        e.emplace_back("LINE", command);
        return e;
      }());
      EXPECT_EQ(pasted.status, 0) << pasted.err;
    }
    const std::string uid = std::to_string(::getuid());
    const std::string plist =
        (user_home / "Library/LaunchAgents/com.telvarine.ovrin.plist").string();
    // Reload gives a bootout and a bootstrap, unload another bootout. The `$(id -u)` in the
    // printed lines must expand, while the plist path must arrive as one unchanged argument.
    EXPECT_EQ(read_text(calls), "bootout\ngui/" + uid +
                                    "/com.telvarine.ovrin\n--\n"
                                    "bootstrap\ngui/" +
                                    uid + "\n" + plist +
                                    "\n--\n"
                                    "bootout\ngui/" +
                                    uid + "/com.telvarine.ovrin\n--\n");
    EXPECT_FALSE(fs::exists(s.dir() / "marker"));
    EXPECT_FALSE(fs::exists(user_home / "marker"));
  }
}

TEST(DaemonInstall, NeedsHome) {
  Scratch s;
  // HOME is removed inside the shell, so the binary starts with the variable absent rather than
  // empty.
  const CommandResult r = s.shell("unset HOME; \"$OVRIN\" daemon --install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: HOME is unset: environment variable not found\n");
}

} // namespace
} // namespace ovrin::testing
