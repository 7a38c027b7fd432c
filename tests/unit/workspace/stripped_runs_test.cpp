#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/stripped_runs.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::numbered_run_id;
using testing::TempDir;
using testing::write_text;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A stripped run directory: its three permanent files and nothing else.
void put_stripped(const fs::path& dir) {
  write_text(dir / "run.json", "{}");
  write_text(dir / "log.txt", "[10:00:00] started\n");
  write_text(dir / "transcript.jsonl", "{}\n");
}

// Waits until whatever was changed before the call is settled for a pass
// that starts after it.
void wait_to_settle() {
  std::this_thread::sleep_for(settle_margin + std::chrono::milliseconds(50));
}

struct RunsDir {
  TempDir home;
  fs::path dir = home / "runs";
  int fd = -1;
  RunsDir() {
    fs::create_directories(dir);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~RunsDir() { ::close(fd); }
};

TEST(StrippedRuns, ADirectoryIsUnchangedOnlyUntilAnyEntryOfItChanges) {
  RunsDir runs;
  struct Case {
    const char* change;
    std::function<void(const fs::path&)> apply;
    bool unchanged;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"a permanent file becomes a directory",
       [](const fs::path& dir) {
         fs::remove(dir / "log.txt");
         fs::create_directory(dir / "log.txt");
       },
       false},
      {"the deny script comes back", [](const fs::path& dir) { write_text(dir / "deny.sh", ""); },
       false},
      {"a checkout appears",
       [](const fs::path& dir) { write_text(dir / "web" / "src" / "a.c", "x"); }, false},
      {"a link appears", [](const fs::path& dir) { fs::create_symlink("/", dir / "root"); }, false},
      {"a permanent file is renamed",
       [](const fs::path& dir) { fs::rename(dir / "log.txt", dir / "log.old"); }, false},
      {"an entry comes and goes",
       [](const fs::path& dir) {
         write_text(dir / "cancel", "");
         fs::remove(dir / "cancel");
       },
       false},
      {"the directory is made anew",
       [](const fs::path& dir) {
         fs::remove_all(dir);
         put_stripped(dir);
       },
       false},
  };
  const int n = static_cast<int>(std::size(cases));
  for (int i = 0; i < n; ++i)
    put_stripped(runs.dir / numbered_run_id(i));
  wait_to_settle();

  StrippedRuns seen;
  const struct timespec pass_start = StrippedRuns::clock_now();
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(seen.note(numbered_run_id(i), status_of(runs.dir / numbered_run_id(i)), pass_start))
        << i;
  seen.replace(runs.fd, StrippedRuns{});
  const StrippedRuns book = StrippedRuns::read(runs.fd);

  for (int i = 0; i < n; ++i)
    cases[i].apply(runs.dir / numbered_run_id(i));
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(book.unchanged(numbered_run_id(i), status_of(runs.dir / numbered_run_id(i))),
              cases[i].unchanged)
        << cases[i].change;
  // A name the book has no line for, or a status not of a directory.
  EXPECT_FALSE(book.unchanged(numbered_run_id(n), status_of(runs.dir / numbered_run_id(0))));
  EXPECT_FALSE(
      book.unchanged(numbered_run_id(0), status_of(runs.dir / numbered_run_id(0) / "run.json")));
}

TEST(StrippedRuns, ADirectoryChangedTooLateForItsChangeTimeToTellIsNotNoted) {
  RunsDir runs;
  put_stripped(runs.dir / numbered_run_id(1));
  wait_to_settle();
  put_stripped(runs.dir / numbered_run_id(2));
  StrippedRuns seen;
  const struct timespec pass_start = StrippedRuns::clock_now();
  EXPECT_TRUE(seen.note(numbered_run_id(1), status_of(runs.dir / numbered_run_id(1)), pass_start));
  EXPECT_FALSE(seen.note(numbered_run_id(2), status_of(runs.dir / numbered_run_id(2)), pass_start));
  EXPECT_FALSE(seen.note("not a run id", status_of(runs.dir / numbered_run_id(1)), pass_start));
  seen.replace(runs.fd, StrippedRuns{});
  const StrippedRuns book = StrippedRuns::read(runs.fd);
  EXPECT_TRUE(book.unchanged(numbered_run_id(1), status_of(runs.dir / numbered_run_id(1))));
  EXPECT_FALSE(book.unchanged(numbered_run_id(2), status_of(runs.dir / numbered_run_id(2))));
}

TEST(StrippedRuns, ABookThatDoesNotReadWholeVouchesForNothing) {
  RunsDir runs;
  put_stripped(runs.dir / numbered_run_id(1));
  const struct stat st = status_of(runs.dir / numbered_run_id(1));
  const std::string line = fmt::format("{} {} {} {}.{:09}\n", numbered_run_id(1), st.st_dev,
                                       st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  const std::string heading = "ovrin stripped runs 1\n";
  struct Case {
    const char* why;
    std::string text;
    bool vouches;
  };
  const Case cases[] = {
      {"a whole book", heading + line, true},
      {"another heading", "ovrin stripped runs 2\n" + line, false},
      {"no heading", line, false},
      {"a cut line", heading + line.substr(0, line.size() - 1), false},
      {"the same id twice", heading + line + line, false},
      {"an id in capitals", heading + line + "00000000000000AB 1 1 1.000000000\n", false},
      {"a bad line after a good one", heading + line + "0000000000000002 x 1 1.0\n", false},
  };
  for (const Case& c : cases) {
    write_text(runs.dir / std::string(stripped_runs_book), c.text);
    EXPECT_EQ(StrippedRuns::read(runs.fd).unchanged(numbered_run_id(1), st), c.vouches) << c.why;
  }
  fs::remove(runs.dir / std::string(stripped_runs_book));
  EXPECT_FALSE(StrippedRuns::read(runs.fd).unchanged(numbered_run_id(1), st)) << "no book";
}

} // namespace
} // namespace ovrin::workspace
