// What a work checkout holds beyond the person's repository, against work
// checkouts made the way a run makes them and then changed as an assistant
// (or a hostile one) would, with the git program.

#include "git/commit.hpp"
#include "git/unlanded_work.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::write_text;

const std::string kSettings = ".claude/settings.local.json";

// The person's repository `app` (main with a .gitignore for build output)
// and a run's work checkout of it on the branch `ovrin`, with the settings
// file and exclude lines the run preparation adds.
struct AppAndRunCheckout {
  testing::TempDir dir;
  fs::path person = dir / "app";
  fs::path checkout = dir / "runs" / "0123456789abcdef" / "app";

  AppAndRunCheckout() {
    fs::copy(person_template(), person, fs::copy_options::recursive);
    testing::make_run_checkout(person, checkout);
  }

  // The person's repository is made once and copied for each case: git's
  // start-up, many times over, would be most of the test's time.
  static const fs::path& person_template() {
    static const testing::TempDir dir;
    static const fs::path repo = [] {
      const fs::path made = dir / "app";
      testing::init_repo(made);
      commit_file(made, ".gitignore", "build/\n*.log\n", "ignore build output");
      commit_file(made, "src/app.txt", "app\n", "second");
      return made;
    }();
    return repo;
  }

  UnlandedWork look() const { return unlanded_work(checkout, person, {kSettings}); }
};

struct Case {
  const char* why;
  std::function<void(const AppAndRunCheckout&)> act;
  UnlandedWork expected;
};

// Runs each case on a fresh fixture and checks the finding, and that looking
// wrote nothing anywhere.
void expect_findings(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const AppAndRunCheckout f;
    c.act(f);
    const std::string before = testing::tree_state(f.dir.path());
    EXPECT_EQ(f.look(), c.expected) << c.why;
    EXPECT_EQ(testing::tree_state(f.dir.path()), before) << c.why << ": something was written";
  }
}

// A commit of the whole work tree with `file` added, made in-process the way
// ovrin's own sweep commits (git's start-up, many times over, would be most
// of the test's time).
void commit(const AppAndRunCheckout& f, const std::string& file) {
  write_text(f.checkout / file, file + "\n");
  ASSERT_TRUE(commit_worktree(f.checkout, "work on " + file).has_value());
}

void edit(const AppAndRunCheckout& f) {
  write_text(f.checkout / "src" / "app.txt", "new\n");
}

TEST(UnlandedWork, CountsCommitsThatReachedNoBranchOfThePerson) {
  expect_findings({
      {"a fresh checkout", [](const AppAndRunCheckout&) {}, {0, false}},
      {"a commit on the run branch",
       [](const AppAndRunCheckout& f) { commit(f, "a.txt"); },
       {1, false}},
      {"the run branch landed on a branch of the person",
       [](const AppAndRunCheckout& f) {
         commit(f, "a.txt");
         git(f.person, {"fetch", "-q", f.checkout.string(), "ovrin:refs/heads/landed"});
       },
       {0, false}},
      {"one commit landed, one after it not",
       [](const AppAndRunCheckout& f) {
         commit(f, "a.txt");
         git(f.person, {"fetch", "-q", f.checkout.string(), "ovrin:refs/heads/landed"});
         commit(f, "b.txt");
       },
       {1, false}},
      {"a commit on another local branch, HEAD back on the run branch",
       [](const AppAndRunCheckout& f) {
         git(f.checkout, {"checkout", "-q", "-b", "side"});
         commit(f, "a.txt");
         git(f.checkout, {"checkout", "-q", "ovrin"});
       },
       {1, false}},
      {"commits on a detached HEAD",
       [](const AppAndRunCheckout& f) {
         git(f.checkout, {"checkout", "-q", "--detach"});
         commit(f, "a.txt");
         commit(f, "b.txt");
       },
       {2, false}},
      {"an edit put in the stash (its work and index commits)",
       [](const AppAndRunCheckout& f) {
         edit(f);
         git(f.checkout, {"stash", "-q"});
       },
       {2, false}},
      {"an older stash entry, found only in the stash's reflog",
       [](const AppAndRunCheckout& f) {
         edit(f);
         git(f.checkout, {"add", "src/app.txt"});
         git(f.checkout, {"stash", "-q"});
         write_text(f.checkout / "src" / "app.txt", "newer\n");
         git(f.checkout, {"stash", "-q"});
       },
       {4, false}},
      {"a commit and an untracked file",
       [](const AppAndRunCheckout& f) {
         commit(f, "a.txt");
         write_text(f.checkout / "notes.md", "x");
       },
       {1, true}},
      {"no checkout at all",
       [](const AppAndRunCheckout& f) { fs::remove_all(f.checkout); },
       {0, false}},
  });
}

// Uncommitted work is judged against HEAD file by file, so nothing the
// assistant can write in the index or the checkout's settings hides it;
// what the person's repository ignores, and ovrin's own file, are not work.
// A repository the assistant made inside its checkout keeps its objects
// there: a gitlink to it, landed on the person's branch, is a pointer to
// nothing once the checkout is gone.
TEST(UnlandedWork, CountsCommitsOfNestedRepositoriesNoBranchOfThePersonReaches) {
  const auto nested = [](const AppAndRunCheckout& f, const std::string& path, int commits) {
    testing::init_repo(f.checkout / path);
    for (int n = 1; n <= commits; ++n)
      commit_file(f.checkout / path, "ok" + std::to_string(n) + ".txt", "ok\n", "nested");
  };
  expect_findings({
      {"a nested repository whose gitlink landed",
       [&](const AppAndRunCheckout& f) {
         nested(f, "lib", 1);
         commit(f, "a.txt");
         git(f.person, {"fetch", "-q", f.checkout.string(), "ovrin:refs/heads/landed"});
       },
       {0, false, 1, {"lib"}}},
      {"a nested repository in build output the person's ignore rules hide",
       [&](const AppAndRunCheckout& f) { nested(f, "build/deps/lib", 2); },
       {0, false, 0, {}}},
      {"two nested repositories, one inside the other",
       [&](const AppAndRunCheckout& f) {
         nested(f, "vendor/a", 1);
         nested(f, "vendor/a/b", 2);
       },
       {0, true, 3, {"vendor/a", "vendor/a/b"}}},
      {"a clone of the person's repository, nothing new in it",
       [&](const AppAndRunCheckout& f) {
         git(f.checkout, {"clone", "-q", f.person.string(), "build/copy"});
       },
       {0, false, 0, {}}},
  });
}

TEST(UnlandedWork, NoticesUncommittedWorkWhateverTheCheckoutSaysOfIt) {
  expect_findings({
      {"build output the person's .gitignore ignores",
       [](const AppAndRunCheckout& f) {
         write_text(f.checkout / "build" / "deep" / "out.o", "0101");
         write_text(f.checkout / "src" / "test.log", "ok");
       },
       {0, false}},
      {"an untracked file",
       [](const AppAndRunCheckout& f) { write_text(f.checkout / "notes.md", "x"); },
       {0, true}},
      {"an edited tracked file", edit, {0, true}},
      {"a deleted tracked file",
       [](const AppAndRunCheckout& f) { fs::remove(f.checkout / "src" / "app.txt"); },
       {0, true}},
      {"a file staged and then deleted from the work tree",
       [](const AppAndRunCheckout& f) {
         write_text(f.checkout / "new.txt", "n\n");
         git(f.checkout, {"add", "new.txt"});
         fs::remove(f.checkout / "new.txt");
       },
       {0, true}},
      {"an edit the index marks assume-unchanged",
       [](const AppAndRunCheckout& f) {
         git(f.checkout, {"update-index", "--assume-unchanged", "src/app.txt"});
         edit(f);
       },
       {0, true}},
      {"an edit the index marks skip-worktree",
       [](const AppAndRunCheckout& f) {
         git(f.checkout, {"update-index", "--skip-worktree", "src/app.txt"});
         edit(f);
       },
       {0, true}},
      {"an untracked file the checkout's own exclude file hides",
       [](const AppAndRunCheckout& f) {
         write_text(f.checkout / ".git" / "info" / "exclude", "*\n");
         write_text(f.checkout / "notes.md", "x");
       },
       {0, true}},
      {"an untracked file the checkout's core.excludesFile hides",
       [](const AppAndRunCheckout& f) {
         write_text(f.dir / "everything", "*\n");
         git(f.checkout, {"config", "core.excludesFile", (f.dir / "everything").string()});
         write_text(f.checkout / "notes.md", "x");
       },
       {0, true}},
      {"untracked files under a new .gitignore that ignores itself",
       [](const AppAndRunCheckout& f) {
         write_text(f.checkout / "lib" / ".gitignore", "*\n");
         write_text(f.checkout / "lib" / "work.c", "int x;\n");
       },
       {0, true}},
      {"an untracked file with status.showUntrackedFiles=no",
       [](const AppAndRunCheckout& f) {
         git(f.checkout, {"config", "status.showUntrackedFiles", "no"});
         write_text(f.checkout / "notes.md", "x");
       },
       {0, true}},
  });
}

struct HostileCase {
  const char* why;
  std::function<void(const AppAndRunCheckout&)> act;
  std::string error;
};

// Each of these would have the person's repository read as the checkout, and
// its clean state taken for the checkout's: the checkout is refused instead,
// and nothing anywhere changes.
TEST(UnlandedWork, RefusesACheckoutThatIsNotProvablyTheOneOvrinMade) {
  const auto replace = [](const fs::path& path) { fs::remove_all(path); };
  const HostileCase cases[] = {
      {"the checkout a link to the person's repository",
       [&](const AppAndRunCheckout& f) {
         replace(f.checkout);
         fs::create_directory_symlink(f.person, f.checkout);
       },
       "the checkout is a symbolic link"},
      {"the checkout a file",
       [&](const AppAndRunCheckout& f) {
         replace(f.checkout);
         write_text(f.checkout, "x");
       },
       "the checkout is not a directory"},
      {"`.git` a gitdir: file naming the person's",
       [&](const AppAndRunCheckout& f) {
         replace(f.checkout / ".git");
         write_text(f.checkout / ".git", "gitdir: " + (f.person / ".git").string() + "\n");
       },
       "its `.git` is a file"},
      {"`.git` a link to the person's",
       [&](const AppAndRunCheckout& f) {
         replace(f.checkout / ".git");
         fs::create_directory_symlink(f.person / ".git", f.checkout / ".git");
       },
       "its `.git` is a symbolic link"},
      {"`.git` gone", [&](const AppAndRunCheckout& f) { replace(f.checkout / ".git"); },
       "its `.git` is gone"},
      {"a commondir file naming the person's git directory",
       [](const AppAndRunCheckout& f) {
         write_text(f.checkout / ".git" / "commondir", (f.person / ".git").string() + "\n");
       },
       "its git directory names a common directory (`commondir`)"},
      {"`.git/refs` a link to the person's references",
       [&](const AppAndRunCheckout& f) {
         replace(f.checkout / ".git" / "refs");
         fs::create_directory_symlink(f.person / ".git" / "refs", f.checkout / ".git" / "refs");
       },
       "`.git/refs` is a symbolic link"},
      {"`.git/HEAD` a FIFO that no one writes",
       [&](const AppAndRunCheckout& f) {
         replace(f.checkout / ".git" / "HEAD");
         ASSERT_EQ(::mkfifo((f.checkout / ".git" / "HEAD").c_str(), 0600), 0);
       },
       "`.git/HEAD` is not a regular file"},
      {"a configuration that includes the person's",
       [](const AppAndRunCheckout& f) {
         git(f.checkout, {"config", "include.path", (f.person / ".git" / "config").string()});
       },
       "its configuration includes other files"},
      {"core.worktree naming the person's work tree",
       [](const AppAndRunCheckout& f) {
         commit(f, "a.txt");
         git(f.checkout, {"config", "core.worktree", f.person.string()});
       },
       "its configuration names another work tree (`core.worktree`)"},
      {"core.bare set",
       [](const AppAndRunCheckout& f) {
         git(f.checkout, {"config", "core.bare", "true"});
       },
       "its configuration makes it bare"},
  };
  for (const HostileCase& c : cases) {
    const AppAndRunCheckout f;
    c.act(f);
    const std::string before = testing::tree_state(f.dir.path());
    EXPECT_EQ(testing::error_of([&] { f.look(); }), c.error) << c.why;
    EXPECT_EQ(testing::tree_state(f.dir.path()), before) << c.why << ": something was written";
  }
}

} // namespace
} // namespace ovrin::git
