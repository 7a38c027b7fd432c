#pragma once
// The index file as ovrin itself last wrote it (`WrittenIndex`), and what it
// tells a look without a status. A look right after ovrin's own commit, the
// way most runs end, would otherwise pay for a whole status (the index read
// and hashed, HEAD's trees walked, every file looked at again) to learn that
// nothing moved: when the index file still holds the very bytes ovrin wrote,
// HEAD is the commit they were written for and every file of that index is
// one ovrin knows, as the walk shows it now, only the entries beside them are
// left to judge, and those need no more than the ignore rules.

#include "git/checkout_walk.hpp"
#include "git/commit.hpp"
#include "git/libgit.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ovrin::git {

// What ovrin wrote: `index`, its file written with `bytes`, on the commit
// `head` whose tree it makes. Nothing when the index holds anything but
// plain files (a conflict, a submodule, a directory of a sparse index) or
// compares paths without case: a status must judge those.
std::optional<WrittenIndex> remember_written_index(git_index& index, std::string bytes,
                                                   const git_oid& head);

// The bytes of `repo`'s index file as they are now, read through the git
// directory it is bound to, when `index` was read from exactly those bytes
// (its checksum is theirs). Nothing for a repository bound to no held git
// directory, or an index read from other bytes.
std::optional<std::string> index_file_as_read(git_repository& repo, git_index& index);

// Whether a status of `repo` would find nothing, told from what ovrin wrote
// and knows instead of running one:
//  - HEAD (`head`) is the commit `written` was written for, and the index
//    file, read through the held git directory, holds exactly its bytes: the
//    index and HEAD agree;
//  - each of its files is in `known` (the files of the last look the walk
//    shows exactly as they were) with its blob, and the mode git gives the
//    file as it stands is its mode;
//  - every other entry of the walk outside the git directory is ignored, or
//    lies in an ignored directory, or is a directory; none is a nested
//    repository's `.git`;
//  - the walk read every directory.
// Any doubt answers false, and a status decides.
bool status_would_find_nothing(git_repository& repo, const WrittenIndex& written,
                               const std::optional<git_oid>& head,
                               const std::vector<KnownFile>& known, const CheckoutWalk& walk);

} // namespace ovrin::git
