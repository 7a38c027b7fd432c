#include "git/look_memory.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "git/large_files.hpp"
#include "git/pinned_git_dir.hpp"

#include <algorithm>
#include <cstdint>
#include <sys/stat.h>

namespace ovrin::git {

namespace {

// No stat data at all: nothing on disk matches it, so libgit2 reads the file
// and compares its blob with the entry's.
void clear_stat(git_index_entry& entry) {
  entry.ctime = {};
  entry.mtime = {};
  entry.dev = entry.ino = entry.uid = entry.gid = entry.file_size = 0;
}

// The entries of `walk` for files that decide how content becomes blobs
// (`.gitattributes` anywhere, `.git/info/attributes`).
std::vector<const EntryState*> attributes_files(const CheckoutWalk& walk) {
  std::vector<const EntryState*> found;
  for (const EntryState& entry : walk.entries)
    if (entry.path == ".git/info/attributes" || entry.path == ".gitattributes" ||
        entry.path.ends_with("/.gitattributes"))
      found.push_back(&entry);
  return found;
}

// Whether an attributes file differs between the walks: what ovrin knew of
// blobs would no longer hold.
bool attributes_differ(const CheckoutWalk& earlier, const CheckoutWalk& later) {
  const std::vector<const EntryState*> a = attributes_files(earlier), b = attributes_files(later);
  return !std::equal(a.begin(), a.end(), b.begin(), b.end(),
                     [](const EntryState* x, const EntryState* y) { return *x == *y; });
}

// Whether `entry` is a file a look may read and then know: settled, regular
// and not too large to sweep.
bool readable_and_settled(const EntryState* entry) {
  return entry != nullptr && entry->settled && S_ISREG(entry->mode) &&
         static_cast<std::uint64_t>(entry->size) <= largest_swept_file_bytes;
}

} // namespace

// The stat data libgit2 compares, as its working-tree reader fills it from
// lstat (device left out: it is never compared).
void put_stat(git_index_entry& entry, const EntryState& seen) {
  entry.ctime.seconds = static_cast<std::int32_t>(seen.changed.tv_sec);
  entry.ctime.nanoseconds = static_cast<std::uint32_t>(seen.changed.tv_nsec);
  entry.mtime.seconds = static_cast<std::int32_t>(seen.modified.tv_sec);
  entry.mtime.nanoseconds = static_cast<std::uint32_t>(seen.modified.tv_nsec);
  entry.dev = 0;
  entry.ino = static_cast<std::uint32_t>(seen.inode);
  entry.uid = seen.owner;
  entry.gid = seen.group;
  entry.file_size = static_cast<std::uint32_t>(seen.size);
}

// Replaces the stat data of every entry of `index` (the assistant's) by what
// `known` holds for its path and blob, clearing it where `known` holds
// nothing for them. Both are sorted by path, so one pass pairs them. The
// entries are changed in place: only the stat fields, which take no part in
// the index's order or lookup; adding 100,000 entries anew on every look
// would cost more than the look.
void trust_only_known(git_index& index, const std::vector<KnownFile>& known) {
  auto next = known.begin();
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 0; i < count; ++i) {
    auto* entry = const_cast<git_index_entry*>(git_index_get_byindex(&index, i));
    const std::string_view path = entry->path;
    while (next != known.end() && next->seen.path < path)
      ++next;
    if (next != known.end() && next->seen.path == path && git_oid_equal(&next->blob, &entry->id) &&
        GIT_INDEX_ENTRY_STAGE(entry) == 0)
      put_stat(*entry, next->seen);
    else
      clear_stat(*entry);
  }
}

// The files of the last look that `walk` shows exactly as that look saw
// them.
std::vector<KnownFile> still_known(const CheckoutMemory& memory, const CheckoutWalk& walk) {
  if (!memory.last_walk || memory.seen_last.empty()) return {};
  const CheckoutWalk& last = *memory.last_walk;
  if (walk.stamp.tv_sec < last.stamp.tv_sec ||
      (walk.stamp.tv_sec == last.stamp.tv_sec && walk.stamp.tv_nsec < last.stamp.tv_nsec))
    return {};
  if (attributes_differ(last, walk)) return {};
  std::vector<KnownFile> known;
  auto now = walk.entries.begin();
  for (const KnownFile& file : memory.seen_last) {
    while (now != walk.entries.end() && now->path < file.seen.path)
      ++now;
    if (now != walk.entries.end() && *now == file.seen) known.push_back(file);
  }
  return known;
}

// The index's entries for attributes files, with their blobs.
std::vector<std::pair<std::string, git_oid>> attributes_in(git_index& index) {
  std::vector<std::pair<std::string, git_oid>> found;
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(&index, i);
    const std::string_view path = entry->path;
    if (path == ".gitattributes" || path.ends_with("/.gitattributes"))
      found.emplace_back(path, entry->id);
  }
  return found;
}

bool same_attributes(const std::vector<std::pair<std::string, git_oid>>& a,
                     const std::vector<std::pair<std::string, git_oid>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && git_oid_equal(&x.second, &y.second);
  });
}

// The files of `index` the walk taken before this look vouches for: settled
// files whose blob the look established (left out: a path the look listed as
// changed and did not commit, whose entry still holds the old blob).
std::vector<KnownFile> files_seen(const CheckoutWalk& walk, git_index& index,
                                  const std::set<std::string>& uncommitted) {
  std::vector<KnownFile> seen;
  auto now = walk.entries.begin();
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(&index, i);
    const std::string_view path = entry->path;
    if (GIT_INDEX_ENTRY_STAGE(entry) != 0 || uncommitted.count(std::string(path)) != 0) continue;
    while (now != walk.entries.end() && now->path < path)
      ++now;
    if (now == walk.entries.end() || now->path != path || !now->settled) continue;
    if (!S_ISREG(now->mode) && !S_ISLNK(now->mode)) continue;
    seen.push_back({*now, entry->id});
  }
  return seen;
}

// The files of `walk` at `paths` a look may read and then know.
std::vector<const EntryState*> settled_files_at(const CheckoutWalk& walk,
                                                const std::vector<std::string>& paths) {
  std::vector<const EntryState*> files;
  for (const std::string& path : paths)
    if (const EntryState* entry = find_entry(walk, path); readable_and_settled(entry))
      files.push_back(entry);
  return files;
}

// The settled files of `walk` the status reads besides those it hashes: the
// git directory's (its index, references, attributes), and the ignore and
// attributes files wherever they are, ignored ones included. Their stat data
// vouches that what they said at the last look still holds, so it must move
// with any write. Objects are left out: each is named by its content, which
// libgit2 checks on every read.
std::vector<const EntryState*> files_steering_the_status(const CheckoutWalk& walk) {
  std::vector<const EntryState*> files;
  for (const EntryState& entry : walk.entries) {
    if (!entry.settled || !S_ISREG(entry.mode)) continue;
    const std::string_view path = entry.path;
    const bool git_dir = path.starts_with(".git/") && !path.starts_with(".git/objects/");
    const bool rules = is_rules_file(text::file_name_of(path));
    if (git_dir || rules) files.push_back(&entry);
  }
  return files;
}

// The paths of the entries of `index` that `known` holds nothing for (both
// sorted by path): the files the status reads.
std::vector<std::string> paths_to_read(git_index& index, const std::vector<KnownFile>& known) {
  std::vector<std::string> paths;
  auto next = known.begin();
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view path = git_index_get_byindex(&index, i)->path;
    while (next != known.end() && next->seen.path < path)
      ++next;
    if (next == known.end() || next->seen.path != path) paths.emplace_back(path);
  }
  return paths;
}

// Whether `memory` may stand in for reading the files at this `depth`: a
// turn's look takes it as it is; the last look only when a write through a
// mapping could not have passed it by.
bool memory_serves(const CheckoutMemory& memory, LookDepth depth) {
  return depth == LookDepth::remembered || memory.files_written_back;
}

// Whether a walk unchanged since a look that found nothing may answer this
// look. The last look's only when that look wrote back every file it read:
// otherwise one (the index, an ignored ignore file) may have changed
// through a mapping without moving any time.
bool unchanged_checkout_answers(const CheckoutMemory& memory, LookDepth depth) {
  return memory_serves(memory, depth) && memory.last_walk && memory.last_found_nothing;
}

bool nothing_moved_since_last_look(const CheckoutPin& pin, CheckoutMemory& memory,
                                   LookDepth depth) {
  if (!unchanged_checkout_answers(memory, depth)) return false;
  try {
    const std::shared_ptr<const PinnedGitDir> held =
        PinnedGitDir::open(pin.top, pin.identities.top, pin.identities.git_dir);
    if (renew_if_unchanged(held->top_fd(), *memory.last_walk)) return true;
  } catch (const Error&) {
    // The look itself refuses a checkout that is not the pinned one.
  }
  // Something moved: the look that follows need not hold the checkout
  // against that walk again.
  memory.last_found_nothing = false;
  return false;
}

} // namespace ovrin::git
