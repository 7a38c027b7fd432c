/*
 * Exercises a book, kept in the runs directory, that lets a later pass recognise stripped run
 * directories that have not changed. A pass is opened on the directory's descriptor, asks
 * `unchanged` about a run, records it with `note`, and ends with `finish`, after which the next
 * pass can rely on those lines. A line holds the id, device, inode and change time, so a match
 * needs no look inside the run. Ids must come in rising order, and a directory changed too
 * recently is not recorded.
 */
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/stripped_runs.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::numbered_run_id;
using testing::TempDir;
using testing::write_text;

// `lstat` reports a symbolic link itself instead of its target. The function returns a value,
// which rules out ASSERT, so on failure the test is marked failed and a zeroed status comes back.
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
  // The extra 50 ms puts the next pass clearly past the margin instead of right on its edge.
  std::this_thread::sleep_for(settle_margin + std::chrono::milliseconds(50));
}

// `home` has to be declared before `dir`, which is built from it. The destructor body closes `fd`
// before the members are destroyed.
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
  // The rows after the first add, remove or rename something directly in the run directory, which
  // moves its change time. That holds even where the names end up the same, as with `cancel`. A
  // directory made anew might get its old inode number back, but not its old change time.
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
  // Without this wait the directories would be too fresh and `note` would refuse them.
  wait_to_settle();

  {
    StrippedRunsPass seen(runs.fd);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(seen.note(numbered_run_id(i), status_of(runs.dir / numbered_run_id(i)))) << i;
    seen.finish();
  }

  for (int i = 0; i < n; ++i)
    cases[i].apply(runs.dir / numbered_run_id(i));
  {
    StrippedRunsPass book(runs.fd);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(book.unchanged(numbered_run_id(i), status_of(runs.dir / numbered_run_id(i))),
                cases[i].unchanged)
          << cases[i].change;
    // A name the book has no line for.
    EXPECT_FALSE(book.unchanged(numbered_run_id(n), status_of(runs.dir / numbered_run_id(0))));
  }
  // A status not of a directory.
  StrippedRunsPass book(runs.fd);
  // Run 0 is the row with no change, so its line in the book still holds; what rules it out is
  // being handed the status of a regular file. A new pass is used because ids can't go back down
  // within one.
  EXPECT_FALSE(
      book.unchanged(numbered_run_id(0), status_of(runs.dir / numbered_run_id(0) / "run.json")));
}

TEST(StrippedRuns, ADirectoryChangedTooLateForItsChangeTimeToTellIsNotNoted) {
  RunsDir runs;
  put_stripped(runs.dir / numbered_run_id(1));
  wait_to_settle();
  // Made after the wait, so it is still inside the margin when the pass starts. A further change
  // within the same clock step could leave the change time as it is, and the book would then vouch
  // for a directory that had changed.
  put_stripped(runs.dir / numbered_run_id(2));
  {
    StrippedRunsPass seen(runs.fd);
    EXPECT_FALSE(seen.note("not a run id", status_of(runs.dir / numbered_run_id(1))));
    EXPECT_TRUE(seen.note(numbered_run_id(1), status_of(runs.dir / numbered_run_id(1))));
    EXPECT_FALSE(seen.note(numbered_run_id(2), status_of(runs.dir / numbered_run_id(2))));
    seen.finish();
  }
  StrippedRunsPass book(runs.fd);
  EXPECT_TRUE(book.unchanged(numbered_run_id(1), status_of(runs.dir / numbered_run_id(1))));
  EXPECT_FALSE(book.unchanged(numbered_run_id(2), status_of(runs.dir / numbered_run_id(2))));
}

TEST(StrippedRuns, ABookThatDoesNotReadWholeVouchesForNothing) {
  RunsDir runs;
  put_stripped(runs.dir / numbered_run_id(1));
  const struct stat st = status_of(runs.dir / numbered_run_id(1));
  // Nanoseconds are padded to nine digits, so 5 ns is written as `.000000005` and not as `.5`.
  const std::string line = fmt::format("{} {} {} {}.{:09}\n", numbered_run_id(1), st.st_dev,
                                       st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  const std::string heading = "ovrin stripped runs 1\n";
  struct Case {
    const char* why;
    std::string text;
    bool vouches;
  };
  // Rows that go wrong after the good line still expect no for run 1, although its own line is
  // right: one bad line discredits the whole book. The cut line lacks just its final line break.
  const Case cases[] = {
      {"a whole book", heading + line, true},
      {"another heading", "ovrin stripped runs 2\n" + line, false},
      {"no heading", line, false},
      {"a cut line", heading + line.substr(0, line.size() - 1), false},
      {"the same id twice", heading + line + line, false},
      {"an id in capitals", heading + line + "00000000000000AB 1 1 1.000000000\n", false},
      {"lines out of order", heading + line + "0000000000000000 1 1 1.000000000\n", false},
      {"a line longer than any of a book's",
       heading + line + "0000000000000002 " + std::string(100000, '1') + " 1 1.000000000\n", false},
      {"a bad line after a good one", heading + line + "0000000000000002 x 1 1.0\n", false},
  };
  for (const Case& c : cases) {
    write_text(runs.dir / std::string(stripped_runs_book), c.text);
    // Each row reads its book through a new pass that is never finished.
    EXPECT_EQ(StrippedRunsPass(runs.fd).unchanged(numbered_run_id(1), st), c.vouches) << c.why;
  }
  fs::remove(runs.dir / std::string(stripped_runs_book));
  EXPECT_FALSE(StrippedRunsPass(runs.fd).unchanged(numbered_run_id(1), st)) << "no book";
}

// A directory's status as a pass takes it, made up: the book never looks
// at the directory itself.
struct stat directory_status(int ino, int ctime) {
  struct stat st {};
  st.st_mode = S_IFDIR | 0700;
  st.st_dev = 7;
  st.st_ino = static_cast<ino_t>(ino);
  st.st_ctim.tv_sec = 1000000 + ctime;
  st.st_ctim.tv_nsec = 5;
  return st;
}

// A book replaced by a new file shows another inode, whereas one left alone keeps its own.
ino_t book_inode(const RunsDir& runs) {
  return status_of(runs.dir / std::string(stripped_runs_book)).st_ino;
}

// The book is read and written a line at a time beside the pass: a book of
// thousands of lines (many pieces long) is rewritten exactly where this
// pass's lines differ from the last one's, and not at all when none do.
TEST(StrippedRuns, ABookIsRewrittenOnlyWhenAPassNotesOtherLines) {
  constexpr int kLines = 4000;      // even ids 0 to 7998
  using Notes = std::map<int, int>; // id, change time
  Notes old_lines;
  for (int i = 0; i < kLines; ++i)
    old_lines[2 * i] = i;
  struct Case {
    const char* why;
    std::function<void(Notes&)> change;
    bool rewritten;
  };
  // After the row with no lines the book must still exist, since `book_inode` expects to find the
  // file.
  const Case cases[] = {
      {"the same lines", [](Notes&) {}, false},
      {"a line gone from the middle", [](Notes& n) { n.erase(4000); }, true},
      {"a line gone from the start", [](Notes& n) { n.erase(0); }, true},
      {"the last lines gone", [](Notes& n) { n.erase(n.find(7000), n.end()); }, true},
      {"a line changed at the end", [](Notes& n) { n[7998] += 1; }, true},
      {"a line added between two", [](Notes& n) { n[3001] = 1; }, true},
      {"a line added after the last", [](Notes& n) { n[9001] = 1; }, true},
      {"no lines at all", [](Notes& n) { n.clear(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RunsDir runs;
    {
      StrippedRunsPass first(runs.fd);
      for (const auto& [id, ctime] : old_lines)
        ASSERT_TRUE(first.note(numbered_run_id(id), directory_status(id, ctime)));
      first.finish();
    }
    const ino_t before = book_inode(runs);
    Notes now = old_lines;
    c.change(now);
    {
      StrippedRunsPass pass(runs.fd);
      for (const auto& [id, ctime] : now) {
        // The answer is not needed here. Asking before noting takes the pass through the old book
        // in the usual order, and noting the id just asked about is allowed.
        pass.unchanged(numbered_run_id(id), directory_status(id, ctime));
        ASSERT_TRUE(pass.note(numbered_run_id(id), directory_status(id, ctime)));
      }
      pass.finish();
    }
    EXPECT_EQ(book_inode(runs) != before, c.rewritten);
    // The book vouches for exactly this pass's lines.
    Notes asked = old_lines;
    // `insert` keeps entries already present, so a changed line is asked about with its old time.
    // For 7998 that is 3999 against the noted 4000, and the book must say no. Added ids such as
    // 3001 come in with their new times.
    asked.insert(now.begin(), now.end());
    StrippedRunsPass after(runs.fd);
    for (const auto& [id, ctime] : asked) {
      const auto noted = now.find(id);
      const bool vouches = noted != now.end() && noted->second == ctime;
      EXPECT_EQ(after.unchanged(numbered_run_id(id), directory_status(id, ctime)), vouches) << id;
    }
  }
}

// The lines go by in the order of the ids: a name below one already asked
// about is neither vouched for nor noted, so a book is never written out of
// order.
TEST(StrippedRuns, ANameBelowOneAlreadyAskedAboutIsNeitherVouchedForNorNoted) {
  RunsDir runs;
  {
    StrippedRunsPass first(runs.fd);
    for (const int id : {3, 5})
      ASSERT_TRUE(first.note(numbered_run_id(id), directory_status(id, 0)));
    first.finish();
  }
  StrippedRunsPass pass(runs.fd);
  // Asking about 5 first moves the pass beyond 3, which is then refused even though the book has a
  // matching line. Noting 5 afterwards still works, but just once.
  EXPECT_TRUE(pass.unchanged(numbered_run_id(5), directory_status(5, 0)));
  EXPECT_FALSE(pass.unchanged(numbered_run_id(3), directory_status(3, 0)));
  EXPECT_FALSE(pass.note(numbered_run_id(3), directory_status(3, 0)));
  EXPECT_TRUE(pass.note(numbered_run_id(5), directory_status(5, 0)));
  EXPECT_FALSE(pass.note(numbered_run_id(5), directory_status(5, 0))) << "noted twice";
}

} // namespace
} // namespace ovrin::workspace
