// A process of the person's user that the turn's keeper cannot end (another
// run's leftover, a window in their terminal) swaps the work checkout's
// `.git` for a link to the person's own the instant ovrin's steps after the
// turn touch it: the person's repository stays exactly as it was, and the run
// reports the tampering instead of a success.

#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/tree_state.hpp"
#include "workspace/run_record.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string json_string(const std::string& text) {
  return json::dump_json(json::Json(text));
}

// Waits for `file` to hold a line; its text without the newline, or nothing
// once `patience` is over (the test then fails, it does not measure).
std::optional<std::string> await_line(const fs::path& file, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    if (fs::exists(file)) {
      const std::string text = read_text(file);
      if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// What is the person's own in their repository: its branch, HEAD, index,
// status and files, byte for byte.
std::string persons_own(const fs::path& repo) {
  std::string own = git(repo, {"rev-parse", "main"}) + "\n" + read_text(repo / ".git" / "HEAD") +
                    git(repo, {"status", "--porcelain", "--untracked-files=all"}) + "\n";
  for (const char* file : {".git/index", "README.md", "wip.txt", "untracked.txt"})
    own += std::string(file) + ":" + read_text(repo / file) + "\n";
  return own;
}

TEST(SwappedCheckout, AGitDirectorySwappedAfterTheTurnIsReportedAndThePersonsRepoUntouched) {
  // Each attempt swaps at a later event in the git directory once the turn
  // is over: at the first look, or in the middle of the sweep.
  for (const int count : {1, 3, 6, 10}) {
    SCOPED_TRACE("swap at event " + std::to_string(count));
    Scratch s;
    const fs::path repo = s.dir() / "tool";
    init_repo(repo);
    commit_file(repo, "README.md", "hello\n", "first");
    ASSERT_EQ(s.ovrin({"add", "tool", "--path", repo.string()}).status, 0);
    // The person's own work in progress.
    write_text(repo / "wip.txt", "mine\n");
    git(repo, {"add", "wip.txt"});
    write_text(repo / "untracked.txt", "mine too\n");
    // `git status` may refresh the index: it goes first.
    const std::string own_before = persons_own(repo);
    const std::string before = repository_state(repo);

    // The turn says where its checkout is, then waits for the swapper to be
    // in place before it ends.
    const fs::path where = s.dir() / "checkout-path";
    const fs::path go = s.dir() / "go";
    const std::string wait_for_go = fmt::format("pwd > {}; while [ ! -f {} ]; do sleep 0.02; done",
                                                where.string(), go.string());
    const fs::path scenario = s.dir() / "scenario.json";
    write_text(
        scenario,
        fmt::format(R"({{"turns": [[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                                           {{"do": "sh", "command": {}}},
                                           {{"do": "result", "text": "Fixed.", "cost": 0.1}}]]}})",
                    json_string(wait_for_go)));
    process::SpawnOptions run;
    run.argv = {
        OVRIN_BINARY,       "run", "tool",         "make fixed.txt", "--gate", "test -f fixed.txt",
        "--max-iterations", "1",   "--claude-bin", stand_in_claude};
    run.cwd = s.dir();
    run.env_remove = {"OVRIN_HOME", "HOME", "NO_COLOR", "OVRIN_LOG"};
    run.env_set = s.env({{"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()}});
    run.out = run.err = process::Stdio::Null;
    process::Child ovrin = process::Child::spawn(run);

    const std::optional<std::string> checkout = await_line(where, 120s);
    ASSERT_TRUE(checkout) << "the turn never started";
    const fs::path link = s.dir() / "swap-link";
    fs::create_symlink(repo / ".git", link);
    process::SpawnOptions swap;
    swap.argv = {std::string(OVRIN_FAKES_DIR) + "/swap_on_touch", *checkout + "/.git",
                 *checkout + "/.git", link.string(), std::to_string(count)};
    swap.cwd = s.dir();
    swap.in = process::Stdio::Pipe;
    process::Child swapper = process::Child::spawn(swap);
    process::LineReader said(swapper.stdout_fd());
    std::string line;
    ASSERT_EQ(said.read_line(line, Clock::now() + 60s), process::LineReader::Result::Line);
    ASSERT_EQ(line, "ready");
    write_text(go, "");

    ASSERT_TRUE(ovrin.wait_until(Clock::now() + 300s).has_value()) << "the run never ended";
    swapper.close_stdin();
    swapper.wait();
    EXPECT_EQ(said.read_line(line, Clock::now() + 60s), process::LineReader::Result::Line);
    EXPECT_EQ(line, "swapped");

    const std::string after = repository_state(repo);
    // Whenever the swap came, the person's own branch, HEAD, index and files
    // are as they were.
    EXPECT_EQ(persons_own(repo), own_before);
    const std::vector<std::string> ids = names_in(s.home() / "runs");
    ASSERT_EQ(ids.size(), 1u);
    const workspace::RunRecord record = workspace::load_run_record(s.home() / "runs" / ids[0]);
    if (record.status == workspace::RunStatus::passed) {
      // The stand-in was slower than the whole run: ovrin published its own
      // branch before the swap, which then changed nothing of ovrin's.
      continue;
    }
    // The swap came while ovrin worked: the run says so, and nothing reached
    // the person's repository.
    EXPECT_EQ(record.status, workspace::RunStatus::failed);
    EXPECT_EQ(record.detail.rfind("the work checkout is not the one ovrin prepared", 0), 0u)
        << record.detail;
    EXPECT_FALSE(record.pushed);
    EXPECT_EQ(after, before);
  }
}

} // namespace
} // namespace ovrin::testing
