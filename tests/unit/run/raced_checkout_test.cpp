// A second run of the same user (its assistant runs scripts) watches the
// runs directory with inotify and, the instant ovrin makes a new work
// checkout, its `.git`, a directory it is filling, or `.git/refs/heads`,
// exchanges it for a link to the person's repository or a directory of
// theirs. Whenever the exchange lands, the person's repository stays byte
// for byte as it was, and the preparation either refuses with words naming
// what changed or finishes with its checkout where it made it.

#include "base/error.hpp"
#include "base/process.hpp"
#include "git/checkout_pin.hpp"
#include "run/preparation.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/run_record_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;

git::FileIdentity identity_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Words that say the checkout was tampered with, one of which a refusal
// carries: each of the ways ovrin finds out names what it found.
bool names_the_change(const std::string& message) {
  for (const char* words :
       {"changed while", "not the one ovrin prepared", "symbolic link", "another directory",
        "is not a directory", "not writing through it", "put there by another process"})
    if (message.find(words) != std::string::npos) return true;
  return false;
}

// A home whose registered repository `app` holds enough files for the
// checkout's making to take a while, with the person's own work in
// progress: a staged file and an untracked one.
struct RacedHome {
  testing::TempDir dir;
  testing::GitConfigScope config{dir / "no-config"};
  testing::ScopedEnv env;
  fs::path home = dir / "home";
  fs::path repo = home / "src" / "app";
  fs::path run_dir = home / ".ovrin" / "runs" / "0123456789abcdef";
  fs::path checkout = run_dir / "app";
  std::string tip;

  RacedHome() {
    env.set("HOME", home.string());
    testing::init_repo(repo);
    tip = testing::commit_many_files(repo, "main", 3000);
    git(repo, {"reset", "-q", "--hard"});
    testing::write_text(repo / "wip.txt", "mine\n");
    git(repo, {"add", "wip.txt"});
    testing::write_text(repo / "untracked.txt", "mine too\n");
    fs::create_directories(run_dir);
  }

  RunContext context() const {
    RunContext c;
    c.repo = "app";
    c.record = testing::RunRecordBuilder().id("0123456789abcdef").task("fix-login").build();
    c.run_dir = run_dir;
    c.checkout = checkout;
    workspace::Registry registry;
    registry.root = "~/src";
    registry.repos["app"] = {};
    c.workspace = std::make_shared<const workspace::Workspace>(
        workspace::Workspace{home / ".ovrin", std::move(registry)});
    return c;
  }
};

// Starts the stand-in `argv` and waits until it says it is watching.
process::Child start_stand_in(std::vector<std::string> argv, const fs::path& cwd,
                              std::unique_ptr<process::LineReader>& said) {
  process::SpawnOptions options;
  options.argv = std::move(argv);
  options.cwd = cwd;
  options.in = process::Stdio::Pipe;
  process::Child child = process::Child::spawn(options);
  said = std::make_unique<process::LineReader>(child.stdout_fd());
  std::string line;
  EXPECT_EQ(said->read_line(line, std::chrono::steady_clock::now() + 60s),
            process::LineReader::Result::Line);
  EXPECT_EQ(line, "ready");
  return child;
}

// Prepares the run's work checkout; the refusal, when it refuses.
std::optional<std::string> prepare_or_refusal(RunContext& c) {
  try {
    prepare_work_checkout(c);
  } catch (const Error& e) {
    return e.render();
  }
  return std::nullopt;
}

TEST(RacedCheckout, AnExchangeWhileTheCheckoutIsMadeNeverReachesThePersonsRepository) {
  struct Row {
    const char* appears;   // below the run's directory
    const char* points_at; // below the person's repository
  };
  for (const Row& row : {Row{"app", ""}, Row{"app/.git", ".git"}, Row{"app/d001", "d001"},
                         Row{"app/.git/refs/heads", ".git/refs/heads"}}) {
    SCOPED_TRACE(row.appears);
    RacedHome t;
    const std::string before = testing::repository_state(t.repo);

    std::unique_ptr<process::LineReader> said;
    process::Child swapper =
        start_stand_in({std::string(OVRIN_FAKES_DIR) + "/link_on_create", t.run_dir.string(),
                        row.appears, (t.repo / row.points_at).lexically_normal().string()},
                       t.dir.path(), said);
    RunContext c = t.context();
    const std::optional<std::string> refused = prepare_or_refusal(c);
    // The trick covered up: every name stands where it stood.
    swapper.close_stdin();
    swapper.wait();

    EXPECT_EQ(testing::repository_state(t.repo), before);
    if (refused) {
      EXPECT_TRUE(names_the_change(*refused)) << *refused;
      continue;
    }
    // Finished: the checkout is the one ovrin made and pinned, whole, and
    // on its own branch at the person's tip.
    ASSERT_TRUE(c.pin);
    EXPECT_EQ(identity_at(t.checkout), c.pin->identities.top);
    EXPECT_EQ(identity_at(t.checkout / ".git"), c.pin->identities.git_dir);
    EXPECT_EQ(git(t.checkout, {"rev-parse", "refs/heads/ovrin"}), t.tip);
    EXPECT_EQ(git(t.checkout, {"status", "--porcelain", "--untracked-files=no"}), "");
    EXPECT_EQ(testing::read_text(t.checkout / "d002" / "f002999.txt"), "content\n");
  }
}

// `state` without the times of its directories: the stand-in's own
// exchange and its undoing move the times of the person's directory that
// held the one exchanged; every file, and every directory's presence and
// mode, is still compared.
std::string without_directory_times(const std::string& state) {
  std::string out;
  std::size_t at = 0;
  while (at < state.size()) {
    std::size_t end = state.find('\n', at);
    if (end == std::string::npos) end = state.size();
    std::string_view line(state.data() + at, end - at);
    // A directory's line: "<path> 2 <mode> <time>".
    const std::size_t time = line.rfind(' ');
    const std::size_t kind = line.rfind(" 2 ", time == std::string_view::npos ? 0 : time);
    if (time != std::string_view::npos && kind != std::string_view::npos &&
        line.find(' ', kind + 3) == time)
      line = line.substr(0, time);
    out.append(line);
    out.push_back('\n');
    at = end + 1;
  }
  return out;
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A second run of the same user gets ahead of ovrin while it fills a new work
// checkout: the instant the checkout's top directory appears, it makes a
// directory ovrin has not come to yet and puts something there first — a
// file with other bytes under a name of the commit, a FIFO under such a
// name, or the person's own directory exchanged in under the name (a folder
// of their working tree, their `.git/refs/heads` or `.git/hooks`). Whatever
// it does, the person's repository stays byte for byte as it was, and the
// preparation either refuses with words naming what changed or finishes
// with a checkout that holds the commit's files and nothing else.

TEST(RacedCheckout, WhatIsPutFirstInADirectoryNotYetFilledIsNeverKept) {
  struct Row {
    const char* how;
    const char* subdir; // below the checkout
    const char* other;  // names to plant, or a directory below the person's repository
  };
  for (const Row& row :
       {Row{"file", "d001", "f001999.txt:f001000.txt"}, Row{"fifo", "d001", "f001999.txt"},
        Row{"exchange", "d001", "d001"}, Row{"exchange", ".git/refs/heads", ".git/refs/heads"},
        Row{"exchange", ".git/hooks", ".git/hooks"}}) {
    SCOPED_TRACE(std::string(row.how) + " " + row.subdir);
    RacedHome t;
    // Work in progress of the person's: a file of the commit deleted.
    fs::remove(t.repo / "d001" / "f001500.txt");
    const std::string before = testing::repository_state(t.repo);

    const std::string other =
        std::string(row.how) == "exchange" ? (t.repo / row.other).string() : row.other;
    std::unique_ptr<process::LineReader> said;
    process::Child planter = start_stand_in({std::string(OVRIN_FAKES_DIR) + "/plant_before_fill",
                                             t.run_dir.string(), "app", row.subdir, row.how, other},
                                            t.dir.path(), said);
    RunContext c = t.context();
    const std::optional<std::string> refused = prepare_or_refusal(c);
    std::string line;
    // Whether the planting landed before ovrin reached the directory.
    const bool planted = said->read_line(line, std::chrono::steady_clock::now() + 60s) ==
                             process::LineReader::Result::Line &&
                         line == "planted";
    planter.close_stdin();
    planter.wait();
    // The rows in `d001` always land first (ovrin fills `d000` before it);
    // those in `.git` race ovrin's own making of the directory and may lose,
    // which leaves an ordinary checkout to check.
    if (std::string_view(row.subdir) == "d001") {
      ASSERT_TRUE(planted);
    }

    EXPECT_EQ(without_directory_times(testing::repository_state(t.repo)),
              without_directory_times(before));
    EXPECT_FALSE(fs::exists(t.repo / "d001" / "f001500.txt"))
        << "ovrin created a file in the person's working tree";
    EXPECT_FALSE(fs::exists(t.repo / ".git" / "refs" / "heads" / "ovrin"))
        << "ovrin created the run's branch in the person's repository";
    EXPECT_FALSE(fs::exists(t.repo / ".git" / "hooks" / "commit-msg"))
        << "ovrin laid its hook in the person's repository";
    if (refused) {
      EXPECT_TRUE(names_the_change(*refused)) << *refused;
      continue;
    }
    ASSERT_TRUE(c.pin);
    for (const char* name : {"f001000.txt", "f001500.txt", "f001999.txt"}) {
      const fs::path file = t.checkout / "d001" / name;
      EXPECT_TRUE(is_regular(file)) << file;
      if (is_regular(file)) {
        EXPECT_EQ(testing::read_text(file), "content\n") << file;
      }
    }
    EXPECT_EQ(git(t.checkout, {"rev-parse", "refs/heads/ovrin"}), t.tip);
    EXPECT_EQ(git(t.checkout, {"status", "--porcelain", "--untracked-files=all"}), "");
  }
}

} // namespace
} // namespace ovrin::run
