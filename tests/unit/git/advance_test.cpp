#include "git/advance.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <algorithm>
#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::git_with_input;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A checkout on `main` at `from`, and `to`, a descendant made on the branch
// `next` (then left), with the changes `change` makes in the work tree.
struct Advance {
  TempDir dir;
  fs::path repo = dir / "repo";
  std::string from, to;

  explicit Advance(const std::function<void(const fs::path&)>& change) {
    testing::init_repo(repo);
    write_text(repo / "keep.txt", "keep\n");
    write_text(repo / "a.txt", "a\n");
    write_text(repo / "gone" / "only.txt", "only\n");
    write_text(repo / "*.txt", "star\n");
    from = commit_file(repo, "tool.sh", "echo\n", "from");
    git(repo, {"checkout", "-q", "-b", "next"});
    change(repo);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "to"});
    to = git(repo, {"rev-parse", "HEAD"});
    git(repo, {"checkout", "-q", "main"});
  }

  std::optional<AdvanceRefusal> run() const {
    return advance_checkout(repo, "main", from, to, "ovrin: sync (fast-forward)");
  }
  std::string main_tip() const { return git(repo, {"rev-parse", "main"}); }
};

// The usual change: edit a.txt, add new/dir/b.txt, delete the last file of
// gone/, make tool.sh executable.
void usual_change(const fs::path& repo) {
  write_text(repo / "a.txt", "a2\n");
  write_text(repo / "new" / "dir" / "b.txt", "b\n");
  fs::remove_all(repo / "gone");
  fs::permissions(repo / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
}

TEST(AdvanceCheckout, MovesFilesIndexAndBranchTogether) {
  Advance a(usual_change);
  // Work of the person's own on paths the update leaves alone survives.
  write_text(a.repo / "keep.txt", "edited\n");
  write_text(a.repo / "notes.txt", "untracked\n");
  EXPECT_EQ(a.run(), std::nullopt);
  EXPECT_EQ(a.main_tip(), a.to);
  EXPECT_EQ(read_text(a.repo / "a.txt"), "a2\n");
  EXPECT_EQ(read_text(a.repo / "new" / "dir" / "b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(a.repo / "gone"));
  struct stat st {};
  ASSERT_EQ(::stat((a.repo / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_text(a.repo / "keep.txt"), "edited\n");
  EXPECT_EQ(git(a.repo, {"status", "--porcelain"}), " M keep.txt\n?? notes.txt");
  EXPECT_EQ(git(a.repo, {"reflog", "-1", "--format=%gs", "main"}), "ovrin: sync (fast-forward)");
}

TEST(AdvanceCheckout, EqualTreesMoveOnlyTheBranch) {
  Advance a([](const fs::path&) {});
  write_text(a.repo / "a.txt", "local\n");
  EXPECT_EQ(a.run(), std::nullopt);
  EXPECT_EQ(a.main_tip(), a.to);
  EXPECT_EQ(read_text(a.repo / "a.txt"), "local\n");
}

TEST(AdvanceCheckout, RefusesWhenNotOnTheBranchAtTheExpectedCommit) {
  for (const std::vector<std::string>& move :
       {std::vector<std::string>{"checkout", "-q", "next"},
        std::vector<std::string>{"checkout", "-q", "--detach", "main"}}) {
    Advance a(usual_change);
    git(a.repo, move);
    const std::string head = git(a.repo, {"rev-parse", "HEAD"});
    EXPECT_EQ(a.run(),
              (AdvanceRefusal{a.repo.string() + " is no longer on main at " + a.from.substr(0, 8),
                              "look at it, then retry"}));
    EXPECT_EQ(git(a.repo, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(a.main_tip(), a.from);
  }
}

TEST(AdvanceCheckout, RefusesDuringAnUnfinishedMerge) {
  Advance a(usual_change);
  write_text(a.repo / ".git" / "MERGE_HEAD", a.to + "\n");
  write_text(a.repo / ".git" / "BISECT_LOG", "\n");
  EXPECT_EQ(a.run(), (AdvanceRefusal{a.repo.string() + " has a merge in progress",
                                     "finish or abort it first"}));
  EXPECT_EQ(read_text(a.repo / "a.txt"), "a\n");
}

TEST(AdvanceCheckout, RefusesOverLocalChangesToChangedPaths) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> local;
    const char* listed;
  };
  for (const Case& c : {
           Case{"edit", [](const fs::path& r) { write_text(r / "a.txt", "mine\n"); }, "a.txt"},
           Case{"staged",
                [](const fs::path& r) {
                  write_text(r / "a.txt", "staged\n");
                  git(r, {"add", "a.txt"});
                },
                "a.txt"},
           Case{"untracked at a new path",
                [](const fs::path& r) { write_text(r / "new" / "dir" / "b.txt", "mine\n"); },
                "new/dir/b.txt"},
       }) {
    Advance a(usual_change);
    c.local(a.repo);
    EXPECT_EQ(a.run(), (AdvanceRefusal{
                           a.repo.string() +
                               " has uncommitted changes the update would overwrite: " + c.listed,
                           local_changes_hint(a.repo)}))
        << c.name;
    EXPECT_EQ(a.main_tip(), a.from) << c.name;
    EXPECT_FALSE(fs::exists(a.repo / "new" / "dir" / "b.txt") &&
                 read_text(a.repo / "new" / "dir" / "b.txt") == "b\n")
        << c.name;
  }
}

// `git ls-files -v` tag and staged blob of a path: "h" marks assume-unchanged,
// "S" skip-worktree, "H" neither.
std::string index_line(const fs::path& repo, const std::string& path) {
  const std::string tag = git(repo, {"ls-files", "-v", "--", path});
  const std::string staged = git(repo, {"ls-files", "-s", "--", path});
  return tag.substr(0, tag.find(' ')) + " " + staged.substr(0, staged.find('\t'));
}

// A file the person flagged for git to trust without looking at it is still
// looked at: an edit the update would overwrite refuses it, and a file the
// update may replace keeps its flag. A skip-worktree file that is not in the
// checkout (a sparse one) is updated in the index alone.
TEST(AdvanceCheckout, FlaggedFilesAreComparedWithTheirBlobsAndKeepTheirFlags) {
  struct Case {
    const char* flag;
    const char* tag;
    std::function<void(const fs::path&)> local;
    bool refused;
    std::optional<std::string> after; // a.txt afterwards; nullopt: absent
  };
  const auto edit = [](const fs::path& r) { write_text(r / "a.txt", "mine\n"); };
  const auto none = [](const fs::path&) {};
  const auto remove = [](const fs::path& r) { fs::remove(r / "a.txt"); };
  for (const Case& c : {
           Case{"--assume-unchanged", "h", edit, true, "mine\n"},
           Case{"--skip-worktree", "S", edit, true, "mine\n"},
           Case{"--assume-unchanged", "h", none, false, "a2\n"},
           Case{"--skip-worktree", "S", none, false, "a2\n"},
           Case{"--skip-worktree", "S", remove, false, std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.flag) + (c.refused ? " edited" : ""));
    Advance a(usual_change);
    git(a.repo, {"update-index", c.flag, "a.txt"});
    c.local(a.repo);
    const std::string before = testing::repository_state(a.repo);
    const std::optional<AdvanceRefusal> refusal = a.run();
    if (c.refused) {
      EXPECT_EQ(refusal,
                (AdvanceRefusal{a.repo.string() +
                                    " has uncommitted changes the update would overwrite: a.txt",
                                local_changes_hint(a.repo)}));
      EXPECT_EQ(testing::repository_state(a.repo), before);
    } else {
      EXPECT_EQ(refusal, std::nullopt);
      EXPECT_EQ(a.main_tip(), a.to);
      EXPECT_EQ(index_line(a.repo, "a.txt"), std::string(c.tag) + " 100644 " +
                                                 git(a.repo, {"rev-parse", a.to + ":a.txt"}) +
                                                 " 0");
    }
    if (c.after)
      EXPECT_EQ(read_text(a.repo / "a.txt"), *c.after);
    else
      EXPECT_FALSE(fs::exists(a.repo / "a.txt"));
  }
}

// An update killed while it wrote leaves files as the update brings them,
// unknown to the index. They are not in the way of the update that finishes
// the job; anything else still is.
TEST(AdvanceCheckout, AnUpdateCutShortIsFinishedByTheNext) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> written;
  } cases[] = {
      {"every path written", usual_change},
      {"a new file written",
       [](const fs::path& r) { write_text(r / "new" / "dir" / "b.txt", "b\n"); }},
      {"an edit written and a file removed",
       [](const fs::path& r) {
         write_text(r / "a.txt", "a2\n");
         fs::remove_all(r / "gone");
       }},
      {"a new file written, ignored",
       [](const fs::path& r) {
         write_text(r / ".git" / "info" / "exclude", "b.txt\n");
         write_text(r / "new" / "dir" / "b.txt", "b\n");
       }},
  };
  for (const auto& c : cases) {
    Advance a(usual_change);
    c.written(a.repo);
    EXPECT_EQ(a.run(), std::nullopt) << c.name;
    EXPECT_EQ(a.main_tip(), a.to) << c.name;
    EXPECT_EQ(git(a.repo, {"status", "--porcelain"}), "") << c.name;
    EXPECT_EQ(read_text(a.repo / "new" / "dir" / "b.txt"), "b\n") << c.name;
  }
  // Among files written as the update brings them, one that is not (an
  // edit of the person's since) still refuses the update.
  Advance a(usual_change);
  usual_change(a.repo);
  write_text(a.repo / "a.txt", "a3\n");
  const std::string before = testing::repository_state(a.repo);
  EXPECT_EQ(a.run(), (AdvanceRefusal{a.repo.string() + " has uncommitted changes the update would "
                                                       "overwrite: a.txt",
                                     local_changes_hint(a.repo)}));
  EXPECT_EQ(testing::repository_state(a.repo), before);
}

// A file of the person's that git would store as the update's blob is
// still in the way when its bytes are not the ones the update writes: a
// clean filter (`ident`, line endings) makes them equal to git, but the
// update would replace what the person wrote.
TEST(AdvanceCheckout, AFileIsNotInTheWayOnlyWhenItHoldsTheBytesTheUpdateWrites) {
  const struct {
    const char* name;
    const char* attributes;
    const char* brought;
    const char* mine;
  } cases[] = {
      {"ident", "*.c ident\n", "int x; /* $Id$ */\n", "int x; /* $Id: my note $ */\n"},
      {"line endings", "*.c text=auto eol=lf\n", "int x;\n", "int x;\r\n"},
  };
  for (const auto& c : cases) {
    Advance a([&](const fs::path& r) {
      write_text(r / ".gitattributes", c.attributes);
      write_text(r / "new.c", c.brought);
    });
    write_text(a.repo / ".gitattributes", c.attributes);
    write_text(a.repo / "new.c", c.mine);
    const std::string before = testing::repository_state(a.repo);
    EXPECT_TRUE(a.run().has_value()) << c.name;
    EXPECT_EQ(testing::repository_state(a.repo), before) << c.name;
    EXPECT_EQ(read_text(a.repo / "new.c"), c.mine) << c.name;
  }
}

TEST(AdvanceCheckout, ARefusalNamesTwentyPathsAndCountsTheRest) {
  Advance a([](const fs::path& r) {
    for (int i = 0; i < 25; ++i)
      write_text(r / "many" / fmt::format("f{:02}.txt", i), "theirs\n");
  });
  for (int i = 0; i < 25; ++i)
    write_text(a.repo / "many" / fmt::format("f{:02}.txt", i), "mine\n");
  std::string listed;
  for (int i = 0; i < 20; ++i)
    listed += fmt::format("{}many/f{:02}.txt", i == 0 ? "" : ", ", i);
  EXPECT_EQ(a.run(), (AdvanceRefusal{a.repo.string() +
                                         " has uncommitted changes the update would overwrite: " +
                                         listed + " and 5 more",
                                     local_changes_hint(a.repo)}));
  EXPECT_EQ(read_text(a.repo / "many" / "f24.txt"), "mine\n");
}

TEST(AdvanceCheckout, ChangedPathsAreLiteralNamesNotPatterns) {
  // The update changes the file literally named `*.txt`; a local edit to
  // a.txt, which the pattern would match, is not in its way.
  Advance a([](const fs::path& r) { write_text(r / "*.txt", "star2\n"); });
  write_text(a.repo / "a.txt", "mine\n");
  EXPECT_EQ(a.run(), std::nullopt);
  EXPECT_EQ(read_text(a.repo / "*.txt"), "star2\n");
  EXPECT_EQ(read_text(a.repo / "a.txt"), "mine\n");
}

TEST(AdvanceCheckout, RefusesAnythingUntrackedWhereTheUpdateWrites) {
  TempDir outside;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* in_the_way;
  };
  for (const Case& c : {
           Case{"file at a leading directory",
                [](const fs::path& r) { write_text(r / "new", "file\n"); }, "new"},
           Case{"link to a directory outside",
                [&](const fs::path& r) { fs::create_directory_symlink(outside.path(), r / "new"); },
                "new"},
           Case{"ignored file at the path",
                [](const fs::path& r) {
                  write_text(r / ".git" / "info" / "exclude", "b.txt\n");
                  write_text(r / "new" / "dir" / "b.txt", "ignored\n");
                },
                "new/dir/b.txt"},
           Case{"dangling link at the path",
                [](const fs::path& r) {
                  fs::create_directories(r / "new" / "dir");
                  fs::create_symlink("nowhere", r / "new" / "dir" / "b.txt");
                },
                "new/dir/b.txt"},
           Case{"fifo at the path",
                [](const fs::path& r) {
                  fs::create_directories(r / "new" / "dir");
                  ASSERT_EQ(::mkfifo((r / "new" / "dir" / "b.txt").c_str(), 0600), 0);
                },
                "new/dir/b.txt"},
       }) {
    Advance a(usual_change);
    c.plant(a.repo);
    const auto refusal = a.run();
    ASSERT_TRUE(refusal.has_value()) << c.name;
    // An untracked-at-the-path case may be reported as a local change too;
    // either way nothing moves and the thing stays.
    if (refusal->hint == "move it aside, then retry") {
      EXPECT_EQ(refusal->reason,
                (a.repo / c.in_the_way).string() + " would be overwritten by the update")
          << c.name;
    } else {
      EXPECT_EQ(refusal->hint, local_changes_hint(a.repo)) << c.name;
    }
    EXPECT_EQ(a.main_tip(), a.from) << c.name;
    EXPECT_EQ(read_text(a.repo / "a.txt"), "a\n") << c.name;
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
  }
}

// The update turns the directory gone/ into a file. Whatever the directory
// holds beyond the tracked files the update removes would be lost with it,
// so it refuses before it writes anything, naming what is in the way.
TEST(AdvanceCheckout, ADirectoryTurnedIntoAFileHoldsNothingButWhatTheUpdateRemoves) {
  TempDir outside;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* in_the_way; // nullptr: the update goes through
  };
  for (const Case& c : {
           Case{"only the tracked file", [](const fs::path&) {}, nullptr},
           Case{"emptied by the person",
                [](const fs::path& r) { fs::remove(r / "gone" / "only.txt"); }, nullptr},
           Case{"untracked file",
                [](const fs::path& r) { write_text(r / "gone" / "mine.txt", "mine\n"); },
                "gone/mine.txt"},
           Case{"ignored file",
                [](const fs::path& r) {
                  write_text(r / ".git" / "info" / "exclude", "*.o\n");
                  write_text(r / "gone" / "build.o", "object\n");
                },
                "gone/build.o"},
           Case{"untracked file deeper down",
                [](const fs::path& r) { write_text(r / "gone" / "sub" / "deep.txt", "deep\n"); },
                "gone/sub/deep.txt"},
           Case{"empty directory",
                [](const fs::path& r) { fs::create_directory(r / "gone" / "empty"); },
                "gone/empty"},
           Case{"link to a directory outside",
                [&](const fs::path& r) {
                  fs::create_directory_symlink(outside.path(), r / "gone" / "link");
                },
                "gone/link"},
       }) {
    SCOPED_TRACE(c.name);
    Advance a([](const fs::path& r) {
      fs::remove_all(r / "gone");
      write_text(r / "gone", "now a file\n");
    });
    c.plant(a.repo);
    const std::string before = testing::repository_state(a.repo);
    const std::optional<AdvanceRefusal> refusal = a.run();
    if (c.in_the_way == nullptr) {
      EXPECT_EQ(refusal, std::nullopt);
      EXPECT_EQ(read_text(a.repo / "gone"), "now a file\n");
      EXPECT_EQ(git(a.repo, {"status", "--porcelain"}), "");
      continue;
    }
    EXPECT_EQ(refusal, (AdvanceRefusal{(a.repo / c.in_the_way).string() +
                                           " would be overwritten by the update",
                                       "move it aside, then retry"}));
    EXPECT_EQ(testing::repository_state(a.repo), before);
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

// Mid-way through renaming master to main, `main` is a symbolic ref to
// `master` and HEAD names `main`. Advancing `main` could only fail at its
// final compare-and-swap, after the files were written: it is refused first.
// `master`, which HEAD reaches through `main`, is the checkout's branch.
TEST(AdvanceCheckout, ASymbolicBranchIsRefusedAndTheBranchItNamesAdvances) {
  Advance a(usual_change);
  git(a.repo, {"branch", "-m", "main", "master"});
  git(a.repo, {"symbolic-ref", "refs/heads/main", "refs/heads/master"});
  git(a.repo, {"symbolic-ref", "HEAD", "refs/heads/main"});
  const std::string before = testing::repository_state(a.repo);
  EXPECT_EQ(a.run(),
            (AdvanceRefusal{"`main` in " + a.repo.string() +
                                " is a symbolic ref to `master`, not a branch ovrin can move",
                            "to land on `master` itself: `git -C " + a.repo.string() +
                                " config ovrin.defaultBranch master`"}));
  EXPECT_EQ(testing::repository_state(a.repo), before);

  EXPECT_EQ(advance_checkout(a.repo, "master", a.from, a.to, "ovrin: merge"), std::nullopt);
  EXPECT_EQ(git(a.repo, {"rev-parse", "master"}), a.to);
  EXPECT_EQ(git(a.repo, {"symbolic-ref", "refs/heads/main"}), "refs/heads/master");
  EXPECT_EQ(read_text(a.repo / "a.txt"), "a2\n");
  EXPECT_EQ(git(a.repo, {"status", "--porcelain"}), "");
}

// The hint names the branch a symbolic branch's links end on. Links that
// end where no one could land (a cycle, HEAD, a tag, nothing) name no branch:
// naming one of the links would only be refused again.
TEST(SymbolicTargetRefusal, TheHintNamesOnlyTheBranchTheLinksEndOn) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;
    std::string shown;
    std::optional<std::string> named;
  };
  const std::string gone_hint = "its links lead to no branch of its own";
  for (const Case& c : {
           Case{{{"main", "refs/heads/trunk"}}, "trunk", "trunk"},
           Case{{{"main", "refs/heads/alias"}, {"alias", "refs/heads/trunk"}}, "alias", "trunk"},
           Case{{{"main", "refs/heads/a"}, {"a", "refs/heads/main"}}, "a", std::nullopt},
           Case{{{"main", "HEAD"}}, "HEAD", std::nullopt},
           Case{{{"main", "refs/tags/v1"}}, "v1", std::nullopt},
           Case{{{"main", "refs/heads/gone"}}, "gone", std::nullopt},
       }) {
    TempDir dir;
    const fs::path repo = dir / "r";
    testing::init_repo(repo);
    commit_file(repo, "a.txt", "a\n");
    git(repo, {"branch", "-m", "main", "trunk"});
    git(repo, {"tag", "v1"});
    // Written as files: git itself refuses to make some of these links.
    for (const auto& [name, target] : c.links)
      write_text(repo / ".git" / "refs" / "heads" / name, "ref: " + target + "\n");
    Repository handle = open_repository(repo);
    const AdvanceRefusal refusal =
        symbolic_target_refusal(*handle, repo, "main", c.links.front().second);
    EXPECT_EQ(refusal.reason, "`main` in " + repo.string() + " is a symbolic ref to `" + c.shown +
                                  "`, not a branch ovrin can move");
    if (c.named)
      EXPECT_EQ(refusal.hint, "to land on `" + *c.named + "` itself: `git -C " + repo.string() +
                                  " config ovrin.defaultBranch " + *c.named + "`");
    else
      EXPECT_TRUE(refusal.hint.starts_with(gone_hint)) << refusal.hint;
  }
}

// An index entry the person staged, then deleted from disk, below a
// directory the update makes a file (or a staged file where the update
// needs a directory) would leave the index holding both `gone` and
// `gone/new`: refused before anything is written.
TEST(AdvanceCheckout, AStagedPathTheUpdateWouldContradictIsRefused) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* staged;
  } cases[] = {
      {"below a directory turned into a file",
       [](const fs::path& r) {
         fs::remove_all(r / "gone");
         write_text(r / "gone", "now a file\n");
       },
       "gone/new"},
      {"a file where a new path needs a directory", usual_change, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Advance a(c.change);
    write_text(a.repo / c.staged, "precious\n");
    git(a.repo, {"add", "--", c.staged});
    fs::remove(a.repo / c.staged);
    const std::string before = testing::repository_state(a.repo);
    EXPECT_EQ(a.run(), (AdvanceRefusal{(a.repo / c.staged).string() +
                                           " is staged where the update writes a file",
                                       "unstage it with `git -C " + a.repo.string() +
                                           " rm --cached -- " + c.staged + "`, then retry"}));
    EXPECT_EQ(testing::repository_state(a.repo), before);
  }
}

// A skip-worktree file the update deletes, absent because its directory is
// now a link elsewhere, needs no removal: the update goes through, the other
// removals with it, and nothing is touched through the link.
TEST(AdvanceCheckout, ASparseFileBehindALinkIsRemovedFromTheIndexOnly) {
  TempDir outside;
  write_text(outside / "only.txt", "mine\n");
  Advance a([](const fs::path& r) {
    fs::remove_all(r / "gone");
    fs::remove(r / "a.txt");
  });
  git(a.repo, {"update-index", "--skip-worktree", "gone/only.txt"});
  fs::remove_all(a.repo / "gone");
  fs::create_directory_symlink(outside.path(), a.repo / "gone");
  EXPECT_EQ(a.run(), std::nullopt);
  EXPECT_EQ(a.main_tip(), a.to);
  EXPECT_FALSE(fs::exists(a.repo / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(a.repo / "gone"));
  EXPECT_EQ(read_text(outside / "only.txt"), "mine\n");
  EXPECT_EQ(git(a.repo, {"ls-files", "gone"}), "");
}

// A commit on top of `parent` whose root tree is `parent`'s plus one raw
// entry, built byte by byte so names git itself would refuse get in.
std::string commit_with_entry(const fs::path& repo, const std::string& parent,
                              const std::string& mode, const std::string& name,
                              const std::string& id) {
  std::string listing = git(repo, {"ls-tree", parent + "^{tree}"});
  std::string raw;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    const std::string head = line.substr(0, tab);
    const std::string entry_mode = head.substr(0, head.find(' '));
    const std::string hex = head.substr(head.rfind(' ') + 1);
    raw += (entry_mode == "040000" ? "40000" : entry_mode) + " " + line.substr(tab + 1) + '\0';
    for (std::size_t i = 0; i < 40; i += 2)
      raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  raw += mode + " " + name + '\0';
  for (std::size_t i = 0; i < 40; i += 2)
    raw += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
  const std::string tree =
      git_with_input(repo, {"hash-object", "-t", "tree", "-w", "--literally", "--stdin"}, raw);
  return git(repo, {"commit-tree", tree, "-p", parent, "-m", "hostile"});
}

TEST(AdvanceCheckout, AnUnsafeTreeIsRefusedBeforeAnythingIsWritten) {
  Advance a(usual_change);
  const std::string hook = git_with_input(a.repo, {"hash-object", "-w", "--stdin"}, "#!/bin/sh\n");
  const std::string hooks =
      git_with_input(a.repo, {"mktree"}, "100755 blob " + hook + "\tpost-checkout\n");
  struct Case {
    std::string mode, name, id;
  };
  for (const Case& c :
       {Case{"40000", ".git", hooks}, Case{"40000", ".GIT", hooks}, Case{"40000", ".git. ", hooks},
        Case{"40000", "git~1", hooks}, Case{"40000", "..", hooks}, Case{"40000", ".", hooks},
        Case{"100644", "x/y", hook}, Case{"100644", "a.txt", hook}}) {
    const std::string hostile = commit_with_entry(a.repo, a.to, c.mode, c.name, c.id);
    try {
      advance_checkout(a.repo, "main", a.from, hostile, "m");
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.render().rfind("unsafe path `", 0), 0u) << e.render();
    }
    EXPECT_EQ(a.main_tip(), a.from) << c.name;
    EXPECT_EQ(read_text(a.repo / "a.txt"), "a\n") << c.name;
    EXPECT_FALSE(fs::exists(a.repo / "new")) << c.name;
    EXPECT_FALSE(fs::exists(a.repo / ".git" / "hooks" / "post-checkout")) << c.name;
  }
}

TEST(AdvanceCheckout, ABareRepositoryHasNoCheckoutToAdvance) {
  Advance a(usual_change);
  const fs::path bare = a.dir / "bare.git";
  git(a.dir.path(), {"clone", "-q", "--bare", a.repo.string(), bare.string()});
  try {
    advance_checkout(bare, "main", a.from, a.to, "m");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "a bare repository has no checkout to advance");
  }
  EXPECT_THROW(advance_checkout(a.repo, "main", "nope", a.to, "m"), Error);
}

TEST(AdvanceCheckout, ATrackedLinkReplacedByADirectoryIsRemovedBeforeTheWrite) {
  TempDir outside;
  Advance a([](const fs::path&) {});
  // `from` tracks `ssh` as a link to a directory outside the work tree.
  fs::create_directory_symlink(outside.path(), a.repo / "ssh");
  git(a.repo, {"add", "ssh"});
  git(a.repo, {"commit", "-q", "-m", "link"});
  const std::string from = git(a.repo, {"rev-parse", "HEAD"});
  git(a.repo, {"checkout", "-q", "next"});
  fs::remove(a.repo / "ssh");
  write_text(a.repo / "ssh" / "authorized_keys", "key\n");
  git(a.repo, {"add", "-A"});
  git(a.repo, {"commit", "-q", "-m", "dir"});
  const std::string to = git(a.repo, {"rev-parse", "HEAD"});
  git(a.repo, {"checkout", "-q", "main"});
  git(a.repo, {"merge", "-q", "--ff-only", from});
  ASSERT_TRUE(fs::is_symlink(a.repo / "ssh"));
  // `to` descends from `next`, not from `from`; only the trees matter here.
  EXPECT_EQ(advance_checkout(a.repo, "main", from, to, "m"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(a.repo / "ssh"));
  EXPECT_EQ(read_text(a.repo / "ssh" / "authorized_keys"), "key\n");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Every regular file and link of the working tree, `.git` left out, with its
// mode and bytes: what a person's checkout holds, whatever the times say.
std::string worktree_files(const fs::path& repo) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(repo);
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      lines.push_back(relative.string() + " vanished");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(fmt::format("{}/", relative.string()));
      continue;
    }
    const std::string bytes =
        S_ISLNK(st.st_mode) ? fs::read_symlink(it->path()).string() : read_text(it->path());
    lines.push_back(fmt::format("{} {:o} {}", relative.string(), st.st_mode, bytes));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines)
    out += line + "\n";
  return out;
}

// Thirty new files of a few kilobytes each beside the usual change: an
// update long enough to be killed in the middle of.
void many_files_change(const fs::path& repo) {
  usual_change(repo);
  for (int i = 0; i < 30; ++i)
    write_text(repo / "gen" / fmt::format("f{:02}.txt", i), std::string(4096, 'a' + i % 26) + "\n");
}

// An update killed while it writes a file (here: halfway through the
// twelfth, in a child process that ends itself as SIGKILL would end it)
// leaves every file either as it was or whole, never cut short; running it
// again finishes it, and the checkout ends exactly as an update that was
// never interrupted leaves it.
TEST(AdvanceCheckout, AnUpdateKilledMidWriteLeavesNoPartFileAndARerunFinishesIt) {
  Advance killed(many_files_change), whole(many_files_change);
  ASSERT_EQ(whole.run(), std::nullopt);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int writes = 0;
    set_write_pause_for_testing([&writes](std::string_view) {
      if (++writes == 12) ::raise(SIGKILL);
    });
    try {
      (void)killed.run();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the update was not cut short";

  // Cut short: the branch still names `from`, and each file of the update
  // is absent, as it was, or whole.
  EXPECT_EQ(killed.main_tip(), killed.from);
  for (int i = 0; i < 30; ++i) {
    const fs::path file = killed.repo / "gen" / fmt::format("f{:02}.txt", i);
    if (fs::exists(file)) {
      EXPECT_TRUE(read_text(file) == std::string(4096, 'a' + i % 26) + "\n")
          << file << " is not whole";
    }
  }

  EXPECT_EQ(killed.run(), std::nullopt);
  EXPECT_EQ(killed.main_tip(), killed.to);
  EXPECT_EQ(git(killed.repo, {"status", "--porcelain", "--untracked-files=all", "--ignored"}), "");
  EXPECT_EQ(worktree_files(killed.repo), worktree_files(whole.repo));
  EXPECT_EQ(git(killed.repo, {"ls-files", "-s", "-t"}), git(whole.repo, {"ls-files", "-s", "-t"}));
}

// A person's checkout narrowed with `git sparse-checkout`: the update leaves
// every path outside the sparse set absent and marked skip-worktree, new
// ones included, exactly as the person's own `git merge --ff-only` does in a
// twin of it.
TEST(AdvanceCheckout, ASparseCheckoutAdvancesAsGitsOwnMergeDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> sparse;
  };
  for (const Case& c : {
           Case{"cone", {"sparse-checkout", "set", "in"}},
           Case{"patterns", {"sparse-checkout", "set", "--no-cone", "/in/", "top*.txt", "!*.md"}},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path upstream = dir / "upstream";
    testing::init_repo(upstream);
    write_text(upstream / "top.txt", "top\n");
    write_text(upstream / "in" / "a.txt", "a\n");
    write_text(upstream / "in" / "notes.md", "notes\n");
    write_text(upstream / "out" / "b.txt", "b\n");
    const std::string from = commit_file(upstream, "out/sub/c.txt", "c\n", "from");
    write_text(upstream / "in" / "a.txt", "a2\n");
    write_text(upstream / "in" / "new.txt", "new\n");
    write_text(upstream / "out" / "b.txt", "b2\n");
    write_text(upstream / "out" / "new.txt", "new\n");
    write_text(upstream / "newdir" / "d.txt", "d\n");
    write_text(upstream / "top2.txt", "top2\n");
    fs::remove_all(upstream / "out" / "sub");
    git(upstream, {"add", "-A"});
    git(upstream, {"commit", "-q", "-m", "to"});
    const std::string to = git(upstream, {"rev-parse", "HEAD"});

    const fs::path ours = dir / "ours", theirs = dir / "theirs";
    for (const fs::path& person : {ours, theirs}) {
      git(dir.path(), {"clone", "-q", upstream.string(), person.string()});
      git(person, {"reset", "-q", "--hard", from});
      git(person, c.sparse);
    }
    ASSERT_EQ(advance_checkout(ours, "main", from, to, "ovrin: sync (fast-forward)"), std::nullopt);
    git(theirs, {"merge", "-q", "--ff-only", to});

    EXPECT_EQ(git(ours, {"rev-parse", "main"}), to);
    EXPECT_FALSE(fs::exists(ours / "out" / "new.txt"));
    EXPECT_FALSE(fs::exists(ours / "newdir"));
    EXPECT_EQ(worktree_files(ours), worktree_files(theirs));
    EXPECT_EQ(git(ours, {"ls-files", "-s", "-t"}), git(theirs, {"ls-files", "-s", "-t"}));
    EXPECT_EQ(git(ours, {"status", "--porcelain", "--untracked-files=all"}), "");
  }
}

TEST(WorkTreeWriter, NeverWritesThroughALinkPlantedInALeadingDirectory) {
  TempDir top, outside;
  WorkTreeWriter writer(top.path());
  writer.write_file("d/f.txt", "x", false);
  // The directory is swapped for a link after the writer was made.
  fs::remove_all(top / "d");
  fs::create_directory_symlink(outside.path(), top / "d");
  EXPECT_THROW(writer.write_file("d/f.txt", "y", false), Error);
  EXPECT_THROW(writer.write_symlink("d/l", "/etc"), Error);
  EXPECT_THROW(writer.make_directory("d/sub"), Error);
  EXPECT_THROW(writer.remove_file("d/f.txt"), Error);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_symlink(top / "d"));
}

} // namespace
} // namespace ovrin::git
