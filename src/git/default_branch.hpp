#pragma once
// The repository's default branch: the branch runs start from and merge into,
// and the one the pre-receive hook protects. Almost every run step asks for
// it, so the answer is cached for the life of the process; a changed default
// branch is seen by the next process.

#include "git/libgit.hpp"

#include <filesystem>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

// The cached default branch of the repository at `path`. The first call for a
// path runs `read_default_branch` and keeps its answer ("main" included) for
// good. Paths that differ only in repeated separators, inner "." components
// or a trailing separator share one entry; a ".." is kept, so the same
// repository reached through one is searched again. Never fails.
std::string default_branch(fs::path path);

// `default_branch` for the repository at `path` already opened as `repo`: the
// cache is keyed by `path`, and a miss searches `repo`.
std::string default_branch(const fs::path& path, git_repository& repo);

// The uncached search, first answer wins: `ovrin.defaultBranch`, then
// `skav.defaultBranch` from the repository's own configuration file; the
// branch `refs/remotes/origin/HEAD` points at, without "origin/"; the first of
// main, master, trunk and develop that exists; HEAD's branch; else "main".
// Names are trimmed, and a blank one or one `is_valid_branch_name` refuses is
// passed over at every step. Never fails: "main" when the repository cannot be
// opened.
std::string read_default_branch(git_repository& repo);
std::string read_default_branch(fs::path path);

// Whether `branch` can be the repository's default branch: it exists and
// resolves, or HEAD has no commit yet (the first may start any branch).
// Any other branch fails every run, and a hook that protects it protects
// nothing. False when the repository cannot be opened.
bool branch_can_be_default(fs::path path, std::string branch);

// The cache key of a path: its components joined by '/', with empty and
// inner "." components dropped and ".." kept ("/a//b/./c/" -> "/a/b/c").
std::string default_branch_cache_key(const fs::path& path);

} // namespace ovrin::git
