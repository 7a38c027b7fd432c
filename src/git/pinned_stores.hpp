#pragma once
// A work checkout's repository whose every write lands in its own git
// directory, held by descriptor (`PinnedGitDir`). libgit2 keeps a
// repository's paths as text and resolves them anew at each write, so a
// `.git`, `refs` or `objects/ab` swapped for a link after ovrin's check would
// carry its writes into the person's repository. Bound here, the repository
// writes through stores of ovrin's own instead:
//  - references: read and written one component at a time from the held
//    directory, never following a link; every update is a compare-and-swap
//    under git's own `.lock` file, so a reference that moved meanwhile is
//    never overwritten (reflogs are not kept: nothing reads them);
//  - objects: written as loose objects the same way; read from the held
//    directory and the object stores the checkout borrows, as ovrin recorded
//    them when it made the checkout, without touching any of them;
//  - the index: read and written through the held directory, replaced by a
//    rename that replaces a link planted under its name.

#include "git/pinned_git_dir.hpp"

#include <git2.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::git {

// Binds `repo`'s references, objects and index to `dir`, borrowing objects
// from the stores named in `alternates` (the text of an alternates file, one
// absolute path a line). One git operation.
void bind_to_pinned_dir(git_repository& repo, const std::shared_ptr<const PinnedGitDir>& dir,
                        std::string_view alternates);

// Whether `index` is `repo`'s index as it was read from its file when the
// repository was bound, no caller having taken it since: true once, for the
// first caller, who may skip reading the file again; false after, and for a
// repository bound to no held git directory.
bool take_index_read_at_bind(const git_repository& repo, const git_index& index);

// The git directory `repo` is bound to; nullptr when it is bound to none.
std::shared_ptr<const PinnedGitDir> held_dir_of(const git_repository& repo);

// Removes `repo`'s index file, which libgit2 cannot read, and gives the
// repository an index that reads as empty and writes where the file was:
// through the held git directory when `repo` is bound to one.
void remove_index_file(git_repository& repo);

// Writes `index` to its file. An index bound to a held git directory is
// written by ovrin itself, through a temporary sibling and a rename in that
// directory's descriptor: libgit2 would follow a link planted under the
// index's name and write the person's index. Any other index is written by
// libgit2. Returns the bytes ovrin wrote; nothing when libgit2 wrote them.
std::optional<std::string> write_index(git_index& index);

} // namespace ovrin::git
