#pragma once
// Moving a person's checkout (its branch, index and files together) from one
// commit to another, the way their own `git merge --ff-only` would, and only
// when nothing of theirs can be lost: it refuses, changing nothing, when the
// checkout is not where the caller believes, an operation is unfinished,
// local changes touch a path the move rewrites, or anything untracked stands
// where the move writes. Only the paths that differ are written, each through
// the one tree validation and the link-refusing writer.

#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::git {

namespace fs = std::filesystem;

// A refusal: nothing was changed. `reason` names the checkout and what is in
// the way, `hint` what the person can do.
struct AdvanceRefusal {
  std::string reason;
  std::string hint;
  bool operator==(const AdvanceRefusal&) const = default;
};

// The hint of the refusal for local changes the update would overwrite in
// the checkout at `checkout`: the changed paths may be untracked files, which
// a plain `git stash` leaves where they are, so the stash named takes them
// too. The path is quoted for a shell where it needs to be.
std::string local_changes_hint(const fs::path& checkout);

// The refusal to move `branch` of `repo` (shown as `path`) when it is a
// symbolic ref to `points_to` (a full name): its compare-and-swap could only
// fail, and moving `points_to` instead would move a branch nobody named. The
// hint names the branch the links end on, when they end on one.
AdvanceRefusal symbolic_target_refusal(git_repository& repo, const fs::path& path,
                                       const std::string& branch, const std::string& points_to);

// nullopt when the checkout, its index and `refs/heads/<branch>` now stand at
// `to`; a refusal otherwise. An empty `from` means the branch has no commit
// yet (HEAD names it, unborn): every path of `to` is then new, so anything
// untracked or ignored at one of them refuses, the index keeps what is staged
// elsewhere, and the branch is created only if it still does not exist. Throws "`{}` is not a sha"
// for a malformed id, "a bare repository has no checkout to advance" when the trees differ in a
// bare repository, "unsafe path `{}` in the tree" (nothing written) for a
// tree the validation refuses, a stale_ref error when the branch moved
// before the final compare-and-swap, and the file system's and libgit2's
// errors. One git operation.
std::optional<AdvanceRefusal> advance_checkout(fs::path checkout, std::string branch,
                                               std::string from, std::string to,
                                               std::string message);

} // namespace ovrin::git
