#include "git/commit.hpp"
#include "git/repository.hpp"
#include "git/tree_state.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::TempDir;
using testing::write_text;

// A checkout with one commit of a.txt, keep.txt and tool.sh, and the hooks,
// exclude file and alternates ovrin rewrites before each look.
struct Work {
  TempDir dir;
  testing::GitConfigScope config{dir / "no-config"};
  fs::path repo = dir / "work";

  Work() {
    testing::init_repo(repo);
    git(repo, {"config", "user.name", "Sweeper"});
    git(repo, {"config", "user.email", "sweeper@example.invalid"});
    write_text(repo / "a.txt", "a\n");
    write_text(repo / "keep.txt", "keep\n");
    commit_file(repo, "tool.sh", "echo\n", "first");
    write_text(repo / ".git" / "info" / "exclude", "*.log\n");
    write_text(repo / ".git" / "objects" / "info" / "alternates", "\n");
  }
};

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Looks until the look is remembered: an entry written in the stamp's own
// clock tick keeps it from being remembered, and the fixture has just
// written every file.
std::vector<std::string> remembered_look(git_repository& repo,
                                         std::optional<RememberedLook>& last) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::vector<std::string> changed = changed_paths_remembered(repo, last);
    if (last) return changed;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no look was ever remembered";
  return {};
}

// The state as it is once the last writes have left the clock tick.
TreeState settled_state(const fs::path& top) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (std::optional<TreeState> state = settled_tree_state(top)) return *state;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the state never settled";
  return {};
}

// Rewrites `path` in place with `text`, then puts its modification time back:
// what hides an edit from a look that trusts size and time alone.
void rewrite_keeping_times(const fs::path& path, const std::string& text) {
  const fs::file_time_type modified = fs::last_write_time(path);
  write_text(path, text);
  fs::last_write_time(path, modified);
}

TEST(RememberedLook, EveryChangeAfterALookIsListedByTheNextOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> listed;
  };
  for (const Case& c : {
           Case{"rewritten in place, its size and time put back",
                [](const fs::path& r) { rewrite_keeping_times(r / "a.txt", "b\n"); },
                {"a.txt"}},
           Case{"replaced by a file of the same size and time",
                [](const fs::path& r) {
                  const fs::file_time_type modified = fs::last_write_time(r / "keep.txt");
                  write_text(r / "other", "kept\n");
                  fs::last_write_time(r / "other", modified);
                  fs::rename(r / "other", r / "keep.txt");
                },
                {"keep.txt"}},
           Case{"made executable",
                [](const fs::path& r) {
                  fs::permissions(r / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
                },
                {"tool.sh"}},
           Case{"removed", [](const fs::path& r) { fs::remove(r / "keep.txt"); }, {"keep.txt"}},
           Case{"a new file in a new directory",
                [](const fs::path& r) { write_text(r / "d" / "x.txt", "x\n"); },
                {"d/x.txt"}},
           Case{"edited, then marked assume-unchanged",
                [](const fs::path& r) {
                  rewrite_keeping_times(r / "a.txt", "b\n");
                  git(r, {"update-index", "--assume-unchanged", "a.txt"});
                },
                {"a.txt"}},
           Case{"another blob staged, the file left alone",
                [](const fs::path& r) {
                  const std::string blob = git(r, {"hash-object", "-w", "keep.txt"});
                  git(r, {"update-index", "--cacheinfo", "100644," + blob + ",a.txt"});
                },
                {"a.txt"}},
       }) {
    Work w;
    Repository repo = open_repository(w.repo);
    std::optional<RememberedLook> last;
    EXPECT_EQ(remembered_look(*repo, last), std::vector<std::string>{}) << c.name;
    c.change(w.repo);
    // Past the change's clock tick, so the look compares entry by entry.
    settled_state(w.repo);
    EXPECT_EQ(sorted(changed_paths_remembered(*repo, last)), c.listed) << c.name;
    EXPECT_EQ(sorted(changed_paths(*repo, {})), c.listed) << c.name;
  }
}

TEST(TreeState, WhatOvrinRewritesBeforeALookLeavesItAsItWasAndATouchDoesNot) {
  Work w;
  const TreeState before = settled_state(w.repo);
  // Each rewritten through a new file, as ovrin and the guard do.
  write_text(w.repo / ".git" / "info" / "exclude.new", "*.log\n");
  fs::rename(w.repo / ".git" / "info" / "exclude.new", w.repo / ".git" / "info" / "exclude");
  fs::remove_all(w.repo / ".git" / "hooks");
  write_text(w.repo / ".git" / "hooks" / "commit-msg", "#!/bin/sh\n");
  write_text(w.repo / ".git" / "objects" / "info" / "alternates.new", "\n");
  fs::rename(w.repo / ".git" / "objects" / "info" / "alternates.new",
             w.repo / ".git" / "objects" / "info" / "alternates");
  const TreeState rewritten = settled_state(w.repo);
  EXPECT_TRUE(unchanged_since(before, rewritten));
  EXPECT_FALSE(unchanged_since(rewritten, before)) << "a stamp older than the last";

  fs::last_write_time(w.repo / ".git" / "HEAD", fs::last_write_time(w.repo / ".git" / "HEAD"));
  EXPECT_FALSE(unchanged_since(rewritten, settled_state(w.repo)));
}

} // namespace
} // namespace ovrin::git
