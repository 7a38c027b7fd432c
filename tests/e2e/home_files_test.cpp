// What a file planted in the home can do to a command: nothing worse than an
// error or a warning. FIFOs where records are, links where flags go, keys
// nested deep enough to exhaust a recursive parser. A command that waits for
// ever fails the test through the runner's deadline.

#include "support/contains.hpp"
#include "support/hand_written_record.hpp"
#include "support/ovrin_runner.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// Opening a FIFO to read blocks until a writer comes, and none ever does here. The assertion needs
// a void function and on failure leaves this helper alone, not the test that called it.
void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Two cases: a run whose record is the FIFO, which `runs` must leave out, and a run with a good
// record whose log is the FIFO, which it must still list. For both, `log` and `watch` end with
// status 0 and print nothing.
TEST(HomeFiles, FifosInARunDirectoryAreSkippedNotWaitedOn) {
  Scratch s;
  const std::string fifo_record = "aaaaaaaaaaaaaaaa";
  const std::string fifo_log = "bbbbbbbbbbbbbbbb";
  make_fifo(s.home() / "runs" / fifo_record / "run.json");
  write_text(s.home() / "runs" / fifo_log / "run.json",
             hand_written_record(fifo_log, "passed", "2026-12-10T00:00:00+00:00"));
  make_fifo(s.home() / "runs" / fifo_log / "log.txt");

  auto r = s.ovrin({"runs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fifo_log + "  passed     web          it0 sonnet               say hi\n");
  for (const auto& id : {fifo_record, fifo_log}) {
    for (const std::string command : {"log", "watch"}) {
      r = s.ovrin({command, id});
      EXPECT_EQ(r.status, 0) << command << " " << id << ": " << r.err;
      EXPECT_EQ(r.out, "") << command << " " << id;
    }
  }
}

TEST(HomeFiles, FifosInPlaceOfConfigurationAreErrors) {
  Scratch s;
  make_fifo(s.home() / "repos.toml");
  auto r = s.ovrin({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: reading " + (s.home() / "repos.toml").string() + ": not a regular file\n");

  // The registry FIFO has to go first, or `config` could fail on it and the test would not show
  // that `operator.toml` is refused.
  fs::remove(s.home() / "repos.toml");
  make_fifo(s.home() / "operator.toml");
  r = s.ovrin({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(": not a regular file\n")) << r.err;
  // Where the configuration is optional, the listing goes on without it.
  r = s.ovrin({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(HomeFiles, FifosAmongTasksAndLoopMemoryAreWarningsOrForgotten) {
  Scratch s;
  make_git_repo(s.dir() / "src" / "r");
  s.shell(
      R"(cd "$SCRATCH/src/r" && git checkout -q -b main && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m one)");
  // The root is the directory above the repository, so the `[repos.r]` entry needs no path of its
  // own.
  s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n[repos.r]\n");
  const auto tasks = s.home() / "tasks" / "r";
  write_text(tasks / "0001-real.md",
             "---\nid: '0001'\ntitle: Real\nstatus: open\ncreated: 2026-01-01T00:00:00Z\n---\n");
  make_fifo(tasks / "0002-fifo.md");
  // Loop memory is a side file: replaced by a FIFO, it must neither stop the listing nor add a
  // warning to it, as the exact output below shows.
  make_fifo(s.home() / "memory" / "r.json");
  auto r = s.ovrin({"task", "list", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The unreadable task costs one warning line and the real one is still listed. Its front matter
  // gives no priority or kind, so `p3`, `chore` and `unknown` are what the listing fills in.
  EXPECT_EQ(r.out, "⚠ " + (tasks / "0002-fifo.md").string() +
                       ": not a regular file\n0001  p3 open     chore    unknown     Real\n");
  r = s.ovrin({"task", "show", "r", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "title: Real\n")) << r.out;
}

TEST(HomeFiles, CancelNeverWritesThroughALink) {
  Scratch s;
  const std::string id = "cccccccccccccccc";
  const auto run = s.home() / "runs" / id;
  write_text(run / "run.json", hand_written_record(id, "running", "2026-12-10T00:00:00+00:00"));
  write_text(s.dir() / "precious", "keep me");
  // The link stands exactly where `cancel` would put its flag, so a plain write would land in
  // `precious`.
  fs::create_symlink(s.dir() / "precious", run / "cancel");
  auto r = s.ovrin({"cancel", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: writing the cancel flag: " + (run / "cancel").string() +
                       " is a symbolic link — refusing to write through it\n");
  EXPECT_EQ(read_text(s.dir() / "precious"), "keep me");

  // A run directory that is a link to somewhere else.
  const std::string linked = "dddddddddddddddd";
  // Here the flag would be a new ordinary file and the link is one level up, so checking the
  // flag's own path is not enough. The error names the linked directory, and no flag may appear
  // behind it.
  const auto elsewhere = s.dir() / "elsewhere";
  write_text(elsewhere / "run.json",
             hand_written_record(linked, "running", "2026-12-10T00:00:00+00:00"));
  fs::create_directory_symlink(elsewhere, s.home() / "runs" / linked);
  r = s.ovrin({"cancel", linked});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: writing the cancel flag: " + (s.home() / "runs" / linked).string() +
                       " is a symbolic link — refusing to write through it\n");
  EXPECT_FALSE(fs::exists(elsewhere / "cancel"));
}

TEST(HomeFiles, KeysNestedThousandsOfLevelsDeepAreErrors) {
  Scratch s;
  // Builds `[x.a.a…]`, a table header of 32001 keys and over 64000 characters on one line.
  std::string header = "[x";
  for (int i = 0; i < 32000; ++i)
    header += ".a";
  header += "]\n";
  const auto expect_refused = [&](const CommandResult& r, const fs::path& file) {
    EXPECT_EQ(r.status, 1) << file;
    // `rfind` with position 0 is a prefix test. Column 258 follows from the limit: `x` is at
    // column 2 and the nth `a` at column 2 + 2n, so the 128th `a`, the 129th key and the first
    // past 128 levels, is at 258.
    EXPECT_EQ(r.err.rfind("error: parsing " + file.string() +
                              ": TOML parse error at line 1, column 258, at `a` in `…",
                          0),
              0u)
        << r.err.substr(0, 300);
    EXPECT_TRUE(r.err.ends_with("…`: nesting deeper than 128 levels\n")) << file;
    // One line, however long the line it quotes.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << file;
    // The quoted line is over 64000 bytes long, so staying under 400 shows that the message cuts
    // it short.
    EXPECT_LT(r.err.size(), 400u) << file;
  };
  s.write_registry(header);
  expect_refused(s.ovrin({"list"}), s.home() / "repos.toml");
  // An empty registry is valid, so the error that `config` gives next can come from
  // `operator.toml` alone.
  s.write_registry("");
  s.write_operator(header);
  expect_refused(s.ovrin({"config"}), s.home() / "operator.toml");
}

} // namespace
} // namespace ovrin::testing
