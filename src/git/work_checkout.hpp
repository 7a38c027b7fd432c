#pragma once
// Work checkouts: the throwaway repository every run works in, so the
// person's own working tree is never touched. A work checkout copies no
// object: it borrows the person's object store through its alternates file,
// whatever the size of the history, and writes only its own new objects.

#include "git/libgit.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::git {

namespace fs = std::filesystem;

// The `user.name` and `user.email` a work checkout commits as.
struct CheckoutIdentity {
  std::string_view name;
  std::string_view email;
};

// The identity of every run and sibling checkout: a placeholder address on
// the local host that no one reads, not a person's mailbox.
inline constexpr CheckoutIdentity checkout_identity = {"skav", "ovrin@localhost"};

// Where a run's copies push `origin` to: a path that can never hold a
// repository (nothing lies below /dev/null), so a `git push` from a copy
// fails there and nothing the assistant does by habit writes into the
// repository it was copied from. ovrin itself publishes the run branch.
inline constexpr std::string_view unpushable_origin = "/dev/null/ovrin-publishes-the-run-branch";

// Makes a work checkout of `source` (the person's repository, opened as
// `source_repo`; also the checkout's `origin` URL for fetching, so it must be
// UTF-8, while its push URL is `unpushable_origin`) at `destination`: its
// alternates file names the source's object directory, `identity` is its
// committer, it has a remote-tracking branch for every branch of the source,
// and `branch` is created at the commit `base` resolves to in the source
// (reflog "branch: Created from {base}"), checked out, with HEAD on it.
// Returns the base commit's id. Fails with "`{}` does not resolve in {}"
// before anything is made, "{} does not see {}'s objects", "non-utf8 checkout
// path", or libgit2's and the file system's errors; a failure half-way leaves
// what was made.
git_oid create_work_checkout(git_repository& source_repo, const std::string& source,
                             const fs::path& destination, const std::string& branch,
                             const std::string& base, const CheckoutIdentity& identity);

// The run's own checkout as one git operation: `create_work_checkout` with the
// fixed `checkout_identity`.
git_oid create_run_checkout(git_repository& source_repo, const std::string& source,
                            const fs::path& destination, const std::string& branch,
                            const std::string& base);

// `create_run_checkout` from the repository at `source`, opened once.
git_oid create_run_checkout(std::string source, fs::path destination, std::string branch,
                            std::string base);

// A checkout of a sibling repository the run may read, as one git operation: the
// sibling's current branch ("main" when its HEAD is detached) at its HEAD.
void create_sibling_checkout(std::string source, fs::path destination);

// Writes `commit`'s files and index into `repo`'s working tree, taken to be
// empty: a path that already exists is a collision and is left alone, not an
// error. Fails with "a bare work checkout" (writing no index) and with
// "checking out {id}" over the error of a file that could not be written.
void checkout_tree(git_repository& repo, const git_oid& commit);

} // namespace ovrin::git
