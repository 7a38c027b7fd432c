#pragma once
// Sweeping a work checkout into a commit: after each turn of the assistant,
// whatever it left uncommitted becomes one commit on the run branch, the way
// `git add -A && git commit` would make it. Only ever used on a run's own
// work checkout, never on a person's repository.
//
// A nested repository the assistant made (an untracked directory holding its
// own `.git`) is recorded as a commit of that repository, its HEAD, exactly as
// git records a submodule; one without a commit has nothing to record and is
// left out, as are ignored files.

#include "git/libgit.hpp"
#include "git/work_checkout.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// The paths whose state differs from the last commit, limited to `patterns`
// (git pathspecs; empty for everything), of the opened repository `repo`:
// staged changes, changes of the
// working tree against the index, and untracked files one by one (every file
// of a new directory on its own). Ignored files are not listed; a nested
// repository is listed by its directory when it has a commit to record.
// Each path once, in the order the status reports it, decoded lossily. An
// index entry's assume-unchanged and skip-worktree flags are cleared first
// (in memory): only the assistant sets them on a work checkout, and they
// would hide its edits. Throws when the status fails.
std::vector<std::string> changed_paths(git_repository& repo, std::vector<std::string> patterns);

// `changed_paths` of the repository opened at `path`. One git operation.
std::vector<std::string> changed_paths(fs::path path, std::vector<std::string> patterns);

// Commits the whole working tree of the checkout at `path` on HEAD's branch
// with `message`, unchanged, and returns the new commit's id (40 hexadecimal
// digits); nullopt when the tree equals HEAD's, in which case no reference
// and not the index file were touched. An unborn HEAD gives a root commit.
// The reflog entry is "commit: {summary}" ("commit (initial): …" for a root
// commit). Fails with "Failed to perform IO for object creation for '{}'"
// over the cause when a file cannot be read, "Author identity is not
// configured" when the checkout has no identity, libgit2's "current tip is not
// the first parent" when HEAD moved meanwhile (nothing moved), and libgit2's
// error when the index cannot be written afterwards (the commit stands). The
// index's assume-unchanged and skip-worktree flags are cleared as for
// `changed_paths`, and the written index keeps them cleared. One git
// operation.
std::optional<std::string> commit_worktree(fs::path path, std::string message);

// `commit_worktree` on the opened repository `repo` (ovrin's own handle on a
// work checkout), committing as `identity` rather than as anything the
// repository's configuration says. One git operation.
std::optional<std::string> sweep_checkout(git_repository& repo, const std::string& message,
                                          const CheckoutIdentity& identity);

} // namespace ovrin::git
