#pragma once
// References: reading them (short names, sorted listings, where a branch is
// checked out) and changing them. A branch is only ever moved as a
// compare-and-swap against the value the caller read before, so a branch that
// moved meanwhile (the person committed, another run published) is never
// overwritten silently: the loser gets an Error of kind stale_ref.

#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// The shared run branch; everything below `refs/heads/ovrin/` is in its way.
inline constexpr std::string_view run_branch_ref = "refs/heads/ovrin";
// Per-run branches left by the former version of the program.
inline constexpr std::string_view legacy_run_branch_prefix = "refs/heads/skav/";
// Where syncing keeps a fetched upstream branch (`<prefix><branch>`) when no
// remote of the repository has the sync address.
inline constexpr std::string_view upstream_ref_prefix = "refs/ovrin/upstream/";

// Throws libgit2's own error unless `name` is a valid full reference name
// (`refs/...` or an all-caps one-level name such as HEAD).
void validate_ref_name(std::string_view name);

// Whether `name` can name a branch: valid UTF-8, `refs/heads/<name>` a valid
// reference name, and neither "HEAD" nor starting with "-", which git refuses
// for a branch. A default branch ends up in the hook script, the
// configuration and messages, so nothing looser is let through.
bool is_valid_branch_name(std::string_view name);

// Throws "{name, quoted} is not a valid branch name" unless `name` is one.
void require_valid_branch_name(std::string_view name);

// `refs/heads/`, `refs/tags/` or `refs/remotes/` stripped (the first that
// matches), else `refs/`, else the name unchanged.
std::string short_ref_name(std::string_view full_name);

// The short name of the branch HEAD refers to symbolically (an unborn branch
// included); nullopt when HEAD is detached or unreadable.
std::optional<std::string> head_branch_name(git_repository& repo);

// Yes when the reference itself can be found (not peeled or resolved).
bool reference_exists(git_repository& repo, std::string_view full_name);

// What the reference `full_name` itself points at when it is symbolic
// (`refs/heads/master` for a `main` made with `git symbolic-ref`); nullopt
// when it is direct, missing, or on any failure.
std::optional<std::string> symbolic_target(git_repository& repo, const std::string& full_name);
std::optional<std::string> symbolic_target(fs::path path, std::string full_name);

// Whether HEAD reaches `full_name` through its chain of symbolic references
// (HEAD -> refs/heads/main -> refs/heads/master reaches both).
bool head_reaches(git_repository& repo, const std::string& full_name);

// The full name of the reference the local branch `branch` finally points
// at: `refs/heads/<branch>` itself, or for a symbolic branch the reference it
// resolves to. nullopt unless `branch` is exactly a branch name (no revision
// syntax such as `main~0` or `main^{}`, and no `heads/main` or
// `refs/heads/main` that only git's guessing turns into a branch) and that
// branch exists and resolves; also on any failure.
std::optional<std::string> local_branch_target(git_repository& repo, const std::string& branch);
std::optional<std::string> local_branch_target(fs::path path, std::string branch);

// One direct reference: its full name (decoded lossily) and target.
struct RefEntry {
  std::string name;
  git_oid id;
};

// Direct references whose full name equals a prefix, or continues it after a
// '/' (the prefix's own or the next character), sorted by name in byte order
// then by id. So "refs/heads/ovrin" matches that branch and everything below
// it but not "refs/heads/ovrinx". Never fails: an unreadable store gives an
// empty list and an unreadable reference is left out.
std::vector<RefEntry> list_refs_sorted(git_repository& repo,
                                       const std::vector<std::string>& prefixes);

// The work tree that has `branch` (short name) checked out, its HEAD reaching
// the branch through symbolic references or naming it itself: the main work
// tree first, then the linked worktrees in libgit2's order. A detached HEAD
// at the same commit does not count. nullopt when none, or on any failure.
std::optional<fs::path> checked_out_path(git_repository& repo, std::string_view branch);

// Every work tree that holds `branch` as `checked_out_path` counts it, or
// through an unfinished rebase or bisect: the main work tree first, then the
// linked worktrees in libgit2's order. Empty when none, or on any failure.
std::vector<fs::path> checkouts_holding(git_repository& repo, std::string_view branch);

// A compare-and-swap that lost: the reference holds a third value (`now`), or
// none at all (deleted, or now symbolic). It travels as the payload of an
// Error of kind stale_ref, which every context added on the way up keeps, so
// a caller tests `e.kind() == ErrorKind::stale_ref` and reads
// `e.payload<StaleRef>()`.
struct StaleRef {
  // The full reference name as the caller gave it.
  std::string name;
  // The value read after the failed update.
  std::optional<git_oid> now;
  // Where the reference points when it is symbolic now.
  std::optional<std::string> points_to = std::nullopt;
};

// The error for a lost compare-and-swap: "{name} moved to {now} meanwhile",
// "{name} became a symbolic ref to {points_to} meanwhile" or "{name} was
// deleted meanwhile", kind stale_ref, a StaleRef as payload.
Error stale_ref_error(std::string name, std::optional<git_oid> now,
                      std::optional<std::string> points_to = std::nullopt);

// Points `full_name` itself (never a reference it points to) directly at
// `new_id`, provided it does not exist yet (`expected` nullopt) or holds
// exactly `expected`. The reflog gets `message` where the repository keeps
// reflogs. Throws `stale_ref_error` when the reference holds neither the
// expected value nor `new_id`; otherwise libgit2's own error.
void update_ref(git_repository& repo, const std::string& full_name, const git_oid& new_id,
                const std::optional<git_oid>& expected, const std::string& message);

// Makes `full_name` point symbolically at `target` (both full names),
// whatever it held before.
void set_symbolic_ref(git_repository& repo, const std::string& full_name,
                      const std::string& target);

// `update_ref` as one git operation on `repo`, or on the repository at `path`
// opened once. Both id texts are checked first ("`{}` is not a sha").
void set_branch(git_repository& repo, const std::string& full_name, const std::string& new_id,
                const std::optional<std::string>& expected_id, const std::string& message);
void set_branch(fs::path path, std::string full_name, std::string new_id,
                std::optional<std::string> expected_id, std::string message);

// Deletes `refs/heads/<branch>` and its reflog; with `expected` (40
// hexadecimal digits) only while the branch still points there. Fails with
// "cannot delete branch '{}' checked out at '{}'" (HEAD reaching it through
// symbolic references counts), "{full name} is a symbolic ref to {}, not a
// branch of its own", "branch '{}' not found"
// (libgit2's error as the cause), or a stale_ref error when the branch holds
// another value, all under "deleting {branch}".
void delete_branch(fs::path path, std::string branch,
                   std::optional<std::string> expected = std::nullopt);

} // namespace ovrin::git
