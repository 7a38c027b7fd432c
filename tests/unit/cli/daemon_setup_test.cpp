// The daemon's set-up texts: the starter configuration and the launchd job.

#include "base/process.hpp"
#include "cli/daemon_setup.hpp"
#include "support/temp_dir.hpp"
#include "workspace/operator_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace ovrin::cli {
namespace {

// Both texts are judged by the readers that would consume them as well as by comparison. The
// starter configuration goes through the operator loader twice, once as shipped, where it must
// equal the defaults, and once with its examples uncommented. The launchd job is compared with a
// fixed text for plain paths, then parsed by Python for paths that need escaping. That last test
// needs `python3` to be found when it is spawned.
TEST(StarterOperatorToml, LoadsStrictlyAsTheDefaults) {
  testing::TempDir home;
  testing::write_text(home / "operator.toml", std::string(starter_operator_toml()));
  EXPECT_EQ(workspace::load_operator(home.path()), workspace::default_operator());
  EXPECT_EQ(starter_operator_toml().back(), '\n');
}

// A comment line that holds a table header or a `key = value` line.
bool is_commented_toml(std::string_view line) {
  if (line.rfind("# ", 0) != 0) return false;
  line.remove_prefix(2);
  if (line.rfind('[', 0) == 0) return true;
  // For `# pr = true` the key ends at index 2 and the next character that is not a space is `=`,
  // so the line counts. In prose such as `# a person starts`, the key ends after `a` and `p`
  // follows, so it does not.
  const auto key_end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_");
  return key_end != 0 && key_end != line.npos &&
         line.substr(line.find_first_not_of(' ', key_end)).rfind('=', 0) == 0;
}

TEST(StarterOperatorToml, ItsCommentedExamplesAreValid) {
  // A person starts from the commented keys and stanzas by uncommenting them.
  std::string uncommented;
  std::string_view text = starter_operator_toml();
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // This relies on every line ending in a newline, the last included, as the test above asserts.
    // Without one, `end` would be `npos`, `end + 1` would wrap to 0 and the loop would never
    // finish.
    text.remove_prefix(end + 1);
    // Prose comments keep their `# ` and stay comments, so only the examples become live
    // configuration.
    if (is_commented_toml(line)) line.remove_prefix(2);
    uncommented.append(line).push_back('\n');
  }
  const workspace::Operator config = workspace::parse_operator(uncommented);
  EXPECT_EQ(config.daemon.triage_hour_utc, 3u);
  EXPECT_EQ(config.models.incident, "opus");
  EXPECT_EQ(config.models.ceiling, "opus");
  // The size is asserted fatally because the `at` calls below throw when a stanza is missing.
  ASSERT_EQ(config.repos.size(), 2u) << uncommented;
  EXPECT_TRUE(config.repos.at("website").pr);
  EXPECT_TRUE(config.repos.at("engine").loop);
  EXPECT_EQ(config.repos.at("engine").merge_kinds, std::vector<std::string>{"docs"});
  EXPECT_EQ(config.repos.at("engine").siblings.size(), 2u);
}

constexpr const char* kPlainPlist =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.telvarine.ovrin</string>
  <key>ProgramArguments</key>
  <array>
    <string>/opt/ovrin/bin/ovrin</string>
    <string>daemon</string>
  </array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>StandardOutPath</key><string>/Users/ann/.ovrin/daemon.log</string>
  <key>StandardErrorPath</key><string>/Users/ann/.ovrin/daemon.log</string>
  <key>EnvironmentVariables</key>
  <dict>
    <key>PATH</key><string>/Users/ann/.cargo/bin:/Users/ann/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin</string>
  </dict>
</dict>
</plist>
)";

TEST(LaunchdPlist, IsTheFixedText) {
  EXPECT_EQ(launchd_plist("/opt/ovrin/bin/ovrin", "/Users/ann/.ovrin/daemon.log", "/Users/ann"),
            kPlainPlist);
}

// What Python's own property-list reader makes of the text, as JSON.
nlohmann::json parsed_by_plistlib(const std::string& plist) {
  process::SpawnOptions options;
  options.argv = {"python3", "-c",
                  "import json, plistlib, sys\n"
                  "print(json.dumps(plistlib.loads(sys.stdin.buffer.read())))\n"};
  options.cwd = "/";
  options.in = process::Stdio::Pipe;
  const process::Output out = process::run(options, plist);
  EXPECT_TRUE(out.status.success()) << out.err;
  // The check above does not stop the function, so empty output from a failed Python becomes JSON
  // null and the caller's comparison fails instead of the parse throwing.
  return nlohmann::json::parse(out.out.empty() ? "null" : out.out);
}

TEST(LaunchdPlist, ParsesAsAPropertyListWhateverThePathsHold) {
  // `&` and `<` cannot stand raw in XML text, so the paths come back unchanged only if they were
  // escaped.
  const std::string home = "/Users/A & B <x> é";
  const std::string exe = home + "/bin/ovrin & co";
  const std::string log = home + "/.ovrin/daemon.log";
  const nlohmann::json job = parsed_by_plistlib(launchd_plist(exe, log, home));
  // A braced list whose items are all pairs starting with a string becomes an object, while `{exe,
  // "daemon"}` stays an array. Key order does not matter to the comparison.
  const nlohmann::json expected = {
      {"Label", "com.telvarine.ovrin"},
      {"ProgramArguments", {exe, "daemon"}},
      {"RunAtLoad", true},
      {"KeepAlive", true},
      {"StandardOutPath", log},
      {"StandardErrorPath", log},
      {"EnvironmentVariables",
       {{"PATH", home + "/.cargo/bin:" + home +
                     "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"}}}};
  EXPECT_EQ(job, expected);
}

} // namespace
} // namespace ovrin::cli
