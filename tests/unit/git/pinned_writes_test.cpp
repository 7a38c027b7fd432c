// ovrin's own writes into a work checkout once it has been checked: a link
// to the person's repository planted in the git directory after the check,
// or `.git` itself exchanged for one the instant ovrin touches it, sends
// nothing into the person's repository, and the next step reports the
// tampering.

#include "base/error.hpp"
#include "base/process.hpp"
#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "git/refs.hpp"
#include "git/revisions.hpp"
#include "git/work_checkout.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;
using testing::TempDir;
using testing::write_text;

// The person's repository, in the middle of their own work (a staged file,
// an unstaged change, an untracked file), and a run's pinned work checkout
// of it holding the turn's work to sweep.
struct PersonAndRun {
  TempDir dir;
  testing::GitConfigScope config{dir / "no-config"};
  fs::path person = dir / "person";
  fs::path checkout = dir / "run" / "checkout";
  CheckoutPin pin;
  std::string base;

  PersonAndRun() {
    testing::init_repo(person);
    testing::commit_file(person, "a.txt", "a\n", "first");
    write_text(person / "staged.txt", "staged\n");
    git(person, {"add", "staged.txt"});
    write_text(person / "a.txt", "the person's unstaged change\n");
    write_text(person / "untracked.txt", "the person's own\n");
    testing::make_run_checkout(person, checkout);
    pin = pin_checkout(checkout, {"info/exclude", "objects/info/alternates"});
    base = git(checkout, {"rev-parse", "HEAD"});
    write_text(checkout / "work.txt", "the run's work\n");
  }

  // ovrin's steps after a turn on an opened checkout: the sweep, then the
  // run branch brought up to HEAD.
  void sweep_and_settle(git_repository& repo) {
    CheckoutMemory memory;
    sweep_checkout(
        repo, memory, LookDepth::full,
        [](const std::vector<std::string>&) {
          return std::optional<std::string>("ovrin: iteration 1 (swept)");
        },
        checkout_identity);
    reconcile_run_branch(repo, "ovrin", base, base);
  }

  // Whether the next step of ovrin's refuses the checkout as tampered with.
  bool next_step_refuses() {
    try {
      open_pinned_checkout(pin);
    } catch (const Error& e) {
      EXPECT_NE(e.render().find("the work checkout is not the one ovrin prepared"),
                std::string::npos)
          << e.render();
      return true;
    }
    return false;
  }
};

// `relative` (to the checkout) moved aside and a link to the same entry of
// the person's repository left in its place.
void plant_link(const fs::path& checkout, const fs::path& person, const std::string& relative) {
  const fs::path planted = checkout / relative;
  const fs::path target = person / relative;
  if (!fs::exists(target)) fs::create_directories(target);
  if (fs::exists(fs::symlink_status(planted)))
    fs::rename(planted, checkout.parent_path() / ("aside-" + planted.filename().string()));
  fs::create_symlink(target, planted);
}

// The lines of one `repository_state` missing from the other: what changed,
// readable where the whole states would not be.
std::string changes(const std::string& before, const std::string& after) {
  const auto lines = [](const std::string& text) {
    std::multiset<std::string> set;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      set.insert(text.substr(start, end - start));
    return set;
  };
  const std::multiset<std::string> was = lines(before), is = lines(after);
  std::string out;
  for (const std::string& line : was)
    if (!is.contains(line)) out += "- " + line + "\n";
  for (const std::string& line : is)
    if (!was.contains(line)) out += "+ " + line + "\n";
  return out;
}

TEST(PinnedWrites, ALinkPlantedAfterTheCheckSendsNothingToThePersonsRepository) {
  struct Plant {
    std::string what;
    std::string relative;
  };
  // "objects/??" is the fan-out directory of the blob the sweep writes.
  const std::vector<Plant> plants = {
      {"the git directory", ".git"},
      {"the references", ".git/refs"},
      {"the branches", ".git/refs/heads"},
      {"HEAD", ".git/HEAD"},
      {"the index", ".git/index"},
      {"the objects", ".git/objects"},
      {"a fan-out directory of the objects", ".git/objects/??"},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    PersonAndRun t;
    std::string relative = plant.relative;
    if (relative.ends_with("??"))
      relative.replace(relative.size() - 2, 2,
                       git(t.checkout, {"hash-object", "work.txt"}).substr(0, 2));
    // Checked and opened first, as every step opens it; the link comes
    // after the check.
    const Repository repo = open_pinned_checkout(t.pin);
    plant_link(t.checkout, t.person, relative);
    const std::string before = testing::repository_state(t.person);
    const std::string refs_before = testing::refs_of(t.person);

    try {
      t.sweep_and_settle(*repo);
    } catch (const Error&) {
      // Refusing is fine; writing into the person's repository is not.
    }
    EXPECT_EQ(testing::refs_of(t.person), refs_before);
    EXPECT_EQ(changes(before, testing::repository_state(t.person)), "");
    // Either the link is still there and the next step refuses the checkout,
    // or ovrin's own write replaced it (the index, renamed over it).
    EXPECT_TRUE(fs::is_symlink(t.checkout / relative) ? t.next_step_refuses()
                                                      : !t.next_step_refuses());
  }
}

TEST(PinnedWrites, TheRunBranchMovesOnlyFromTheValueItWasReadAt) {
  struct Case {
    std::string what;
    // What stands in the checkout when the update comes.
    std::function<void(PersonAndRun&)> meanwhile;
    // The value the update expects: the run's base, or another commit.
    bool expects_base;
    bool moves;
  };
  const std::string their_lock = "another writer holds git's lock";
  const std::vector<Case> cases = {
      {"nothing moved", [](PersonAndRun&) {}, true, true},
      {"the branch moved meanwhile",
       [](PersonAndRun& t) { testing::commit_file(t.checkout, "b.txt", "b\n", "meanwhile"); }, true,
       false},
      {"the update expects another value", [](PersonAndRun&) {}, false, false},
      {their_lock,
       [](PersonAndRun& t) { write_text(t.checkout / ".git/refs/heads/ovrin.lock", "theirs"); },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PersonAndRun t;
    const std::string made =
        git(t.checkout, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "the run's"});
    const Repository repo = open_pinned_checkout(t.pin);
    c.meanwhile(t);
    const std::string before = git(t.checkout, {"rev-parse", "refs/heads/ovrin"});
    const git_oid expected =
        parse_object_id(c.expects_base ? t.base : git(t.checkout, {"rev-parse", "HEAD^{tree}"}));
    bool refused = false;
    try {
      update_ref(*repo, "refs/heads/ovrin", parse_object_id(made), expected, "ovrin: test");
    } catch (const Error&) {
      refused = true;
    }
    EXPECT_EQ(refused, !c.moves);
    EXPECT_EQ(git(t.checkout, {"rev-parse", "refs/heads/ovrin"}), c.moves ? made : before);
    // Only another writer's lock is left, and as it was.
    const fs::path lock = t.checkout / ".git/refs/heads/ovrin.lock";
    EXPECT_EQ(fs::exists(lock) ? testing::read_text(lock) : "",
              c.what == their_lock ? "theirs" : "");
  }
}

TEST(PinnedWrites, GitDirectorySwappedTheInstantTheSweepTouchesIt) {
  // Each attempt swaps at a later event of the git directory: while the
  // checkout is checked, while the index is read, while objects, the branch
  // or the index are written.
  for (int count = 1; count <= 12; ++count) {
    SCOPED_TRACE("swap at event " + std::to_string(count));
    PersonAndRun t;
    const fs::path link = t.dir / "run" / "swap-link";
    fs::create_symlink(t.person / ".git", link);
    const std::string before = testing::repository_state(t.person);
    const std::string refs_before = testing::refs_of(t.person);

    process::SpawnOptions options;
    options.argv = {std::string(OVRIN_FAKES_DIR) + "/swap_on_touch", (t.checkout / ".git").string(),
                    (t.checkout / ".git").string(), link.string(), std::to_string(count)};
    options.cwd = t.dir.path();
    options.in = process::Stdio::Pipe;
    process::Child swapper = process::Child::spawn(options);
    std::string line;
    process::LineReader reader(swapper.stdout_fd());
    ASSERT_EQ(reader.read_line(line, std::chrono::steady_clock::now() + 60s),
              process::LineReader::Result::Line);
    ASSERT_EQ(line, "ready");

    bool refused = false;
    try {
      const Repository repo = open_pinned_checkout(t.pin);
      t.sweep_and_settle(*repo);
    } catch (const Error&) {
      refused = true;
    }
    // Done with ovrin's steps: a stand-in that has not swapped yet gives up.
    swapper.close_stdin();
    swapper.wait();
    const bool swapped = reader.read_line(line, std::chrono::steady_clock::now() + 60s) ==
                             process::LineReader::Result::Line &&
                         line == "swapped";

    EXPECT_EQ(testing::refs_of(t.person), refs_before);
    EXPECT_EQ(changes(before, testing::repository_state(t.person)), "");
    if (swapped) {
      EXPECT_TRUE(t.next_step_refuses());
    } else {
      // Untouched: the sweep's commit is on the run branch it made.
      EXPECT_FALSE(refused);
      EXPECT_NE(git(t.checkout, {"rev-parse", "refs/heads/ovrin"}), t.base);
    }
  }
}

} // namespace
} // namespace ovrin::git
