#pragma once
// Publishing a run's branch into the person's repository: the objects the
// person's repository lacks are copied from the run's work checkout, then the
// person's branch is moved to the run's tip by compare-and-swap, so two runs
// publishing one branch can never overwrite each other silently. Nothing here
// talks to a remote.
//
// What reaches the person's repository is checked first: every new tree must
// pass the tree validation (a planted `.git/hooks/…` never lands), and the new
// objects together may not take more than `publish_size_limit` bytes, the
// limit the pre-receive hook sets for a push, which this in-process copy
// would otherwise slip past.

#include "git/libgit.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ovrin::git {

namespace fs = std::filesystem;

// The branch now points at the run's tip; `objects` were written into the
// person's repository (0 when it had all of them).
struct Published {
  std::uint64_t objects = 0;
  // What the branch was set to, 40 hexadecimal digits: read once, from the
  // work checkout's handle, and the very value of the compare-and-swap.
  std::string tip;
  bool operator==(const Published&) const = default;
};

// The person's branch already pointed at `tip`: neither repository was
// touched.
struct Unchanged {
  std::string tip;
  bool operator==(const Unchanged&) const = default;
};

using PublishOutcome = std::variant<Published, Unchanged>;

// The commit the person's branch holds after a publish with `outcome`.
const std::string& published_tip(const PublishOutcome& outcome);

// 50 MiB: the most a publish may add to the person's object store, measured
// as the new objects take it on disk (compressed, as the loose objects are
// written).
inline constexpr std::uint64_t publish_size_limit = 52428800;

// Publishes `refs/heads/<branch>` of the opened work checkout `work` (ovrin's
// own handle on it, so nothing is read through a path the assistant could
// redirect) into the person's repository, opened as `person`. `expected` is
// the value the caller last saw the person's branch at (40 hexadecimal
// digits), nullopt when it must not exist yet; the branch moves only from
// exactly that value (a stale_ref error otherwise; copied objects stay).
// Afterwards the work checkout's `refs/remotes/origin/<branch>` follows the
// tip ("update by publish"), its failure ignored. Refuses, before anything
// else, "refusing to publish onto the default branch `{}`"; then "`{}` is
// checked out at {} — switch away from it and the next run will publish"; an
// unsafe tree, an oversized publish, "writing {}: {}" and "object {} changed
// while being copied" fail before the branch moves. One git operation.
PublishOutcome publish_branch(git_repository& work, git_repository& person, std::string branch,
                              std::optional<std::string> expected, std::string default_branch);

// `publish_branch` of the commit `tip` of `work` (40 hexadecimal digits),
// whatever `refs/heads/<branch>` of `work` holds by then: the commit a caller
// checked is the one that is published, even when something moved the branch
// since it looked.
PublishOutcome publish_commit(git_repository& work, git_repository& person, std::string branch,
                              const std::string& tip, std::optional<std::string> expected,
                              std::string default_branch);

// `publish_branch` between the repositories at `work` and `person`, each
// opened once after the refusal of the default branch.
PublishOutcome publish_branch(fs::path work, fs::path person, std::string branch,
                              std::optional<std::string> expected, std::string default_branch);

// Copies into `destination` every object reachable from the commit `tip` in
// `source` that `destination` does not have, as loose objects, and returns
// how many were written. The walk stops at the commits `destination` holds
// (whose trees it therefore has); submodule commits are never copied. Every
// new tree is validated and the objects to write may take at most
// `size_limit` bytes on disk, both checked before the first write. Trees and
// blobs are written before the commits, parents before children.
std::uint64_t copy_missing_objects(git_repository& source, git_repository& destination,
                                   const git_oid& tip,
                                   std::uint64_t size_limit = publish_size_limit);

} // namespace ovrin::git
