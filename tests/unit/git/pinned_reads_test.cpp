// What a sweep commits comes from the checkout ovrin made, held by
// descriptor: a same-user process that exchanges the checkout (or one of its
// directories) with a decoy tree the instant the sweep reads it, and back
// again, gets none of the decoy's bytes onto the run branch, has nothing of
// the decoy reported as swept, and leaves the decoy and the person's
// repository as they were.

#include "base/error.hpp"
#include "base/process.hpp"
#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "git/held_work_tree.hpp"
#include "git/work_checkout.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;
using testing::TempDir;
using testing::write_text;

// Every line the decoy holds carries this word; the checkout's never do.
constexpr std::string_view kDecoyWord = "decoy";

// The person's repository, a run's pinned checkout of it holding the turn's
// work (a new file at the top, an edit in `sub`), and a decoy tree for the
// top and one for `sub`, each with other content and a secret of its own.
struct CheckoutAndDecoys {
  TempDir dir;
  testing::GitConfigScope config{dir / "no-config"};
  fs::path person = dir / "person";
  fs::path checkout = dir / "run" / "checkout";
  fs::path decoy_top = dir / "run" / "decoy";
  fs::path decoy_sub = dir / "run" / "decoy-sub";
  CheckoutPin pin;

  CheckoutAndDecoys() {
    testing::init_repo(person);
    testing::commit_file(person, "a.txt", "a\n", "first");
    testing::commit_file(person, "sub/inner.txt", "inner\n", "second");
    testing::make_run_checkout(person, checkout);
    pin = pin_checkout(checkout, {"info/exclude", "objects/info/alternates"});
    write_text(checkout / "work.txt", "the run's work\n");
    write_text(checkout / "sub/inner.txt", "the run's inner work\n");
    for (const fs::path& decoy : {decoy_top, decoy_top / "sub", decoy_sub}) {
      write_text(decoy / "inner.txt", "the decoy's inner\n");
      write_text(decoy / "secret.txt", "the decoy's secret\n");
    }
    write_text(decoy_top / "a.txt", "the decoy's a\n");
    write_text(decoy_top / "work.txt", "the decoy's work\n");
  }

  std::string decoys_state() const {
    return testing::tree_state(decoy_top) + testing::tree_state(decoy_sub);
  }
};

bool names_a_secret(const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [](const std::string& p) { return p.ends_with("secret.txt"); });
}

TEST(PinnedReads, ATreeExchangedDuringTheSweepGivesNoneOfItsBytes) {
  struct Swap {
    std::string what;
    bool whole_checkout; // else its `sub` directory
    int at_event;        // the event of the exchanged directory that sets it off
    int back_after;      // events in the decoy before it is put back; 0: after the sweep
  };
  std::vector<Swap> swaps;
  for (const bool whole : {true, false})
    for (const int at : {1, 3, 6})
      for (const int back : {0, 3})
        swaps.push_back({whole ? "the checkout" : "its `sub`", whole, at, back});

  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what + " at event " + std::to_string(swap.at_event) + ", back after " +
                 std::to_string(swap.back_after));
    CheckoutAndDecoys t;
    const fs::path exchanged = swap.whole_checkout ? t.checkout : t.checkout / "sub";
    const fs::path decoy = swap.whole_checkout ? t.decoy_top : t.decoy_sub;
    const std::string person_before = testing::repository_state(t.person);
    const std::string refs_before = testing::refs_of(t.person);
    const std::string decoys_before = t.decoys_state();
    const Repository repo = open_pinned_checkout(t.pin);

    process::SpawnOptions options;
    options.argv = {std::string(OVRIN_FAKES_DIR) + "/swap_on_touch",
                    exchanged.string(),
                    exchanged.string(),
                    decoy.string(),
                    std::to_string(swap.at_event),
                    std::to_string(swap.back_after)};
    options.cwd = t.dir.path();
    options.in = process::Stdio::Pipe;
    process::Child swapper = process::Child::spawn(options);
    std::string line;
    process::LineReader reader(swapper.stdout_fd());
    ASSERT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + 60s),
              process::LineReader::Result::Line);
    ASSERT_EQ(line, "ready");

    std::optional<SweepOutcome> outcome;
    try {
      CheckoutMemory memory;
      outcome = sweep_checkout(
          *repo, memory, LookDepth::full,
          [](const std::vector<std::string>&) {
            return std::optional<std::string>("ovrin: iteration 1 (swept)");
          },
          checkout_identity);
    } catch (const Error&) {
      // Refusing is fine; committing the decoy is not.
    }
    swapper.close_stdin();
    swapper.wait();
    // Whatever happened, every name stands where it stood before.
    ASSERT_EQ(testing::read_text(t.checkout / "sub/inner.txt"), "the run's inner work\n");

    const std::string published =
        git(t.checkout, {"log", "-p", "--format=%H", "refs/heads/ovrin", "--"});
    EXPECT_EQ(published.find(kDecoyWord), std::string::npos) << published;
    EXPECT_EQ(git(t.checkout, {"ls-tree", "-r", "--name-only", "refs/heads/ovrin"}).find("secret"),
              std::string::npos);
    if (outcome) {
      EXPECT_FALSE(names_a_secret(outcome->changed));
      // What the run reports swept is what the commit holds.
      if (outcome->commit) {
        for (const std::string& path : outcome->changed)
          EXPECT_NE(git(t.checkout, {"diff", "--name-only", *outcome->commit + "^",
                                     *outcome->commit, "--", path}),
                    "")
              << path;
      }
    }
    EXPECT_EQ(t.decoys_state(), decoys_before);
    EXPECT_EQ(testing::refs_of(t.person), refs_before);
    EXPECT_EQ(testing::repository_state(t.person), person_before);
  }
}

TEST(PinnedReads, APathIsReadOnlyThroughDirectoriesOfTheHeldTree) {
  TempDir dir;
  const fs::path top = dir / "top";
  const fs::path elsewhere = dir / "elsewhere";
  write_text(top / "sub/file.txt", "the tree's\n");
  write_text(elsewhere / "file.txt", "another tree's\n");
  fs::create_symlink(elsewhere, top / "linked");
  fs::create_symlink("sub/file.txt", top / "link.txt");
  write_text(top / "big.bin", std::string(64, 'x'));
  fs::create_directories(top / ".git");
  write_text(top / ".git/config", "[core]\n");
  const int held = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  struct Case {
    std::string path;
    HeldEntry::Kind kind;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"sub/file.txt", HeldEntry::Kind::file, "the tree's\n"},
      // A link is recorded as a link, never followed, at the end or above.
      {"link.txt", HeldEntry::Kind::link, "sub/file.txt"},
      {"linked/file.txt", HeldEntry::Kind::absent, ""},
      {"sub/file.txt/more", HeldEntry::Kind::absent, ""},
      {"missing/file.txt", HeldEntry::Kind::absent, ""},
      {"sub", HeldEntry::Kind::other, ""},
      {"big.bin", HeldEntry::Kind::too_large, ""},
      {".git/config", HeldEntry::Kind::absent, ""},
      {"sub/../sub/file.txt", HeldEntry::Kind::absent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HeldEntry entry = read_held_entry(held, c.path, 32);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.content, c.content);
  }
  // The directory's name given to another tree changes nothing read.
  fs::rename(top, dir / "moved");
  fs::rename(elsewhere, top);
  EXPECT_EQ(read_held_entry(held, "sub/file.txt", 32).content, "the tree's\n");
  EXPECT_EQ(read_held_entry(held, "file.txt", 32).kind, HeldEntry::Kind::absent);
  ::close(held);
}

} // namespace
} // namespace ovrin::git
