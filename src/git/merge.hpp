#pragma once
// Landing a branch that runs published (the shared run branch `ovrin`, or one
// a person names) on a target branch of the person's repository, by default
// its default branch: nothing when the target already has it, a
// fast-forward when the target has not moved on, otherwise a merge commit
// made in-process. Never a rebase, never a forced move, never a push. Where
// landing could damage the person's work it refuses instead, changing
// nothing: an unfinished operation, a conflicting merge, a checkout that
// cannot be advanced safely. A checked-out target is advanced with its files
// and index; every tree that lands passes the tree validation first.

#include "git/advance.hpp"
#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// The target moved. Ids are 40 hexadecimal digits.
struct Merged {
  // The target's commit before; empty when the target had no commit yet.
  std::string from;
  // The target's commit now: the branch's tip, or the merge commit.
  std::string to;
  // The branch's tip that was landed.
  std::string landed;
  // The working tree advanced with the target, when it was checked out.
  std::optional<fs::path> checkout;
  bool operator==(const Merged&) const = default;
};

// The target already contains the branch, whose tip is `landed`; nothing was
// changed.
struct UpToDate {
  std::string landed;
  bool operator==(const UpToDate&) const = default;
};

// Refused: nothing was changed (a merge commit may exist in the object store,
// unreferenced, when the checkout refused to advance). Its own reasons:
// "{} has {} in progress" / "finish or abort it first"; "merging `{}`
// into `{}` conflicts" / "conflicting: {}"; "merging `{}` into `{}` needs the
// merge driver {} for {}" / "merge it with git itself: `git -C {} merge {}`".
// A target that is a symbolic ref is refused as `symbolic_target_refusal`
// says. A refusal of `advance_checkout` comes unchanged.
using MergeOutcome = std::variant<Merged, UpToDate, AdvanceRefusal>;

// The refusal to land `branch` of the repository at `path` (as the person
// knows it) because it moved from `published`, the commit a run published,
// to `now` (40 hexadecimal digits each): "`{}` moved after a run published
// it: published at {}, now at {}" / "see what changed with `git -C {} log -p
// {}..{}`; to land it all the same, merge it with git: `git -C {} merge {}`",
// with ids cut to 8 digits.
AdvanceRefusal moved_branch_refusal(const fs::path& path, std::string_view branch,
                                    std::string_view published, std::string_view now);

// Lands `branch` (a short name) on `target`, or on the repository's default
// branch when none is given, only as the commit `published` (40 hexadecimal
// digits): the branch's tip is read once, and when it is not `published` the
// landing is refused (`moved_branch_refusal`) before anything else is
// weighed, so a branch moved since the run that published it never lands,
// nor counts as already there. A target with no commit yet is fast-forwarded:
// created where it is not checked out, its checkout advanced from the empty
// tree where it is. Fails with "no branch `{}` in {}"; under "merging {} into
// {}" with the merge's errors (no identity, no common history); a stale_ref
// error under "moving {} to {}" or "moving {} to the merge of {}" when the
// target moved before the compare-and-swap; an unsafe tree ("unsafe path
// `{}` in the tree") before anything moves; and `advance_checkout`'s errors.
// A sequence of git operations on `repo`, the repository at `path` (named so
// in messages), no lock held across them; a checked-out target's working tree
// is opened by its advance.
MergeOutcome merge_run_branch(git_repository& repo, const fs::path& path,
                              std::optional<std::string> target, std::string branch,
                              const std::string& published);

// `merge_run_branch` on the repository at `repo`, opened once; libgit2's
// error when it cannot be opened.
MergeOutcome merge_run_branch(fs::path repo, std::optional<std::string> target, std::string branch,
                              std::string published);

// The paths a merge could not decide, sorted, each once, decoded lossily.
struct MergeConflicts {
  std::vector<std::string> paths;
  bool operator==(const MergeConflicts&) const = default;
};

// Paths changed on both sides whose `merge` attribute (or `merge.default`)
// names a merge driver the repository configures as a command: git would run
// it, libgit2 cannot, and its text merge could decide otherwise without a
// conflict to show for it. Drivers and paths sorted, each once.
struct NeedsMergeDriver {
  std::vector<std::string> drivers;
  std::vector<std::string> paths;
  bool operator==(const NeedsMergeDriver&) const = default;
};

// Merges the commits `ours` and `theirs` (40 hexadecimal digits each) as
// git's default merge does and writes the merge commit, parents `ours` then
// `theirs`, with `message` unchanged and the repository's identity as author
// and committer; returns its id. No reference, index or file is touched.
// Conflicts, or paths only a configured merge driver may decide, write
// nothing. Fails with "`{}` is not a sha", "no author identity: set
// user.name and user.email", or libgit2's error (no common history among
// them). One git operation, on `repo` or on the repository at `repo`.
std::variant<std::string, MergeConflicts, NeedsMergeDriver>
merge_commits(git_repository& repo, const std::string& ours, const std::string& theirs,
              const std::string& message);
std::variant<std::string, MergeConflicts, NeedsMergeDriver>
merge_commits(fs::path repo, std::string ours, std::string theirs, std::string message);

} // namespace ovrin::git
