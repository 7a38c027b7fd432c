#pragma once
// The run's own work checkout as ovrin's steps see it once the assistant has
// had it. After the first turn everything in the checkout is the assistant's:
// it may have swapped the directory for a symbolic link to the person's
// repository, pointed `.git` elsewhere with a `gitdir:` file, named another
// work tree or common directory in the configuration, or written settings
// that steer git (`core.excludesFile`, `core.hooksPath`, `url.*.insteadOf`).
// A step of ovrin's own (the sweep, the count, the publish) must act on
// exactly the repository it made and take no orders from it: so the
// checkout is pinned by device and inode when it is made, and every step
// opens it through the pin, which refuses anything else and leaves the
// checkout's own configuration file out of what libgit2 reads.

#include "git/frozen_settings.hpp"
#include "git/libgit.hpp"
#include "git/pinned_git_dir.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// A file of ovrin's in the checkout's git directory, as ovrin wrote it.
struct OwnGitFile {
  fs::path relative; // to the git directory, e.g. "info/exclude"
  std::string text;
};

// What a checkout's top directory and its git directory are.
struct CheckoutIdentities {
  FileIdentity top;
  FileIdentity git_dir;
};

// The work checkout as ovrin made it: its top directory and its git
// directory, each by identity, ovrin's own files in the git directory, and
// what git reads from outside the checkout, as it was when it was made.
struct CheckoutPin {
  fs::path top; // absolute
  CheckoutIdentities identities;
  std::vector<OwnGitFile> own_files;
  std::shared_ptr<const FrozenSettings> settings;
};

// Pins the freshly made work checkout at `top`, keeping the bytes of the
// files named by `own_files` (relative to its git directory; each must
// exist) and freezing the settings git reads from outside it
// (`FrozenSettings`). Fails with the reason `open_pinned_checkout` would give when `top`
// is not a plain checkout.
CheckoutPin pin_checkout(const fs::path& top, const std::vector<fs::path>& own_files = {});

// Pins the work checkout ovrin has just made at `top` as it made it: its top
// and git directories by the identities they were made with, ovrin's own
// files by the text it wrote, never read back through a path a racing
// process could have redirected meanwhile. The checkout at `top` must be
// those very directories and pass the checks `open_pinned_checkout` makes,
// with the same reasons for refusing.
CheckoutPin pin_made_checkout(const fs::path& top, const CheckoutIdentities& identities,
                              std::vector<OwnGitFile> own_files);

// Opens the pinned checkout for one of ovrin's own steps, refusing with
// "the work checkout is not the one ovrin prepared — {reason}" anything but
// the checkout it made. The reasons: the checkout is a symbolic link, not a
// directory, gone or another directory than the one ovrin made; its `.git`
// is a file (a `gitdir:` file), a symbolic link, gone or another directory;
// its git directory names a common directory (`commondir`) or another work
// tree (`gitdir`); anywhere under it but in `hooks` (which the guard lays
// anew), "`.git/{path}` is a symbolic link", "… is not a regular file" (a
// FIFO or device) or "… is linked elsewhere too" (a hard link, loose objects
// aside);
// "`.git/{name}` is not a regular file" (or directory) for what libgit2 reads
// first (HEAD, config, index, packed-refs, objects, refs, the alternates);
// its configuration is larger than any checkout's, includes other files,
// names another work tree
// (`core.worktree`) or makes it bare; git opened another repository in its
// place. Its references, objects and index are read and written through the
// git directory held by descriptor (`bind_to_pinned_dir`): once opened, no
// rename or link can send a write of it elsewhere. The handle reads the pin's
// frozen settings (the machine's, the
// person's global and the system's configuration as they were when the
// checkout was made), never the checkout's own file nor the files outside
// it as they are now: nothing the assistant wrote there reaches ovrin's
// steps. GIT_DIR and its kin are never
// consulted. One git operation.
Repository open_pinned_checkout(const CheckoutPin& pin);

// The checks `open_pinned_checkout` makes, with its refusals, for a step
// that runs in the checkout without reading it through git (the gate): no
// handle is kept, and the index is not read.
void check_pinned_checkout(const CheckoutPin& pin);

// The same checks and the same handle for a work checkout ovrin did not pin
// in this process (a finished run's, which the clean-up reads): its top and
// `.git` are taken as they are now. Throws the bare reason. One git
// operation.
Repository open_checkout_as_made(const fs::path& top);

// Writes ovrin's own files back into the pinned checkout's git directory
// (the ignore rules its sweep reads, the object stores it borrows), each
// through a temporary sibling and a rename in the git directory held by
// descriptor, after checking the pin (so no symbolic link is ever written
// through, even one planted after the check); a parent that is now a link, a
// file or gone is made a directory again.
void put_back_own_files(const CheckoutPin& pin);

// How the run branch stands against HEAD after a turn.
enum class HeadPlace {
  on_branch,       // HEAD is the run branch, as ovrin left it
  fast_forwarded,  // HEAD held more work on top: the run branch now has it
  left_run_branch, // HEAD holds history the run branch cannot take
};

struct HeadReconciliation {
  HeadPlace place = HeadPlace::on_branch;
  // The run branch's tip afterwards (40 hex digits); none when HEAD left.
  std::optional<std::string> tip;
  // Why HEAD left, for the run's detail.
  std::string why;
};

// Brings the run branch `branch` of the opened checkout up to HEAD when HEAD
// descends from `base` and from `last_tip` (the branch's tip as ovrin last
// saw it) and holds every commit the branch holds now: the branch is moved to
// HEAD and HEAD made to name it again, leaving index and files as they are.
// A run's work is what HEAD holds on top of its base, wherever the assistant
// committed it (`git switch -c`, a detached HEAD). Otherwise (HEAD unborn,
// on an unrelated history, reset behind the base, or the branch holding
// commits HEAD lacks) nothing moves and the place is `left_run_branch`.
HeadReconciliation reconcile_run_branch(git_repository& repo, const std::string& branch,
                                        const std::string& base, const std::string& last_tip);

} // namespace ovrin::git
