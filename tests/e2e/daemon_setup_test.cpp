// `daemon --init` and `daemon --install`: the files they write and what they
// print.

#include "support/ovrin_runner.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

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
  ASSERT_EQ(s.ovrin({"daemon", "--install", "--init"}).status, 0);
  s.ovrin({"daemon", "--install", "--stop"});
  EXPECT_FALSE(fs::exists(s.user_home() / "Library"));

  // An edited file, and a dangling link, are both left alone.
  write_text(config, "# mine\n");
  const CommandResult again = s.ovrin({"daemon", "--init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: " + config.string() + " already exists — edit it instead\n");
  EXPECT_EQ(read_text(config), "# mine\n");
  fs::remove(config);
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
  const std::vector<std::pair<std::string, std::string>> env = {{"HOME", user_home.string()},
                                                                {"OVRIN_HOME", "h"}};
  const fs::path plist = user_home / "Library/LaunchAgents/com.telvarine.ovrin.plist";
  const std::string log = (s.dir() / "h" / "daemon.log").string();
  const std::string expected_out =
      "wrote " + plist.string() +
      "\n(re)load it:\n"
      "  launchctl bootout gui/$(id -u)/com.telvarine.ovrin 2>/dev/null; \\\n"
      "  launchctl bootstrap gui/$(id -u) " +
      plist.string() +
      "\n"
      "unload it:  launchctl bootout gui/$(id -u)/com.telvarine.ovrin\n"
      "log:        " +
      log + "\n";

  const CommandResult first = s.ovrin({"daemon", "--install"}, "", env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, expected_out);
  const std::string text = read_text(plist);
  const std::string home_xml = s.dir().string() + "/Ann &amp; Bo";
  EXPECT_NE(text.find("    <string>" + fs::canonical(OVRIN_BINARY).string() + "</string>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>StandardOutPath</key><string>" + log + "</string>"), std::string::npos)
      << text;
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

TEST(DaemonInstall, NeedsHome) {
  Scratch s;
  const CommandResult r = s.shell("unset HOME; \"$OVRIN\" daemon --install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: HOME is unset: environment variable not found\n");
}

} // namespace
} // namespace ovrin::testing
