/*
 * Sweeps real checkouts into commits and checks the results with the git command line. The cases
 * put a working tree into some state, then `changed_paths` lists what differs from HEAD and
 * `commit_worktree` commits it, returning the new id, or nullopt when there is nothing to commit.
 * The listing has to be asked first, since a successful sweep leaves nothing to list. The working
 * tree is what counts: neither an index entry nor `.gitmodules` may keep a file's content or a
 * nested HEAD out of the commit. Failures arrive as `Error`, with HEAD left where it was.
 */
#include "git/commit.hpp"
#include "git/repository.hpp"
#include "support/error_of.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/sorted.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <stop_token>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::read_text;
using testing::sorted;
using testing::TempDir;
using testing::write_text;

// A work checkout with its own identity and one commit holding a.txt,
// keep.txt and tool.sh; the machine's own configuration is out of sight.
struct Work {
  TempDir dir;
  // Members are initialised in the order they are declared, and both `config` and `repo` build on
  // `dir`, so `dir` has to stay first. The scope is also in place before the constructor body runs
  // its first git command.
  testing::GitConfigScope config{dir / "no-config"};
  fs::path repo = dir / "work";
  std::string first;

  Work() {
    testing::init_repo(repo);
    git(repo, {"config", "user.name", "Sweeper"});
    git(repo, {"config", "user.email", "sweeper@example.invalid"});
    write_text(repo / "a.txt", "a\n");
    write_text(repo / "keep.txt", "keep\n");
    // This one commit also takes in the two files written just above, so all three are tracked
    // when a test starts.
    first = commit_file(repo, "tool.sh", "echo\n", "first");
  }

  std::string head() const { return git(repo, {"rev-parse", "HEAD"}); }
  // "<mode> <path>" for every entry of HEAD's tree.
  std::string tree() const {
    // With `-r` directories are replaced by the files in them, while a nested repository stays one
    // line of mode 160000. The other modes used below are 100644 for a file, 100755 for an
    // executable and 120000 for a link.
    return git(repo, {"ls-tree", "-r", "--format=%(objectmode) %(path)", "HEAD"});
  }
};

// A repository nested in the work tree at `path`, with one commit unless
// `empty`; returns its HEAD (empty text when it has none).
std::string nest_repository(const fs::path& path, bool empty) {
  testing::init_repo(path);
  if (empty) return "";
  return commit_file(path, "inner.txt", "inner\n", "inner");
}

TEST(Sweep, EachKindOfChangeIsListedAndCommittedAsGitWouldRecordIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> listed;
    std::string tree;
  };
  // The tree of the first commit, in git's path order. A case whose change leaves paths and modes
  // alone expects it unchanged.
  const std::string base = "100644 a.txt\n100644 keep.txt\n100644 tool.sh";
  for (const Case& c : {
           Case{"new and modified",
                [](const fs::path& r) {
                  write_text(r / "a.txt", "a2\n");
                  write_text(r / "new.txt", "n\n");
                },
                {"a.txt", "new.txt"},
                "100644 a.txt\n100644 keep.txt\n100644 new.txt\n100644 tool.sh"},
           Case{"two files in a new directory",
                [](const fs::path& r) {
                  write_text(r / "d" / "x.txt", "x\n");
                  write_text(r / "d" / "y.txt", "y\n");
                },
                {"d/x.txt", "d/y.txt"},
                "100644 a.txt\n100644 d/x.txt\n100644 d/y.txt\n100644 keep.txt\n100644 tool.sh"},
           Case{"deleted",
                [](const fs::path& r) { fs::remove(r / "keep.txt"); },
                {"keep.txt"},
                "100644 a.txt\n100644 tool.sh"},
           Case{"made executable",
                [](const fs::path& r) {
                  fs::permissions(r / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
                },
                {"tool.sh"},
                "100644 a.txt\n100644 keep.txt\n100755 tool.sh"},
           Case{"file replaced by a link",
                [](const fs::path& r) {
                  // The file has to go first, because `create_symlink` fails on a path that
                  // exists. The path stays the same, so one name is listed and only the mode turns
                  // from 100644 to 120000.
                  fs::remove(r / "a.txt");
                  fs::create_symlink("keep.txt", r / "a.txt");
                },
                {"a.txt"},
                "120000 a.txt\n100644 keep.txt\n100644 tool.sh"},
           Case{"staged only",
                [](const fs::path& r) {
                  write_text(r / "a.txt", "staged\n");
                  // Index and working tree now agree with each other and differ only from HEAD. A
                  // look that compared just those two would find nothing to commit.
                  git(r, {"add", "a.txt"});
                },
                {"a.txt"},
                base},
           Case{"file replaced by a directory",
                [](const fs::path& r) {
                  // Two changes come out of this: the file `a.txt` is gone and `a.txt/inner.txt`
                  // is new, so both paths are listed, while the tree can hold only the second.
                  fs::remove(r / "a.txt");
                  write_text(r / "a.txt" / "inner.txt", "i\n");
                },
                {"a.txt", "a.txt/inner.txt"},
                "100644 a.txt/inner.txt\n100644 keep.txt\n100644 tool.sh"},
           Case{"nested repository with a commit",
                [](const fs::path& r) { nest_repository(r / "lib" / "sub", false); },
                {"lib/sub"},
                "100644 a.txt\n100644 keep.txt\n160000 lib/sub\n100644 tool.sh"},
       }) {
    // A fresh checkout for each case keeps one change from showing up in the next.
    Work w;
    c.change(w.repo);
    EXPECT_EQ(sorted(changed_paths(w.repo, {})), c.listed) << c.name;
    const std::optional<std::string> id = commit_worktree(w.repo, "sweep\n");
    ASSERT_TRUE(id.has_value()) << c.name;
    EXPECT_EQ(*id, w.head()) << c.name;
    // The parent is still the first commit, so the sweep added exactly one commit on top of it.
    EXPECT_EQ(git(w.repo, {"rev-parse", "HEAD~1"}), w.first) << c.name;
    EXPECT_EQ(w.tree(), c.tree) << c.name;
    // Nothing staged is left behind and the index carries the new tree.
    EXPECT_EQ(git(w.repo, {"status", "--porcelain"}), "") << c.name;
  }
}

TEST(Sweep, TheContentCommittedIsTheWorkingTreesAndALinkHoldsItsTarget) {
  Work w;
  write_text(w.repo / "a.txt", "a2\n");
  fs::remove(w.repo / "keep.txt");
  // Nothing exists at the link's target, so following the link would find no content. The blob has
  // to be the target text itself.
  fs::create_symlink("../elsewhere", w.repo / "keep.txt");
  ASSERT_TRUE(commit_worktree(w.repo, "m").has_value());
  // The `git` helper drops the final newline of the output, so a blob of "a2\n" reads as "a2"
  // here.
  EXPECT_EQ(git(w.repo, {"show", "HEAD:a.txt"}), "a2");
  EXPECT_EQ(git(w.repo, {"cat-file", "blob", "HEAD:keep.txt"}), "../elsewhere");
}

TEST(Sweep, NothingToSweepTouchesNeitherBranchNorIndex) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  for (const Case& c : {
           Case{"no change", [](const fs::path&) {}},
           Case{"ignored file",
                [](const fs::path& r) {
                  // The rule goes into the git directory because a new `.gitignore` in the work
                  // tree would itself be a change to sweep.
                  write_text(r / ".git" / "info" / "exclude", "*.log\n");
                  write_text(r / "build.log", "noise\n");
                }},
           Case{"empty directory",
                [](const fs::path& r) { fs::create_directories(r / "e" / "f"); }},
           Case{"nested repository without a commit",
                [](const fs::path& r) { nest_repository(r / "empty", true); }},
       }) {
    Work w;
    c.change(w.repo);
    // Read before either call and compared byte for byte at the end, so that even an index
    // rewritten with the same entries but fresh file times would show.
    const std::string index_before = read_text(w.repo / ".git" / "index");
    EXPECT_EQ(changed_paths(w.repo, {}), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(commit_worktree(w.repo, "m"), std::nullopt) << c.name;
    EXPECT_EQ(w.head(), w.first) << c.name;
    EXPECT_EQ(read_text(w.repo / ".git" / "index"), index_before) << c.name;
  }
}

TEST(Sweep, ANestedRepositoryBesideOtherWorkLeavesOutTheEmptyOneAndIgnoredFiles) {
  Work w;
  const std::string inner = nest_repository(w.repo / "vendor" / "lib", false);
  nest_repository(w.repo / "scratch", true);
  write_text(w.repo / ".gitignore", "*.o\n");
  write_text(w.repo / "main.o", "object\n");
  write_text(w.repo / "a.txt", "a2\n");
  // `scratch` has no commit that a tree entry could point to, and `main.o` is ignored by a
  // `.gitignore` that is itself still untracked. The nested repository is listed as one path,
  // without its `inner.txt`.
  EXPECT_EQ(sorted(changed_paths(w.repo, {})),
            (std::vector<std::string>{".gitignore", "a.txt", "vendor/lib"}));
  ASSERT_TRUE(commit_worktree(w.repo, "m").has_value());
  EXPECT_EQ(w.tree(), "100644 .gitignore\n100644 a.txt\n100644 keep.txt\n100644 tool.sh\n"
                      "160000 vendor/lib");
  EXPECT_EQ(git(w.repo, {"rev-parse", "HEAD:vendor/lib"}), inner);
}

// The raw message of HEAD's commit, as stored.
std::string head_message(const fs::path& repo) {
  // The message is read through libgit2 because the `git` helper drops the final newline, which
  // the message test has to see.
  Repository r = open_repository(repo);
  git_object* raw = nullptr;
  EXPECT_EQ(git_revparse_single(&raw, r.get(), "HEAD^{commit}"), 0);
  // `commit` is declared after `r`, so the object is released before its repository. The message
  // pointer belongs to the commit; the returned string is built from it before either goes away.
  Object commit(raw);
  return git_commit_message_raw(reinterpret_cast<git_commit*>(commit.get()));
}

// `.gitmodules` is a file of the checkout: whatever it says of the nested
// repository (`ignore = all` would have the status skip it), the sweep
// records the repository's new HEAD.
TEST(Sweep, ANestedRepositoryThatMovedOnIsRecordedAtItsNewHead) {
  struct Case {
    const char* name;
    std::string gitmodules; // empty: no such file
    bool staged = false;    // the new HEAD put into the index by `git add`
  };
  for (const Case& c : {
           Case{"no .gitmodules", ""},
           Case{"ignore = all", "[submodule \"lib\"]\n\tpath = lib\n\tignore = all\n"},
           Case{"ignore = dirty", "[submodule \"lib\"]\n\tpath = lib\n\tignore = dirty\n"},
           Case{"ignore = untracked", "[submodule \"lib\"]\n\tpath = lib\n\tignore = untracked\n"},
           Case{"ignore = all under another name",
                "[submodule \"vendored\"]\n\tpath = lib\n\tignore = all\n"},
           Case{"ignore = all, the new HEAD staged",
                "[submodule \"lib\"]\n\tpath = lib\n\tignore = all\n", true},
       }) {
    Work w;
    // The first sweep records `lib` at its first commit, which gives the second sweep an older
    // HEAD to compare with.
    nest_repository(w.repo / "lib", false);
    ASSERT_TRUE(commit_worktree(w.repo, "first sweep").has_value()) << c.name;
    std::vector<std::string> listed = {"lib"};
    if (!c.gitmodules.empty()) {
      write_text(w.repo / ".gitmodules", c.gitmodules);
      // Put at the front because the list is compared with sorted output, and `.` sorts before
      // `l`.
      listed.insert(listed.begin(), ".gitmodules");
    }
    const std::string moved = commit_file(w.repo / "lib", "more.txt", "more\n", "more");
    // Once staged, the index already holds the new HEAD of `lib`, and only the comparison with the
    // outer HEAD still shows a change.
    if (c.staged) git(w.repo, {"add", "lib"});
    EXPECT_EQ(sorted(changed_paths(w.repo, {})), listed) << c.name;
    ASSERT_TRUE(commit_worktree(w.repo, "second sweep").has_value()) << c.name;
    EXPECT_EQ(git(w.repo, {"rev-parse", "HEAD:lib"}), moved) << c.name;
  }
}

// Runs tests/fakes/forge_index.py in `repo` with `args`.
void forge_index(const fs::path& repo, const std::vector<std::string>& args) {
  // The fakes directory is a string literal joined in at compile time. Paths and arguments are
  // wrapped in single quotes for the shell, so none of them may contain one.
  std::string command =
      "cd '" + repo.string() + "' && python3 '" OVRIN_FAKES_DIR "/forge_index.py'";
  for (const std::string& arg : args)
    command += " '" + arg + "'";
  // A failed ASSERT returns from this helper only; the calling test records the failure and
  // carries on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The assistant writes `.git/index`, and libgit2 looks at the working tree
// through each entry's kind: none of these may keep a file's content out of
// the commit, nor fail the sweep.
TEST(Sweep, AnIndexEntryOfAForgedKindHidesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string tree;
    std::pair<std::string, std::string> content; // a path and what HEAD must hold there
  };
  // Commits `d` and then edits `x.txt` without staging it. If the forged entry stood in for the
  // directory's real files, HEAD would still hold "x" instead of "X".
  const auto commit_directory = [](const fs::path& r) {
    write_text(r / "d" / "x.txt", "x\n");
    write_text(r / "d" / "y.txt", "y\n");
    git(r, {"add", "d"});
    git(r, {"commit", "-q", "-m", "d"});
    write_text(r / "d" / "x.txt", "X\n");
  };
  // `hide` is a plain directory without a repository of its own, yet its index entry has mode
  // 160000. The outer HEAD merely supplies a commit id for it. Taken at its word, the entry would
  // put a gitlink in the commit in place of `hide/s.txt`.
  const auto gitlink_over_hide = [](const fs::path& r) {
    write_text(r / "hide" / "s.txt", "secret\n");
    git(r, {"update-index", "--add", "--cacheinfo",
            "160000," + git(r, {"rev-parse", "HEAD"}) + ",hide"});
  };
  const std::string with_d = "100644 a.txt\n100644 d/x.txt\n100644 d/y.txt\n100644 keep.txt\n"
                             "100644 tool.sh";
  for (const Case& c : {
           Case{"a gitlink over a plain directory",
                gitlink_over_hide,
                "100644 a.txt\n100644 hide/s.txt\n100644 keep.txt\n100644 tool.sh",
                {"hide/s.txt", "secret"}},
           Case{"a gitlink over a plain directory, committed",
                [&](const fs::path& r) {
                  gitlink_over_hide(r);
                  // HEAD's tree now holds the gitlink too, so the index and the last commit agree
                  // on the wrong kind and only the working tree tells otherwise.
                  git(r, {"commit", "-q", "-m", "hide"});
                },
                "100644 a.txt\n100644 hide/s.txt\n100644 keep.txt\n100644 tool.sh",
                {"hide/s.txt", "secret"}},
           Case{"a sparse directory entry",
                [&](const fs::path& r) {
                  commit_directory(r);
                  forge_index(r, {"sparse", "d", git(r, {"rev-parse", "HEAD:d"})});
                },
                with_d,
                {"d/x.txt", "X"}},
           Case{"a sparse index",
                [&](const fs::path& r) {
                  commit_directory(r);
                  forge_index(r, {"sparse", "d", git(r, {"rev-parse", "HEAD:d"}), "sdir"});
                },
                with_d,
                {"d/x.txt", "X"}},
           Case{"a split index",
                [](const fs::path& r) {
                  write_text(r / "a.txt", "a2\n");
                  // A split index keeps its entries in a separate shared file and records only
                  // differences in `.git/index`. The edit to `a.txt` is left unstaged.
                  git(r, {"update-index", "--split-index"});
                },
                "100644 a.txt\n100644 keep.txt\n100644 tool.sh",
                {"a.txt", "a2"}},
           Case{"the old blob beside the staged one",
                [](const fs::path& r) {
                  write_text(r / "a.txt", "a2\n");
                  git(r, {"add", "a.txt"});
                  // HEAD's blob is "a\n" and the staged one "a2\n", so the content check tells
                  // which of the two was committed.
                  forge_index(r, {"duplicate", "a.txt", git(r, {"rev-parse", "HEAD:a.txt"})});
                },
                "100644 a.txt\n100644 keep.txt\n100644 tool.sh",
                {"a.txt", "a2"}},
           Case{"entries out of order",
                [](const fs::path& r) {
                  write_text(r / "a.txt", "a2\n");
                  forge_index(r, {"reverse"});
                },
                "100644 a.txt\n100644 keep.txt\n100644 tool.sh",
                {"a.txt", "a2"}},
           Case{"a link's mode over a file",
                [](const fs::path& r) {
                  write_text(r / "a.txt", "a2\n");
                  // `hash-object -w` stores the file's real content and prints its id, so the
                  // entry is right except for its mode. The sweep has to write 100644, as the path
                  // on disk is a regular file.
                  git(r, {"update-index", "--cacheinfo",
                          "120000," + git(r, {"hash-object", "-w", "a.txt"}) + ",a.txt"});
                },
                "100644 a.txt\n100644 keep.txt\n100644 tool.sh",
                {"a.txt", "a2"}},
       }) {
    Work w;
    c.change(w.repo);
    EXPECT_NO_THROW(changed_paths(w.repo, {})) << c.name;
    // Declared outside the macro so that the id is still in scope for the checks after it.
    std::optional<std::string> id;
    EXPECT_NO_THROW(id = commit_worktree(w.repo, "sweep\n")) << c.name;
    ASSERT_TRUE(id.has_value()) << c.name;
    EXPECT_EQ(w.tree(), c.tree) << c.name;
    EXPECT_EQ(git(w.repo, {"show", "HEAD:" + c.content.first}), c.content.second) << c.name;
    // The index written is one git reads, and it holds the commit's tree.
    EXPECT_EQ(git(w.repo, {"status", "--porcelain"}), "") << c.name;
  }
}

TEST(Sweep, AnUnfinishedMergeIsSweptAsTheWorkingTreeHoldsIt) {
  Work w;
  git(w.repo, {"checkout", "-q", "-b", "side"});
  // Both branches change the same line of `a.txt` from their common commit, which makes the merge
  // stop with a conflict.
  commit_file(w.repo, "a.txt", "side\n", "side");
  git(w.repo, {"checkout", "-q", "main"});
  commit_file(w.repo, "a.txt", "main\n", "main");
  const std::string before = w.head();
  // The merge is meant to fail, so its exit status is checked here through `git_result`.
  EXPECT_NE(testing::git_result(w.repo, {"merge", "-q", "side"}).status, 0);
  // Saved before the sweep: the file with its conflict markers is exactly what the commit has to
  // contain.
  const std::string conflicted = read_text(w.repo / "a.txt");
  ASSERT_NE(conflicted.find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(changed_paths(w.repo, {}), std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(commit_worktree(w.repo, "m").has_value());
  EXPECT_EQ(git(w.repo, {"rev-parse", "HEAD^"}), before);
  // The commit has `before` as its parent and is no merge, although a merge was in progress.
  // `side` therefore does not count as merged.
  EXPECT_EQ(git(w.repo, {"rev-list", "--count", "--merges", "HEAD"}), "0");
  // The newline dropped by the `git` helper is put back before comparing with the file.
  EXPECT_EQ(git(w.repo, {"show", "HEAD:a.txt"}) + "\n", conflicted);
  EXPECT_EQ(git(w.repo, {"ls-files", "--unmerged"}), "");
}

TEST(Sweep, TheMessageIsTheCallersByteForByteAndTheReflogNamesItsSummary) {
  // The indented line and the run of newlines at the end are there because git's usual message
  // cleanup would strip the trailing blank lines. The sweep has to store them as given.
  const std::string turn_message =
      "ovrin: iteration 3 (swept)\n\nRun r-1.\n\n  indented  \n\nOvrin-Run: r-1\n\n\n";
  // The literal is wrapped in `std::string` because a braced list in a range-for needs elements of
  // one type.
  for (const std::string& message : {turn_message, std::string("no newline at the end")}) {
    Work w;
    write_text(w.repo / "a.txt", "a2\n");
    ASSERT_TRUE(commit_worktree(w.repo, message).has_value());
    EXPECT_EQ(head_message(w.repo), message);
    EXPECT_EQ(git(w.repo, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Sweeper <sweeper@example.invalid>|Sweeper <sweeper@example.invalid>");
  }
  Work w;
  write_text(w.repo / "a.txt", "a2\n");
  ASSERT_TRUE(commit_worktree(w.repo, turn_message).has_value());
  // The reflog entry is "commit: " followed by the first line of the message only.
  EXPECT_EQ(git(w.repo, {"reflog", "-1", "--format=%gs", "main"}),
            "commit: ovrin: iteration 3 (swept)");
}

TEST(Sweep, AnUnbornHeadGetsARootCommit) {
  // `Work` cannot be used here, since its constructor makes a commit and HEAD would no longer be
  // unborn. The identity and the configuration scope are therefore set up by hand.
  TempDir dir;
  testing::GitConfigScope config(dir / "no-config");
  const fs::path repo = dir / "work";
  testing::init_repo(repo);
  git(repo, {"config", "user.name", "Sweeper"});
  git(repo, {"config", "user.email", "sweeper@example.invalid"});
  write_text(repo / "a.txt", "a\n");
  EXPECT_EQ(changed_paths(repo, {}), std::vector<std::string>{"a.txt"});
  const std::optional<std::string> id = commit_worktree(repo, "start\n\nbody\n");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(git(repo, {"rev-list", "--count", "HEAD"}), "1");
  // The commit has to create the branch HEAD names, not just an object, so `main` must now resolve
  // to the returned id.
  EXPECT_EQ(git(repo, {"rev-parse", "main"}), *id);
  EXPECT_EQ(git(repo, {"reflog", "-1", "--format=%gs", "main"}), "commit (initial): start");
}

TEST(Sweep, PatternsLimitTheListing) {
  Work w;
  write_text(w.repo / "a.txt", "a2\n");
  write_text(w.repo / "Cargo.lock", "lock\n");
  write_text(w.repo / "sub" / "Cargo.lock", "lock\n");
  // `*` also matches across `/`, so the lock file in `sub` is found. `a.txt` has changed as well
  // but does not match the pattern.
  EXPECT_EQ(sorted(changed_paths(w.repo, {"*.lock"})),
            (std::vector<std::string>{"Cargo.lock", "sub/Cargo.lock"}));
  EXPECT_EQ(changed_paths(w.repo, {"a.txt"}), std::vector<std::string>{"a.txt"});
}

TEST(Sweep, NoIdentityIsRefusedAndNothingMoves) {
  Work w;
  // With the machine's configuration hidden by the scope in `Work`, dropping the two local
  // settings leaves no identity at all.
  git(w.repo, {"config", "--unset", "user.name"});
  git(w.repo, {"config", "--unset", "user.email"});
  write_text(w.repo / "a.txt", "a2\n");
  const std::string failure = testing::error_of([&] { commit_worktree(w.repo, "m"); });
  // `rfind` with position 0 can match only at the start, so this checks how the error text begins.
  EXPECT_EQ(failure.rfind("Author identity is not configured", 0), 0u) << failure;
  EXPECT_EQ(w.head(), w.first);
  // The blank before `M` means that the change is in the working tree but not staged: the refused
  // sweep left the index alone too.
  EXPECT_EQ(git(w.repo, {"status", "--porcelain"}), " M a.txt");
}

// A stop requested while a sweep is under way is heard before it reads the
// files it would commit: it ends the look with a `cancelled` error, and the
// branch and the files stay as they were.
TEST(Sweep, AStopRequestEndsTheLookAndCommitsNothing) {
  Work w;
  write_text(w.repo / "a.txt", "a2\n");
  write_text(w.repo / "new.txt", "n\n");
  std::stop_source stop;
  // Requested before the sweep starts, so the outcome does not depend on timing between threads.
  stop.request_stop();
  // The same memory serves the stopped look and the one after it, so the second call also shows
  // that a look cut short does not make later changes go unseen.
  CheckoutMemory memory;
  // Called with the changed paths to supply the commit message. It agrees to any list, so only the
  // stop can keep the first sweep from committing.
  const auto sweep = [](const std::vector<std::string>&) -> std::optional<std::string> {
    return "sweep\n";
  };
  try {
    sweep_checkout(*open_repository(w.repo), memory, LookDepth::full, sweep, checkout_identity,
                   stop.get_token());
    // Reached only if the call returned normally. Without it a sweep that ignored the stop would
    // pass the `catch` by unnoticed.
    ADD_FAILURE() << "the sweep went on after the stop";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::cancelled) << e.render();
  }
  EXPECT_EQ(w.head(), w.first);
  EXPECT_EQ(read_text(w.repo / "a.txt"), "a2\n");
  // Without a stop, the same look commits both.
  const SweepOutcome swept =
      sweep_checkout(*open_repository(w.repo), memory, LookDepth::full, sweep, checkout_identity);
  EXPECT_EQ(sorted(swept.changed), (std::vector<std::string>{"a.txt", "new.txt"}));
  EXPECT_TRUE(swept.commit.has_value());
}

TEST(Sweep, ARepositoryThatCannotBeOpenedFailsBothCalls) {
  TempDir dir;
  // An empty list or nullopt would read as "nothing to sweep", so a repository that cannot be
  // opened has to throw instead.
  EXPECT_THROW(changed_paths(dir / "missing", {}), Error);
  EXPECT_THROW(commit_worktree(dir / "missing", "m"), Error);
}

} // namespace
} // namespace ovrin::git
