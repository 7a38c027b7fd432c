#pragma once
// ovrin's own steps on a run's work checkout once the assistant has had it:
// opening it (only when it is still the checkout the run made), sweeping a
// turn's uncommitted work into a commit, and settling which commits are the
// run's. What is swept, counted, gated and published is one thing: the work
// HEAD holds on top of the run's base, carried by the run branch. Each step
// opens the checkout once, through its pin, and hands the handle on.

#include "git/libgit.hpp"
#include "run/run_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// Puts ovrin's own files in the run's work checkout's git directory
// (`.git/info/exclude`, the borrowed object stores) back, then opens the
// checkout for one step (`git::put_back_own_files`,
// `git::open_pinned_checkout`): a refusal ends the run. Both halves go
// together: a step never looks at a checkout whose own files the assistant
// may have changed. The checkout must have been prepared.
git::Repository restore_own_files_and_open_checkout(const RunContext& context);

// The same writes and checks, for a step that runs in the checkout without
// opening it (the gate).
void restore_own_files_and_check_checkout(const RunContext& context);

// True when every path's last component is one of the lockfiles a gate may
// refresh by itself ("Cargo.lock", "uv.lock", "package-lock.json",
// "Makefile.py.lock"); true for no paths.
bool only_lockfiles(const std::vector<std::string>& paths);

// The message of the commit that sweeps a turn's uncommitted work:
// "ovrin: iteration {} (swept)\n\nRun {}.\n\n" and the trailers.
std::string sweep_message(std::uint32_t iteration, std::string_view run_id,
                          std::string_view task_id);

// Commits whatever the turn left uncommitted as one commit on HEAD of `repo`,
// opened by `restore_own_files_and_open_checkout`: nothing the assistant
// wrote into git's own files (ignore rules, configuration, index flags and
// stat data) or outside the checkout (the person's global ignore and
// configuration) hides work from it. A lockfile the gate refreshed is not the model's work and is
// never committed alone. `depth` says how much the look may take from `context.memory`
// (`git::LookDepth`), which it brings up to date. Returns the commit made (40 hexadecimal digits),
// if any. A file too large to commit is left in the checkout: the first look that finds it adds it
// to `context.left_out_files` and says so in the run log. Any failure (a status that cannot be
// read, a commit that cannot be made) throws "sweep: {cause}", which ends the run; a stop requested
// on `stop` during the look throws a `cancelled` error instead, with nothing committed.
std::optional<std::string> sweep_turn(RunContext& context, git_repository& repo,
                                      git::LookDepth depth = git::LookDepth::remembered,
                                      std::stop_token stop = {});

// ", left out of its commits for their size: {path} ({n} MiB), …" for
// `detail`, naming the first few files the sweeps left out; empty when none
// was.
std::string left_out_note(const RunContext& context);

// Settles the run branch against HEAD (`git::reconcile_run_branch`) and
// returns the run's commits on it since the base, recording the branch's tip
// in `context.run_tip`; 0 when the run has no base. When HEAD left the run branch the count is 0,
// `context.commits` says so, and it throws "HEAD left the run branch — {why};
// nothing was published, and the work stays in {checkout}", which ends the
// run failed with nothing published.
std::uint32_t settle_run_branch(RunContext& context, git_repository& repo);

// "the run's commits hold the value of {variable} (in {path, or the message
// of commit {id}}) — nothing was published", when the run's commits since
// its base, up to the tip `settle_run_branch` recorded, hold a secret value
// ovrin knows (`git::find_committed_secret`); the value itself is never
// named. Thrown before anything leaves the checkout, it ends the run failed.
// A run without a base or a settled tip has nothing to look at.
void refuse_committed_secrets(const RunContext& context, git_repository& repo);

// Throws "the run's commits record `{path}` as a repository of its own (a
// gitlink) — … nothing was published, and the work stays in {checkout}" when
// the run branch's tip, as `settle_run_branch` recorded it, holds a gitlink
// at a path where the base holds none: a nested repository the assistant made
// would otherwise reach the person as an empty directory pointing at commits
// only the work checkout has. A gitlink the base already had, moved to
// another commit, is a submodule's update and passes. Thrown before anything
// leaves the checkout, it ends the run failed; the clean-up keeps the
// checkout while the nested repository's commits are only there.
void refuse_new_gitlinks(const RunContext& context, git_repository& repo);

} // namespace ovrin::run
