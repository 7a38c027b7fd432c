// A walk renewed against the checkout answers exactly as a fresh walk held
// against it would: every change a fresh walk shows, however small, keeps
// the earlier walk from being renewed.

#include "git/checkout_walk.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Enough files that the walk shares its directories out among threads.
constexpr int kDirectories = 30;
constexpr int kFilesEach = 100;

fs::path file_at(const fs::path& top, int directory, int file) {
  return top / fmt::format("d{:02}", directory) / fmt::format("f{:03}.txt", file);
}

// Rewrites the file with other bytes of the same size and puts its
// modification time back: only its status-change time tells.
void rewrite_keeping_size_and_time(const fs::path& path) {
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  write_text(path, "CONTENT\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct Change {
  std::string name;
  std::function<void(const fs::path&)> make;
};

void PrintTo(const Change& change, std::ostream* os) {
  *os << change.name;
}

const Change kChanges[] = {
    {"RewrittenKeepingSizeAndTime",
     [](const fs::path& top) { rewrite_keeping_size_and_time(file_at(top, 29, 99)); }},
    {"Added", [](const fs::path& top) { write_text(top / "d17" / "new.txt", "new\n"); }},
    {"Removed", [](const fs::path& top) { fs::remove(file_at(top, 3, 40)); }},
    {"RenamedOverAnother",
     [](const fs::path& top) { fs::rename(file_at(top, 5, 1), file_at(top, 5, 2)); }},
    {"MadeExecutable",
     [](const fs::path& top) {
       fs::permissions(file_at(top, 12, 7), fs::perms::owner_exec, fs::perm_options::add);
     }},
    {"AnEmptyDirectoryAdded", [](const fs::path& top) { fs::create_directory(top / "d20" / "e"); }},
    {"AFileOfTheGitDirectory",
     [](const fs::path& top) { write_text(top / ".git" / "description", "other\n"); }},
    {"ARepositoryNestedInIt",
     [](const fs::path& top) { fs::create_directories(top / "d08" / "inner" / ".git"); }},
    {"AFileReplacedByADirectory",
     [](const fs::path& top) {
       fs::remove(file_at(top, 9, 9));
       write_text(file_at(top, 9, 9) / "inside.txt", "content\n");
     }},
};

class RenewedWalk : public ::testing::TestWithParam<Change> {
protected:
  void SetUp() override {
    testing::init_repo(top_);
    for (int d = 0; d < kDirectories; ++d)
      for (int f = 0; f < kFilesEach; ++f)
        write_text(file_at(top_, d, f), "content\n");
  }

  // A walk of the checkout as it is now, taken once the clock has passed
  // every write, so that it is settled.
  CheckoutWalk settled_walk() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::optional<CheckoutWalk> walk = walk_checkout(top_);
    EXPECT_TRUE(walk && walk->settled);
    return walk ? *walk : CheckoutWalk{};
  }

  TempDir dir_;
  fs::path top_ = dir_ / "work";
};

TEST_F(RenewedWalk, NothingChangedTakesTheNewStampAndEqualsAFreshWalk) {
  CheckoutWalk walk = settled_walk();
  const CheckoutWalk before = walk;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_TRUE(renew_if_unchanged(top_, walk));
  const std::optional<CheckoutWalk> fresh = walk_checkout(top_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(walk.entries, fresh->entries);
  EXPECT_TRUE(walk.settled);
  EXPECT_GT(walk.stamp.tv_sec * 1000000000L + walk.stamp.tv_nsec,
            before.stamp.tv_sec * 1000000000L + before.stamp.tv_nsec);
  EXPECT_TRUE(unchanged_since(before, walk));
}

TEST_P(RenewedWalk, AnyChangeKeepsTheEarlierWalk) {
  CheckoutWalk walk = settled_walk();
  const CheckoutWalk before = walk;
  GetParam().make(top_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // A fresh walk tells the change, and the renewal gives the same answer.
  const std::optional<CheckoutWalk> fresh = walk_checkout(top_);
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(unchanged_since(walk, *fresh));
  EXPECT_FALSE(renew_if_unchanged(top_, walk));
  EXPECT_EQ(walk.entries, before.entries);
  EXPECT_EQ(walk.stamp.tv_sec, before.stamp.tv_sec);
  EXPECT_EQ(walk.stamp.tv_nsec, before.stamp.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(CheckoutWalk, RenewedWalk, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace ovrin::git
