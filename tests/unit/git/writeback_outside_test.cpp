// The stand-in swaps a directory of the checkout, between the look's walk and
// its write-back, for a link to a directory outside it that holds a file by
// the same name. The write-back opens each file by its path from the held
// top: a link in the way must stop it there, as it stops every other read of
// the sweep, and nothing outside the checkout is opened at all (an open alone
// can start a device, break a lease, or hang on a far file system).

#include "git/page_writeback.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(WriteBack, OpensNothingThroughALinkedDirectory) {
  TempDir dir(testing::outside_tmp());
  const fs::path top = dir / "work";
  fs::create_directories(top / ".git");
  write_text(top / "sub" / ".gitignore", "*.log\n");
  write_text(dir / "outside" / ".gitignore", "the person's\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::optional<CheckoutWalk> walk = walk_checkout(top);
  ASSERT_TRUE(walk && walk->writeback_protects_pages);
  const EntryState* ignore = find_entry(*walk, "sub/.gitignore");
  ASSERT_NE(ignore, nullptr);

  fs::rename(top / "sub", top / "sub.old");
  fs::create_directory_symlink(dir / "outside", top / "sub");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "outside" / ".gitignore").c_str(), IN_OPEN), 0);

  EXPECT_EQ(write_back_pages(top, {ignore}), std::vector<std::string>{"sub/.gitignore"});
  alignas(inotify_event) char events[4096];
  EXPECT_LE(::read(watch, events, sizeof events), 0) << "the file outside was opened";
  ::close(watch);
}

} // namespace
} // namespace ovrin::git
