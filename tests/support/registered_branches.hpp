#pragma once
// A registered repository `r` whose `main` has one commit, a branch `merged`
// already on it, a branch `unmerged` with one more commit, and nothing else:
// the opening of the tests that ask which branches still wait to be merged.

#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace ovrin::testing {

struct RegisteredBranches {
  TempDir dir;
  workspace::Workspace ws;
  RegisteredBranches() {
    const auto repo = dir / "r";
    init_repo(repo);
    commit_file(repo, "a.txt", "a");
    git(repo, {"branch", "merged"});
    git(repo, {"checkout", "-q", "-b", "unmerged"});
    commit_file(repo, "b.txt", "b");
    git(repo, {"checkout", "-q", "main"});
    ws.home = dir / "h";
    ws.registry = {dir.path().string(), {{"r", {}}}};
  }
};

} // namespace ovrin::testing
