// What the run watches beyond git's configuration: ssh's files, followed
// through every `Include`, and how a change is shown.

#include "run/steering.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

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
