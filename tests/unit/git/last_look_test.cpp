// The stand-in for a process beside a run that holds a tracked file mapped
// shared: it stores through the mapping before a turn's look (the page
// dirty, its mapping writable), then once more after it, through the same
// page. On tmpfs that second store moves no time at all; on ext4 the turn's
// look wrote the page back, so it faults and moves the ctime. Either way the
// run's last look commits what the file holds, and a look after it, nothing
// having changed, reports and commits nothing. The same holds for an ignore
// file no look hashes.

#include "git/commit.hpp"
#include "git/repository.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/mapped_file.hpp"
#include "support/sorted.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;
using testing::write_text;

// Lets the clock pass the last write, as a turn's own processes do.
void let_the_clock_pass() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

SweepOutcome look(const fs::path& repo, CheckoutMemory& memory, LookDepth depth) {
  let_the_clock_pass();
  return sweep_checkout(
      *open_repository(repo), memory, depth,
      [](const std::vector<std::string>&) -> std::optional<std::string> { return "swept\n"; },
      checkout_identity);
}

struct Place {
  const char* name;
  fs::path base;
  // Whether the file system there writes pages back and so vouches for the
  // memory.
  bool written_back;
  // The depths of the looks after the first store and after the second: a
  // turn's look sees a store through a mapping only where the pages were
  // written back (on tmpfs not even the first store moves a time).
  LookDepth first, second;
};

void PrintTo(const Place& place, std::ostream* os) {
  *os << place.name;
}

class MappedWrite : public ::testing::TestWithParam<Place> {};

TEST_P(MappedWrite, IsCommittedByTheLookAfterIt) {
  TempDir dir(GetParam().base);
  testing::GitConfigScope config{dir / "no-config"};
  const fs::path repo = dir / "work";
  testing::init_repo(repo);
  write_text(repo / "keep.txt", "keep\n");
  testing::commit_file(repo, "a.txt", "aaaa\n", "first");
  CheckoutMemory memory = remember_fresh_checkout(*open_repository(repo));
  EXPECT_EQ(memory.files_written_back, GetParam().written_back);

  testing::MappedFile mapping(repo / "a.txt");
  ASSERT_TRUE(mapping.mapped());
  mapping.write('b');
  const SweepOutcome turn = look(repo, memory, GetParam().first);
  EXPECT_EQ(turn.changed, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(git(repo, {"show", "HEAD:a.txt"}), "baaa");

  mapping.write('c');
  const SweepOutcome last = look(repo, memory, GetParam().second);
  EXPECT_EQ(last.changed, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(last.commit.has_value());
  EXPECT_EQ(git(repo, {"show", "HEAD:a.txt"}), "caaa");

  const std::string tip = git(repo, {"rev-parse", "HEAD"});
  const SweepOutcome after = look(repo, memory, LookDepth::full);
  EXPECT_EQ(after.changed, std::vector<std::string>{});
  EXPECT_FALSE(after.commit.has_value());
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), tip);
}

INSTANTIATE_TEST_SUITE_P(LastLook, MappedWrite,
                         ::testing::Values(Place{"ExtFourLastLook", testing::outside_tmp(), true,
                                                 LookDepth::remembered, LookDepth::full},
                                           Place{"ExtFourTurnLook", testing::outside_tmp(), true,
                                                 LookDepth::remembered, LookDepth::remembered},
                                           Place{"TmpfsLastLook", "/dev/shm", false,
                                                 LookDepth::full, LookDepth::full}),
                         [](const auto& info) { return info.param.name; });

class MappedIgnoreFile : public ::testing::TestWithParam<Place> {};

// The stand-in rewrites, through a mapping made writable before a look that
// found nothing, an ignore file that ignores itself: no look hashes it, yet
// it decides what the status lists. The last look must not answer from
// that look's walk, and commits what the rule no longer hides.
TEST_P(MappedIgnoreFile, IsObeyedByTheLastLook) {
  TempDir dir(GetParam().base);
  testing::GitConfigScope config{dir / "no-config"};
  const fs::path repo = dir / "work";
  testing::init_repo(repo);
  testing::commit_file(repo, "a.txt", "aaaa\n", "first");
  write_text(repo / "sub" / ".gitignore", "*\n");
  write_text(repo / "sub" / "new.txt", "new\n");
  CheckoutMemory memory = remember_fresh_checkout(*open_repository(repo));

  testing::MappedFile mapping(repo / "sub" / ".gitignore");
  ASSERT_TRUE(mapping.mapped());
  mapping.write('*');
  EXPECT_EQ(look(repo, memory, GetParam().first).changed, std::vector<std::string>{});

  mapping.write('#');
  const SweepOutcome last = look(repo, memory, GetParam().second);
  EXPECT_EQ(testing::sorted(last.changed),
            (std::vector<std::string>{"sub/.gitignore", "sub/new.txt"}));
  EXPECT_EQ(git(repo, {"show", "HEAD:sub/new.txt"}), "new");
}

INSTANTIATE_TEST_SUITE_P(LastLook, MappedIgnoreFile,
                         ::testing::Values(Place{"ExtFour", testing::outside_tmp(), true,
                                                 LookDepth::remembered, LookDepth::full},
                                           Place{"Tmpfs", "/dev/shm", false, LookDepth::full,
                                                 LookDepth::full}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace ovrin::git
