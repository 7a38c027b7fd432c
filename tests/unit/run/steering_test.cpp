// What the run watches beyond git's configuration: ssh's files, followed
// through every `Include`, and how a change is shown.

#include "run/steering.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;

TEST(SshConfigurationFiles, FollowsIncludesThroughGlobsAndTheHome) {
  const testing::TempDir dir;
  const fs::path ssh = dir / ".ssh";
  testing::write_text(ssh / "config", "Host x\n  Include conf.d/*.conf \"~/quoted file\"\n"
                                      "include=/abs/missing\n");
  testing::write_text(ssh / "conf.d" / "a.conf", "INCLUDE nested\n");
  testing::write_text(ssh / "conf.d" / "b.conf", "");
  const std::vector<fs::path> files = ssh_configuration_files(ssh / "config", ssh, dir.path());
  const std::vector<fs::path> expected = {ssh / "config",      ssh / "conf.d" / "a.conf",
                                          ssh / "nested",      ssh / "conf.d" / "b.conf",
                                          dir / "quoted file", "/abs/missing"};
  EXPECT_EQ(files, expected);
}

// An `Include` whose glob walks links that lead back to where they start
// matches without end: the watch reads a bounded number of directory
// entries and moves on, where it would otherwise hang every check (and so
// never hold anything). Each level of the farm below has eight ways back.
TEST(SshConfigurationFiles, AGlobThroughLinksBackToItsOwnDirectoryEnds) {
  const testing::TempDir dir;
  const fs::path ssh = dir / ".ssh";
  fs::create_directories(dir / "farm");
  for (int n = 0; n < 8; ++n)
    fs::create_directory_symlink(".", dir / "farm" / std::to_string(n));
  testing::write_text(ssh / "config", "Include " + (dir / "farm").string() +
                                          "/*/*/*/*/*/*/*/*/*/*/*/*/x\nInclude late\n");
  const std::vector<fs::path> files = ssh_configuration_files(ssh / "config", ssh, dir.path());
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), ssh / "config");
  // Cut short, the glob still leaves the file's later includes watched.
  EXPECT_EQ(files.back(), ssh / "late");
}

// A configuration that includes many large files (here links to one sparse
// file, which cost the disk nothing) must not make every snapshot hold
// gigabytes, two of which are alive at each check: a check that runs out of
// memory is killed before it can hold anything. What a snapshot keeps of
// the files is bounded; past the bound a file is watched by its identity,
// which any write to it moves.
TEST(SteeringSnapshot, KeepsABoundedAmountOfTheWatchedFilesAndStillSeesAWrite) {
  const testing::TempDir dir;
  const testing::GitConfigScope config{dir / "no-config"};
  testing::ScopedEnv env;
  env.set("HOME", (dir / "home").string()).unset("XDG_CONFIG_HOME");
  fs::create_directories(dir / "no-config");
  const fs::path big = dir / "big";
  testing::write_text(big, "[user]\n\tname = Me\n");
  fs::resize_file(big, std::uintmax_t{8} << 20);
  std::string includes = "[include]\n";
  for (int n = 0; n < 32; ++n) {
    const fs::path link = dir / "no-config" / fmt::format("big-{}", n);
    fs::create_symlink(big, link);
    includes += fmt::format("\tpath = {}\n", link.string());
  }
  testing::write_text(dir / "no-config" / ".gitconfig", includes);

  const SteeringSnapshot before = take_steering_snapshot({});
  std::size_t kept = 0;
  for (const Watched& watched : before)
    kept += watched.state.size() + (watched.bytes ? watched.bytes->size() : 0);
  EXPECT_LE(kept, std::size_t{64} << 20);

  { std::ofstream(big, std::ios::app) << "x"; }
  const std::optional<SteeringChange> change = first_change(before, take_steering_snapshot({}));
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->now.name, (dir / "no-config" / "big-0").string());
}

TEST(SteeringChange, ShowsTheLinesEachSideAloneHas) {
  const SteeringChange change{
      .before = {.name = "f", .present = true, .state = "a\nb\nb\n", .bytes = std::nullopt},
      .now = {.name = "f", .present = true, .state = "b\na\nc\n", .bytes = std::nullopt}};
  EXPECT_EQ(change_lines(change), (std::vector<std::string>{"- b", "+ c"}));
  const SteeringChange appeared{
      .before = {.name = "f", .present = false, .state = {}, .bytes = std::nullopt},
      .now = {.name = "f", .present = true, .state = "x\n", .bytes = std::nullopt}};
  EXPECT_EQ(change_lines(appeared), (std::vector<std::string>{"- (absent)", "+ x"}));
}

} // namespace
} // namespace ovrin::run
