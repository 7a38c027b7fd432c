// What a look relies on to trust a file's stat data against a process that
// holds the file mapped: on this machine's file system, once the file's
// dirty pages are written back, the next write through a mapping made
// writable long before moves the file's ctime; without the write-back it
// moves nothing. And a write-back vouches only for the very file its walk
// saw.

#include "git/page_writeback.hpp"
#include "support/git_fixture.hpp"
#include "support/mapped_file.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::MappedFile;
using testing::TempDir;
using testing::write_text;

timespec ctime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ctim;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Lets the clock pass the last write, so a walk taken next finds it settled
// and a time set next differs from it.
void let_the_clock_pass() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A checkout's top, on a file system that writes pages back, holding
// `m.txt` and `others` more files.
struct Top {
  TempDir dir{testing::outside_tmp()};
  fs::path top = dir / "work";

  explicit Top(int others) {
    fs::create_directories(top / ".git");
    write_text(top / "m.txt", "mapped content\n");
    for (int i = 0; i < others; ++i)
      write_text(top / fmt::format("d{:02}", i % 40) / fmt::format("f{}.txt", i), "other\n");
  }

  CheckoutWalk settled_walk() const {
    let_the_clock_pass();
    std::optional<CheckoutWalk> walk = walk_checkout(top);
    EXPECT_TRUE(walk && walk->settled);
    return walk ? *walk : CheckoutWalk{};
  }
};

std::vector<const EntryState*> regular_files(const CheckoutWalk& walk) {
  std::vector<const EntryState*> files;
  for (const EntryState& entry : walk.entries)
    if (S_ISREG(entry.mode) && !entry.path.starts_with(".git/")) files.push_back(&entry);
  return files;
}

struct Count {
  const char* name;
  int others;
};

void PrintTo(const Count& count, std::ostream* os) {
  *os << count.name;
}

class WrittenBack : public ::testing::TestWithParam<Count> {};

// The page is dirty and its mapping writable before the walk; after the
// write-back, one more store through the same mapping moves the ctime past
// the walk's stamp, whether the files were written back one by one or with
// their whole file system.
TEST_P(WrittenBack, TheNextWriteThroughAnOldMappingMovesTheCtime) {
  const Top t(GetParam().others);
  MappedFile mapping(t.top / "m.txt");
  ASSERT_TRUE(mapping.mapped());
  mapping.write('M');
  const CheckoutWalk walk = t.settled_walk();
  ASSERT_TRUE(walk.writeback_protects_pages)
      << testing::outside_tmp() << " lies on a file system this test cannot show it for";
  const timespec before = ctime_of(t.top / "m.txt");

  EXPECT_EQ(write_back_pages(t.top, regular_files(walk)), std::vector<std::string>{});
  mapping.write('W');

  const timespec after = ctime_of(t.top / "m.txt");
  EXPECT_FALSE(same_time(after, before));
  EXPECT_FALSE(after.tv_sec < walk.stamp.tv_sec ||
               (after.tv_sec == walk.stamp.tv_sec && after.tv_nsec < walk.stamp.tv_nsec));
  EXPECT_EQ(testing::read_text(t.top / "m.txt").substr(0, 1), "W");
}

INSTANTIATE_TEST_SUITE_P(PageWriteback, WrittenBack,
                         ::testing::Values(Count{"OneByOne", 3}, Count{"WholeFileSystem", 2100}),
                         [](const auto& info) { return info.param.name; });

// The blind spot the write-back closes: a store through a mapping whose page
// is already dirty moves no time. A write-back the kernel starts on its own
// (another process's `sync`, memory running short) would close it for a
// moment too, so of a few tries one showing it is enough.
TEST(PageWriteback, WithoutItAWriteThroughADirtyPageMovesNoTime) {
  const Top t(0);
  bool unseen = false;
  for (int attempt = 0; attempt < 3 && !unseen; ++attempt) {
    MappedFile mapping(t.top / "m.txt");
    ASSERT_TRUE(mapping.mapped());
    mapping.write('D');
    const timespec before = ctime_of(t.top / "m.txt");
    let_the_clock_pass();
    mapping.write('U');
    unseen = same_time(ctime_of(t.top / "m.txt"), before);
  }
  EXPECT_TRUE(unseen);
}

// tmpfs writes nothing back: nothing there is vouched for.
TEST(PageWriteback, NothingIsVouchedForOnTmpfs) {
  TempDir dir("/dev/shm");
  fs::create_directories(dir / "work" / ".git");
  write_text(dir / "work" / "m.txt", "mapped content\n");
  let_the_clock_pass();
  const std::optional<CheckoutWalk> walk = walk_checkout(dir / "work");
  ASSERT_TRUE(walk.has_value());
  EXPECT_FALSE(walk->writeback_protects_pages);
  EXPECT_EQ(write_back_pages(dir / "work", regular_files(*walk)),
            std::vector<std::string>{"m.txt"});
}

struct Swap {
  const char* name;
  std::function<void(const fs::path&)> make;
};

// A path that no longer opens the file the walk saw is not vouched for: the
// write-back reached another file, or none.
TEST(PageWriteback, APathNoLongerHoldingTheWalkedFileIsNotVouchedFor) {
  const Swap swaps[] = {
      {"renamed over",
       [](const fs::path& top) {
         write_text(top / "other.txt", "other\n");
         fs::rename(top / "other.txt", top / "d00" / "f0.txt");
       }},
      {"replaced by a pipe",
       [](const fs::path& top) {
         fs::remove(top / "d00" / "f0.txt");
         ASSERT_EQ(::mkfifo((top / "d00" / "f0.txt").c_str(), 0600), 0);
       }},
      {"its directory swapped for a link",
       [](const fs::path& top) {
         write_text(top / "elsewhere" / "f0.txt", "other\n");
         fs::rename(top / "d00", top / "aside");
         fs::create_directory_symlink(top / "elsewhere", top / "d00");
       }},
  };
  for (const Swap& swap : swaps) {
    const Top t(1);
    const CheckoutWalk walk = t.settled_walk();
    swap.make(t.top);
    std::vector<std::string> unvouched = write_back_pages(t.top, regular_files(walk));
    EXPECT_EQ(unvouched, std::vector<std::string>{"d00/f0.txt"}) << swap.name;
  }
}

} // namespace
} // namespace ovrin::git
