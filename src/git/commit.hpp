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

#include "git/checkout_walk.hpp"
#include "git/large_files.hpp"
#include "git/libgit.hpp"
#include "git/work_checkout.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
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
// Each path once, in the order the status reports it, decoded lossily. The
// index is taken as the working tree bears it out (in memory): its
// assume-unchanged and skip-worktree flags are cleared, since only the
// assistant sets them on a work checkout and they would hide its edits;
// entries of any kind but a file, a link or a nested repository's commit,
// and gitlinks whose directory is not a repository at that very commit, are
// left out; and an index file libgit2 cannot read (a split or sparse index) or
// whose entries are out of git's order (a path held twice among them) is
// replaced by HEAD's tree, written in its place. Throws when the status
// fails.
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
// index is taken as for `changed_paths`, and the index written is that one
// with the commit's changes. One git operation.
std::optional<std::string> commit_worktree(fs::path path, std::string message);

// A file ovrin is sure of: how the file system showed it (settled, see
// `checkout_walk.hpp`) and the blob its content makes, both seen around the
// same moment with nothing written in between.
struct KnownFile {
  EntryState seen;
  git_oid blob{};
};

// A file of an index: its path, its mode as git writes it and its blob.
struct IndexedFile {
  std::string path;
  std::uint32_t mode = 0;
  git_oid blob{};
};

// The index file as ovrin itself last wrote it, on the commit whose tree it
// makes. While the file holds these very bytes and HEAD that commit, the
// index and HEAD agree and the index's entries are `files`.
struct WrittenIndex {
  std::string bytes;
  git_oid head{};
  std::vector<IndexedFile> files; // every entry, sorted by path
};

// ovrin's own memory of a work checkout between sweeps, kept in its memory
// only. Nothing in it comes from the checkout's index: git's status compares
// stat data with the index's, which the assistant can write (the stat of an
// edited file put into its entry hides the edit), so the sweep hands git
// ovrin's own record instead.
struct CheckoutMemory {
  // The walk taken before the last look, and whether that look found
  // nothing to sweep.
  std::optional<CheckoutWalk> last_walk;
  bool last_found_nothing = false;
  // Files as the last look saw them, sorted by path: each becomes known to
  // the next look when that look's walk shows it exactly as it was.
  std::vector<KnownFile> seen_last;
  // The index's `.gitattributes` entries (path and blob) at the last look:
  // git reads attributes from the index too, and they decide which blob a
  // file's content makes.
  std::vector<std::pair<std::string, git_oid>> index_attributes;
  // No file of `seen_last` had a page a mapping could write unseen when its
  // blob was established: its dirty pages were written back first, on a file
  // system where that makes the next write through a mapping move its ctime
  // (`page_writeback.hpp`). A file the next walk shows exactly as it was
  // then holds that blob, whatever maps it. The last look wrote back every
  // other file it read too (the git directory's, the ignore files).
  bool files_written_back = false;
  // The index as ovrin wrote it at its last commit (or made the checkout
  // with). A look compares it, and HEAD, with what the checkout holds
  // before trusting it, so an index written since is never taken for it.
  std::optional<WrittenIndex> written_index;
};

// How much the sweep may take from its memory.
enum class LookDepth {
  // What the memory vouches for is not read again, and a checkout where
  // nothing at all changed is answered from the last look.
  remembered,
  // The look that settles a run, so that a write no time shows is not lost:
  // the memory is taken only when the files it vouches for (and, to answer
  // for an unchanged checkout, every file its last look read) were written
  // back, so that even a write through a mapping moved their ctimes;
  // without that, every file is read and hashed, whatever any stat data
  // says.
  full,
};

struct SweepOutcome {
  // What `changed_paths` would list.
  std::vector<std::string> changed;
  // The commit made, 40 hexadecimal digits.
  std::optional<std::string> commit;
  // Files over `largest_swept_file_bytes` the look found new or changed and
  // left uncommitted, sorted by path; never listed in `changed`.
  std::vector<LeftOutFile> left_out;
};

// The commit message for what a look found, or nothing to leave it
// uncommitted.
using SweepMessage = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// One sweep of the opened work checkout `repo` (ovrin's own handle, opened
// through its pin): one status, as `changed_paths` lists it, and, when
// `message` gives a message for what it found, the commit `commit_worktree`
// would make, as `identity`. The index's stat data is never trusted: each
// entry carries the stat `memory` knows for its blob, or none, so git reads
// the file. `memory` is brought up to this look afterwards. The person's
// configuration, ignore and attributes files are taken from the handle's
// frozen settings. A regular file over `largest_swept_file_bytes` is never
// read: it is left out (a tracked one keeps its committed content) and named
// in `left_out`. Before the status reads them, the dirty pages of the
// settled files the memory does not vouch for are written back
// (`write_back_pages`), where the file system allows it. A stop requested on
// `stop` ends the look before its status
// or between the files it commits, with a `cancelled` error and nothing
// committed. One git operation.
SweepOutcome sweep_checkout(git_repository& repo, CheckoutMemory& memory, LookDepth depth,
                            const SweepMessage& message, const CheckoutIdentity& identity,
                            std::stop_token stop = {});

// The memory of a checkout ovrin has just written with its own checkout, no
// other process having had it: each index entry whose stat data (written by
// that checkout right after the file) the file system still shows is known.
// No process mapped a file before its stat went into the index, and a write
// fault since moved its ctime: where a written-back page makes the next
// write through a mapping fault, these files count as written back. One git
// operation.
CheckoutMemory remember_fresh_checkout(git_repository& repo);

} // namespace ovrin::git
