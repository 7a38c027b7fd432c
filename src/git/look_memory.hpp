#pragma once
// What a sweep remembers of a checkout between looks, and how the next look
// uses it: the files a walk vouches for (their stat data put into the index
// in place of the assistant's), which files a look must read or write back,
// and when the memory may answer for the whole checkout.

#include "git/checkout_pin.hpp"
#include "git/checkout_walk.hpp"
#include "git/commit.hpp"
#include "git/libgit.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::git {

// Puts the stat data libgit2 compares, as its working-tree reader fills it
// from lstat (device left out: it is never compared), from `seen` into
// `entry`.
void put_stat(git_index_entry& entry, const EntryState& seen);

// Replaces the stat data of every entry of `index` (the assistant's) by what
// `known` holds for its path and blob, clearing it where `known` holds
// nothing for them. Both are sorted by path, so one pass pairs them. The
// entries are changed in place: only the stat fields, which take no part in
// the index's order or lookup; adding 100,000 entries anew on every look
// would cost more than the look.
void trust_only_known(git_index& index, const std::vector<KnownFile>& known);

// The files of the last look that `walk` shows exactly as that look saw
// them.
std::vector<KnownFile> still_known(const CheckoutMemory& memory, const CheckoutWalk& walk);

// The index's entries for attributes files, with their blobs.
std::vector<std::pair<std::string, git_oid>> attributes_in(git_index& index);

// Whether two lists of attributes files name the same files with the same
// blobs.
bool same_attributes(const std::vector<std::pair<std::string, git_oid>>& a,
                     const std::vector<std::pair<std::string, git_oid>>& b);

// The files of `index` the walk taken before this look vouches for: settled
// files whose blob the look established (left out: a path the look listed as
// changed and did not commit, whose entry still holds the old blob).
std::vector<KnownFile> files_seen(const CheckoutWalk& walk, git_index& index,
                                  const std::set<std::string>& uncommitted);

// The files of `walk` at `paths` a look may read and then know.
std::vector<const EntryState*> settled_files_at(const CheckoutWalk& walk,
                                                const std::vector<std::string>& paths);

// The settled files of `walk` the status reads besides those it hashes: the
// git directory's (its index, references, attributes), and the ignore and
// attributes files wherever they are, ignored ones included. Their stat data
// vouches that what they said at the last look still holds, so it must move
// with any write. Objects are left out: each is named by its content, which
// libgit2 checks on every read.
std::vector<const EntryState*> files_steering_the_status(const CheckoutWalk& walk);

// The paths of the entries of `index` that `known` holds nothing for (both
// sorted by path): the files the status reads.
std::vector<std::string> paths_to_read(git_index& index, const std::vector<KnownFile>& known);

// Whether `memory` may stand in for reading the files at this `depth`: a
// turn's look takes it as it is; the last look only when a write through a
// mapping could not have passed it by.
bool memory_serves(const CheckoutMemory& memory, LookDepth depth);

// Whether a walk unchanged since a look that found nothing may answer this
// look. The last look's only when that look wrote back every file it read:
// otherwise one (the index, an ignored ignore file) may have changed
// through a mapping without moving any time.
bool unchanged_checkout_answers(const CheckoutMemory& memory, LookDepth depth);

// Whether the next look at the pinned checkout may be skipped altogether,
// its answer being nothing: `unchanged_checkout_answers` holds and every
// entry of the checkout, its git directory's included, is exactly as the
// walk of that last look showed it (so HEAD and the run branch are too). The
// memory's walk then takes this look's stamp, as the sweep's own answer
// would; otherwise the memory no longer offers that walk as an answer, so
// the look that follows does not hold the checkout against it again. Holds
// nothing open but the checkout's top and `.git` by the pin's identities,
// and reads no index: a turn that moved nothing costs one lstat a file.
bool nothing_moved_since_last_look(const CheckoutPin& pin, CheckoutMemory& memory, LookDepth depth);

} // namespace ovrin::git
