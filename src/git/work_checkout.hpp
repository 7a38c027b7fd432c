#pragma once
// Work checkouts: the throwaway repository every run works in, so the
// person's own working tree is never touched. A work checkout copies no
// object: it borrows the person's object store through its alternates file,
// whatever the size of the history, and writes only its own new objects.

#include "git/libgit.hpp"
#include "git/pinned_git_dir.hpp"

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

// What making a work checkout made: the base commit, the checkout's top
// and git directories as they were made, and the text of ovrin's own files
// in the git directory, as written.
struct MadeCheckout {
  git_oid base{};
  FileIdentity top;
  FileIdentity git_dir;
  std::string alternates; // objects/info/alternates
  std::string exclude;    // info/exclude
};

// Makes a work checkout of `source` (the person's repository, opened as
// `source_repo`; also the checkout's `origin` URL for fetching, so it must be
// UTF-8, while its push URL is `unpushable_origin`) at `destination`: its
// alternates file names the source's object directory, `identity` is its
// committer, it has a remote-tracking branch for every branch of the source,
// and `branch` is created at the commit `base` resolves to in the source
// (reflog "branch: Created from {base}"), checked out, with HEAD on it;
// `more_excludes` is appended to its `info/exclude`.
// Everything is made by descriptor: `destination` is made new in its parent
// (made first when missing, then held open without following a link at its
// last component), opened without following a link and checked to lie in
// that parent; the git directory's every file and directory is created new
// relative to the held directories, never through a link nor over anything
// there; references, objects, the first files and the index are written
// through the held git directory (`bind_to_pinned_dir`, `write_commit_files`).
// A swap of any of them for a link or another directory is refused, never
// followed. Fails with "`{}` does not resolve in {}" before anything is made,
// "{} does not see {}'s objects", "non-utf8 checkout path", "the work
// checkout changed while ovrin made it — {what}", or libgit2's and the file
// system's errors; a failure half-way leaves what was made.
MadeCheckout make_work_checkout(git_repository& source_repo, const std::string& source,
                                const fs::path& destination, const std::string& branch,
                                const std::string& base, const CheckoutIdentity& identity,
                                std::string_view more_excludes = {});

// `make_work_checkout`'s base commit.
git_oid create_work_checkout(git_repository& source_repo, const std::string& source,
                             const fs::path& destination, const std::string& branch,
                             const std::string& base, const CheckoutIdentity& identity);

// The run's own checkout as one git operation: `make_work_checkout` with the
// fixed `checkout_identity`.
MadeCheckout make_run_checkout(git_repository& source_repo, const std::string& source,
                               const fs::path& destination, const std::string& branch,
                               const std::string& base, std::string_view more_excludes);

// `make_run_checkout`'s base commit, with no more excludes.
git_oid create_run_checkout(git_repository& source_repo, const std::string& source,
                            const fs::path& destination, const std::string& branch,
                            const std::string& base);

// `create_run_checkout` from the repository at `source`, opened once.
git_oid create_run_checkout(std::string source, fs::path destination, std::string branch,
                            std::string base);

// A checkout of a sibling repository the run may read, as one git operation: the
// sibling's current branch ("main" when its HEAD is detached) at its HEAD.
void create_sibling_checkout(std::string source, fs::path destination);

// Writes `commit`'s files and index into `repo`'s working tree by path,
// through libgit2, for a repository made by a clone; a checkout ovrin makes
// itself is written by descriptor (`write_commit_files`). The tree is taken
// to be empty: a path that already exists is a collision and is left alone, not an
// error. Fails with "a bare work checkout" (writing no index) and with
// "checking out {id}" over the error of a file that could not be written.
void checkout_tree(git_repository& repo, const git_oid& commit);

} // namespace ovrin::git
