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
  for (const char* words : {"changed while", "not the one ovrin prepared", "symbolic link",
                            "another directory", "is not a directory", "not writing through it"})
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

    process::SpawnOptions options;
    options.argv = {std::string(OVRIN_FAKES_DIR) + "/link_on_create", t.run_dir.string(),
                    row.appears, (t.repo / row.points_at).lexically_normal().string()};
    options.cwd = t.dir.path();
    options.in = process::Stdio::Pipe;
    process::Child swapper = process::Child::spawn(options);
    process::LineReader said(swapper.stdout_fd());
    std::string line;
    ASSERT_EQ(said.read_line(line, std::chrono::steady_clock::now() + 60s),
              process::LineReader::Result::Line);
    ASSERT_EQ(line, "ready");

    RunContext c = t.context();
    std::optional<std::string> refused;
    try {
      prepare_work_checkout(c);
    } catch (const Error& e) {
      refused = e.render();
    }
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

} // namespace
} // namespace ovrin::run
