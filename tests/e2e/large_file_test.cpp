// A run whose assistant leaves a file far larger than any commit should
// carry: the file is never read, stays out of the run's commits (and so out
// of the person's repository), and the run log and the run's note name it.
// The files are sparse (`truncate`), so they cost no disk; the run's memory
// is held to a share of the file's size, read from the kernel's account of
// the reaped process.

#include "base/text.hpp"
#include "support/contains.hpp"
#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"
#include "support/peak_memory.hpp"
#include "support/run_log.hpp"
#include "workspace/run_record.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ull << 30;

struct LargeFileCase {
  const char* name;
  // Committed in the person's repository before the run.
  std::string attributes;
  bool tracked = false;
};

// `tool` registered, its main holding README.md (and `big.bin`, when the
// case has it tracked, as a one-line file).
struct LargeFileRun {
  Scratch s;
  fs::path repo = s.dir() / "tool";
  fs::path scenario = s.dir() / "scenario.json";

  explicit LargeFileRun(const LargeFileCase& c) {
    init_repo(repo);
    if (!c.attributes.empty()) write_text(repo / ".gitattributes", c.attributes);
    if (c.tracked) write_text(repo / "big.bin", "small for now\n");
    commit_file(repo, "README.md", "hello\n", "first");
    const CommandResult added = s.ovrin({"add", "tool", "--path", repo.string()});
    EXPECT_EQ(added.status, 0) << added.err;
    // One turn: a small file beside a sparse gigabyte.
    write_text(scenario,
               R"({"turns": [[{"do": "write_file", "path": "small.txt", "text": "kept\n"},
                              {"do": "sh", "command": "truncate -s 1G big.bin"},
                              {"do": "result", "text": "done"}]]})");
  }

  MeasuredRun run() const {
    return run_measuring_memory({OVRIN_BINARY, "run", "tool", "make things", "--gate", "true",
                                 "--claude-bin", stand_in_claude},
                                s.dir(), {"OVRIN_HOME", "HOME", "NO_COLOR", "OVRIN_LOG"},
                                s.env({{"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()}}));
  }

  fs::path only_run_dir() const {
    const std::vector<std::string> ids = names_in(s.home() / "runs");
    EXPECT_EQ(ids.size(), 1u);
    return s.home() / "runs" / (ids.empty() ? std::string("none") : ids[0]);
  }
};

TEST(LargeFile, AFileOverTheLimitIsLeftOutNamedAndNeverRead) {
  for (const LargeFileCase& c : {
           LargeFileCase{"new file", "", false},
           LargeFileCase{"new file under a line-ending filter", "* text eol=crlf\n", false},
           LargeFileCase{"tracked file grown large", "", true},
       }) {
    LargeFileRun t(c);
    const MeasuredRun run = t.run();
    ASSERT_EQ(run.status, 0) << c.name;
    const fs::path dir = t.only_run_dir();

    // The person's repository got the small file and not the large one; a
    // tracked one keeps the content it had.
    EXPECT_EQ(git(t.repo, {"show", "ovrin:small.txt"}), "kept") << c.name;
    EXPECT_EQ(git(t.repo, {"ls-tree", "--name-only", "ovrin", "big.bin"}),
              c.tracked ? "big.bin" : "")
        << c.name;
    if (c.tracked) {
      EXPECT_EQ(git(t.repo, {"show", "ovrin:big.bin"}), "small for now") << c.name;
    }
    // Still in the work checkout, where the assistant left it.
    EXPECT_EQ(fs::file_size(dir / "tool" / "big.bin"), kGiB) << c.name;

    EXPECT_TRUE(has_line(run_log_messages(dir),
                         fmt::format("left out of the sweep: big.bin is 1024 MiB — over the 100 "
                                     "MiB a commit may carry; it stays in {}",
                                     (dir / "tool").string())))
        << c.name << "\n"
        << text::join(run_log_messages(dir), "\n");
    const workspace::RunRecord record = workspace::load_run_record(dir);
    EXPECT_EQ(record.status, workspace::RunStatus::passed) << c.name;
    EXPECT_NE(record.detail.find(", left out of its commits for their size: big.bin (1024 MiB)"),
              std::string::npos)
        << c.name << ": " << record.detail;

    // Reading the file, even once, would hold the whole of it.
    EXPECT_LT(run.peak_rss, kGiB / 4) << c.name << ": peak " << (run.peak_rss >> 20) << " MiB";
  }
}

} // namespace
} // namespace ovrin::testing
