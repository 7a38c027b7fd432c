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

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// The paths whose state differs from the last commit, limited to `patterns`
// (git pathspecs; empty for everything): staged changes, changes of the
// working tree against the index, and untracked files one by one (every file
// of a new directory on its own). Ignored files are not listed; a nested
// repository is listed by its directory when it has a commit to record.
// Each path once, in the order the status reports it, decoded lossily.
// Throws when the repository cannot be opened or the status fails. One git
// operation.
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
// error when the index cannot be written afterwards (the commit stands). One
// git operation.
std::optional<std::string> commit_worktree(fs::path path, std::string message);

} // namespace ovrin::git
