#pragma once
// Opening repositories and the questions asked of a repository as a whole:
// is it one, where its git directory and hooks live, which operation is
// unfinished in it, where `origin` points. Nothing keeps a repository open
// beyond one step: a step opens it once (`open_repository`) and asks its
// questions of that handle; a call below that takes a path opens it for that
// one question and drops it, for callers at the edge.

#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

// libgit2's discovery from `path`: the path itself when it is a repository (a
// checkout's top, a `.git` directory or a bare repository), else the nearest
// enclosing one on the same file system. Throws libgit2's error when there is
// none.
Repository open_repository(const fs::path& path);

// The common git directory (the main repository's for a linked worktree),
// absolute and without a trailing separator.
fs::path common_dir(git_repository& repo);

// The repository's own git directory (a linked worktree's private one),
// absolute and without a trailing separator.
fs::path own_git_dir(git_repository& repo);

// The work tree's top directory, absolute and without a trailing separator;
// nullopt for a bare repository.
std::optional<fs::path> work_dir(git_repository& repo);

// Yes when `path` is an existing directory from which `open_repository`
// succeeds (so a directory anywhere inside a checkout counts). Never fails.
bool is_git_repository(fs::path path);

// Whether `path` itself is a repository: the top of a work tree or a git
// directory. A directory somewhere inside another repository (a home kept as
// a dotfiles repository, say) is not that repository, and preparing it would
// write settings and a hook into the wrong one. Never fails.
bool is_repository_top(fs::path path);

// Whether `repo`, opened from `path`, has `path` itself as its work tree's top
// or its git directory. Never fails.
bool is_repository_top(git_repository& repo, const fs::path& path);

// libgit2's initialisation with its defaults, inside a git operation already: a
// non-bare repository with `.git` (hooks and info included) at `path`, made
// when missing. Returns the handle libgit2 made it with.
Repository init_new_repository(const fs::path& path);

// Creates a repository with a work tree at `path` (made when missing) whose
// HEAD names `refs/heads/<branch>`. Throws libgit2's error; an existing
// repository there is reinitialised, as `git init` does.
void init_repository(fs::path path, std::string branch);

// The common git directory of the repository at `path`, absolute. Throws when
// the repository cannot be opened.
fs::path repo_git_dir(fs::path path);

// The unfinished operation recorded in the repository's own git directory
// ("a merge", "a cherry-pick", "a revert", "a rebase" or "a bisect", in that
// order of precedence); nullopt when there is none or on any failure.
std::optional<std::string> check_no_operation_in_progress(git_repository& repo);
std::optional<std::string> check_no_operation_in_progress(fs::path path);

// The effective `remote.origin.url` (every configuration scope), trimmed;
// nullopt when unset, blank or unreadable.
std::optional<std::string> origin_url(git_repository& repo);
std::optional<std::string> origin_url(fs::path path);

// Where `git push origin` sends: `remote.origin.pushurl` when set and not
// blank, else `origin_url`; nullopt when neither is set. The raw configured
// value, as `origin_url` gives it.
std::optional<std::string> origin_push_url(fs::path path);

// The directory git runs this repository's hooks from: `core.hooksPath` (any
// scope; a leading "~/" expanded from HOME, else USERPROFILE; a relative
// value taken from the work tree's top, or the git directory when bare), else
// `hooks` in the common git directory. Of `repo`, with libgit2's error; or of
// the repository at `path`, failures under "asking git where hooks live in
// {path}".
fs::path hooks_dir(git_repository& repo);
fs::path hooks_dir(fs::path path);

} // namespace ovrin::git
