#include "git/commit.hpp"

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/frozen_settings.hpp"
#include "git/held_work_tree.hpp"
#include "git/large_files.hpp"
#include "git/libgit.hpp"
#include "git/look_memory.hpp"
#include "git/page_writeback.hpp"
#include "git/pinned_stores.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/written_index.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::git {

namespace {

// The commit at the HEAD of the repository whose work tree is exactly `dir`:
// the commit a nested repository is recorded as. nullopt when `dir` is no
// repository of its own, is bare, or has no commit yet.
std::optional<git_oid> nested_head(const fs::path& dir) {
  git_repository* raw = nullptr;
  // No search: a directory that is not a repository must not find ours.
  if (git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Repository nested(raw);
  if (git_repository_is_bare(nested.get())) return std::nullopt;
  git_oid id;
  if (git_reference_name_to_id(&id, nested.get(), "HEAD") != 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_object* object = nullptr;
  if (git_object_lookup(&object, nested.get(), &id, GIT_OBJECT_COMMIT) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Object commit(object);
  return id;
}

// libgit2 names an untracked directory it did not descend into (a nested
// repository) with a trailing '/'.
bool is_directory_entry(std::string_view path) {
  return !path.empty() && path.back() == '/';
}

std::string_view without_slash(std::string_view path) {
  return path.substr(0, path.size() - 1);
}

// Every untracked file one by one, and the index against HEAD, with no
// rename tracking: what git's own `git add -A` would look at.
git_status_options sweep_status_options() {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  return options;
}

std::optional<git_oid> head_commit(git_repository& repo) {
  git_oid id;
  const int rc = git_reference_name_to_id(&id, &repo, "HEAD");
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) {
    git_error_clear();
    return std::nullopt;
  }
  check(rc);
  return id;
}

void add_nested_repositories(git_index& index, const fs::path& top,
                             const std::vector<std::string>& nested) {
  for (const std::string& path : nested) {
    const std::optional<git_oid> head = nested_head(top / path);
    if (!head) continue;
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_COMMIT;
    entry.id = *head;
    entry.path = path.c_str();
    check(git_index_add(&index, &entry));
  }
}

// The identity a sweep commits as: the one given, else the repository's
// configured one.
Signature sweep_signature(git_repository& repo, const CheckoutIdentity* identity) {
  git_signature* raw = nullptr;
  if (identity != nullptr) {
    const std::string name(identity->name), email(identity->email);
    check(git_signature_now(&raw, name.c_str(), email.c_str()));
    return Signature(raw);
  }
  if (const int rc = git_signature_default(&raw, &repo); rc != 0)
    throw Error("Author identity is not configured", last_git_error(rc));
  return Signature(raw);
}

// An index entry marked assume-unchanged or skip-worktree names a file the
// status would not look at. On a work checkout only the assistant sets them,
// and the file on disk is the truth, so the flags go before the sweep looks.
void clear_hiding_flags(git_index& index) {
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(&index, i);
    if ((entry->flags & GIT_INDEX_ENTRY_VALID) == 0 &&
        (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) == 0)
      continue;
    git_index_entry copy = *entry;
    copy.flags = static_cast<std::uint16_t>(copy.flags & ~GIT_INDEX_ENTRY_VALID);
    copy.flags_extended =
        static_cast<std::uint16_t>(copy.flags_extended & ~GIT_INDEX_ENTRY_SKIP_WORKTREE);
    check(git_index_add(&index, &copy));
  }
}

Index repository_index(git_repository& repo) {
  git_index* raw = nullptr;
  check(git_repository_index(&raw, &repo));
  return Index(raw);
}

// Whether the directory of a gitlink entry is a repository of its own whose
// HEAD is that entry's commit: only then does the entry say what a status
// would find there.
bool is_real_nested_repository(const fs::path& top, const git_index_entry& entry) {
  const std::optional<git_oid> head = nested_head(top / entry.path);
  return head && git_oid_equal(&*head, &entry.id);
}

// Whether every entry of `index` comes after the one before it, by path and
// then stage, as git writes them. libgit2 takes the file's order as it is and
// finds entries by halving it: out of order (or with a path held twice), the
// entry the status compares need not be the one the commit keeps.
bool in_git_order(git_index& index) {
  // Told to ignore case, libgit2 sorts the entries itself.
  if ((git_index_caps(&index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) return true;
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 1; i < count; ++i) {
    const git_index_entry* before = git_index_get_byindex(&index, i - 1);
    const git_index_entry* entry = git_index_get_byindex(&index, i);
    const int order = std::strcmp(before->path, entry->path);
    if (order > 0 || (order == 0 && GIT_INDEX_ENTRY_STAGE(before) >= GIT_INDEX_ENTRY_STAGE(entry)))
      return false;
  }
  return true;
}

// Takes out of `index` every entry whose kind the working tree does not
// bear out. libgit2 takes an entry's kind from the index and looks at the
// working tree through it: a gitlink over a plain directory makes the
// directory a submodule whose files are never listed, and one over a nested
// repository that moved on compares through the `ignore` setting of
// `.gitmodules`, a file of the checkout; and a tree entry (a sparse index's
// directory) stands for files it never lists. Without the entry the path is
// untracked: its files are swept as they are, and a real nested repository
// is recorded at its HEAD.
void drop_unfounded_entries(git_index& index, const fs::path& top) {
  std::vector<std::pair<std::string, int>> unfounded;
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(&index, i);
    const bool founded = is_file_kind(entry->mode) ||
                         (entry->mode == GIT_FILEMODE_COMMIT && GIT_INDEX_ENTRY_STAGE(entry) == 0 &&
                          is_real_nested_repository(top, *entry));
    if (!founded) unfounded.emplace_back(entry->path, GIT_INDEX_ENTRY_STAGE(entry));
  }
  for (const auto& [path, stage] : unfounded)
    while (git_index_remove(&index, path.c_str(), stage) == 0) {
    }
  git_error_clear();
}

// HEAD's tree as an index, in place of what `index` held.
void index_from_head(git_repository& repo, git_index& index) {
  check(git_index_clear(&index));
  const std::optional<git_oid> head = head_commit(repo);
  if (!head) return;
  const Tree tree = commit_tree(repo, *head);
  check(git_index_read_tree(&index, tree.get()));
}

// The repository's index, read from its file now (or as the repository was
// opened, a moment before). A file libgit2 cannot read (a split index, a
// sparse one, any extension it does not know, a broken file: all the
// assistant's to write) would fail the sweep, and the run with it, and one
// whose entries are out of git's order misleads it: it is replaced by HEAD's
// tree, written in its place, so that the run goes on and the working tree
// decides what is committed.
Index readable_index(git_repository& repo) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, &repo) == 0) {
    Index index(raw);
    // Read from its file as the repository was opened, a moment ago, and
    // changed by no look since: reading it again would cost as much as the
    // rest of a look that finds nothing.
    const bool just_read = take_index_read_at_bind(repo, *index);
    if ((just_read || git_index_read(index.get(), 1) == 0) && in_git_order(*index)) return index;
  }
  git_error_clear();
  // Through the work checkout's git directory held open, so the unlink
  // cannot reach another repository's index.
  remove_index_file(repo);
  // With no file, libgit2 makes an empty index that writes to it.
  Index index = repository_index(repo);
  check(git_index_read(index.get(), 1));
  index_from_head(repo, *index);
  write_index(*index);
  return index;
}

// The repository's index as the sweep may look through it
// (`readable_index`), without an entry whose kind the working tree does not
// bear out, nor a flag that hides a file. Only in memory.
Index index_to_sweep(git_repository& repo, const fs::path& top) {
  Index index = readable_index(repo);
  drop_unfounded_entries(*index, top);
  clear_hiding_flags(*index);
  return index;
}

// The index holds a cache of tree ids for its directories (the `TREE`
// extension), read from the assistant's index file, and libgit2 writes a
// directory's tree from the cache whenever the cache says it is valid: a
// forged one would commit trees that are not the index's. Adding an entry
// invalidates the cache of every directory above it, so one entry added
// again in each directory invalidates all of it.
void forget_cached_trees(git_index& index) {
  std::string last_directory;
  bool first = true;
  const std::size_t count = git_index_entrycount(&index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(&index, i);
    const std::string_view path = entry->path;
    const std::size_t slash = path.rfind('/');
    const std::string_view directory =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!first && directory == last_directory) continue;
    first = false;
    last_directory = directory;
    const std::string kept_path(path);
    git_index_entry copy = *entry;
    copy.path = kept_path.c_str();
    check(git_index_add(&index, &copy));
  }
}

// The index's tree, built from its entries alone.
git_oid index_tree(git_repository& repo, git_index& index) {
  git_oid tree_id;
  if (git_index_entrycount(&index) == 0) {
    // No entry to invalidate a cache with: the empty tree, written plainly.
    git_treebuilder* raw = nullptr;
    check(git_treebuilder_new(&raw, &repo, nullptr));
    const Owned<git_treebuilder, git_treebuilder_free> builder(raw);
    check(git_treebuilder_write(&tree_id, builder.get()));
    return tree_id;
  }
  forget_cached_trees(index);
  check(git_index_write_tree(&tree_id, &index));
  return tree_id;
}

// The paths a status sorted for the sweep: those whose working tree differs
// from the index, by what the index must do with them.
struct WorkChanges {
  std::vector<std::string> removed, added, nested;
};

void sort_work_change(const git_status_entry& entry, WorkChanges& changes) {
  const git_diff_delta* delta = entry.index_to_workdir;
  if (delta == nullptr) return;
  const char* raw_path =
      delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
  if (raw_path == nullptr) return;
  const std::string_view p = raw_path;
  if (is_directory_entry(p))
    changes.nested.emplace_back(without_slash(p));
  else if ((entry.status & GIT_STATUS_WT_DELETED) != 0)
    changes.removed.emplace_back(p);
  else if ((entry.status & (GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE |
                            GIT_STATUS_WT_UNREADABLE | GIT_STATUS_CONFLICTED)) != 0)
    changes.added.emplace_back(p);
}

// A sweep reads every file it commits, and a checkout may hold gigabytes
// under the limit: a stop must not wait for all of them.
void give_up_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Error(ErrorKind::cancelled, "stopped — a stop was requested");
}

// Moves the branch HEAD names (HEAD itself when detached) from `parent` to
// `commit`, as a compare-and-swap of that one reference: it is refused when
// the branch no longer stands at the parent the commit was made on, and HEAD
// is only read, never written through.
void advance_head_branch(git_repository& repo, const std::optional<git_oid>& parent,
                         const git_oid& commit) {
  const std::string branch = symbolic_target(repo, "HEAD").value_or("HEAD");
  // The reflog entry git itself would write, where the repository keeps one.
  const Commit made = lookup_commit(repo, commit);
  const char* summary = git_commit_summary(made.get());
  update_ref(repo, branch, commit, parent,
             fmt::format("commit{}: {}", parent ? "" : " (initial)", summary ? summary : ""));
}

// The work tree's top, held: the pinned checkout's own descriptor when
// `repo` is bound to one (whatever was done to its name since), else `top`
// opened now without following a link.
fd::UniqueFd held_top(git_repository& repo, const fs::path& top) {
  if (const std::shared_ptr<const PinnedGitDir> dir = held_dir_of(repo)) {
    fd::UniqueFd copy(::dup(dir->top_fd()));
    if (copy.get() < 0) throw Error("holding the work checkout", os_error(errno));
    return copy;
  }
  std::string name = top.native();
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  fd::UniqueFd opened(::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0)
    throw Error(fmt::format("opening {}", files::path_text(top)), os_error(errno));
  return opened;
}

// The paths of a status that staging them did not change, as libgit2 names
// them.
struct NotStaged {
  // The held tree holds what the index did.
  std::set<std::string> unchanged;
  // Not read (`Staged::left_alone`): their entries hold what they held.
  std::set<std::string> left_alone;
};

// Puts the working tree's changes into `index`, every byte read through
// `tree` (`stage_from_held_tree`), never by a path libgit2 resolves anew.
NotStaged stage_work_changes(git_repository& repo, git_index& index, HeldWorkTree& tree,
                             const fs::path& top_path, const WorkChanges& changes,
                             const std::stop_token& stop) {
  NotStaged not_staged;
  // Removals first, so a file that takes the place of a directory (or the
  // reverse) never meets the entries it replaces. A path the status found
  // gone is read too: the status looked by name, and only the held tree
  // says what the checkout holds.
  for (const std::vector<std::string>* paths : {&changes.removed, &changes.added})
    for (const std::string& p : *paths) {
      give_up_if_stopped(stop);
      const Staged staged = stage_from_held_tree(repo, index, tree, p);
      if (staged == Staged::unchanged) not_staged.unchanged.insert(p);
      if (staged == Staged::left_alone) not_staged.left_alone.insert(p);
    }
  tree.check_unmoved();
  add_nested_repositories(index, top_path, changes.nested);
  return not_staged;
}

// A commit a sweep made, and the bytes ovrin wrote its index file with
// (nothing when libgit2 wrote them).
struct MadeCommit {
  git_oid id{};
  std::optional<std::string> index_bytes;
};

// Commits `index`'s tree on HEAD's branch; nullopt when the tree equals
// HEAD's (the index file on disk then stays as it was).
std::optional<MadeCommit> commit_index(git_repository& repo, git_index& index,
                                       const std::string& message,
                                       const CheckoutIdentity* identity) {
  const std::optional<git_oid> parent = head_commit(repo);
  const git_oid tree_id = index_tree(repo, index);
  Commit parent_commit;
  if (parent) {
    parent_commit = lookup_commit(repo, *parent);
    // Nothing to commit: the index file on disk stays as it was.
    if (git_oid_equal(git_commit_tree_id(parent_commit.get()), &tree_id)) return std::nullopt;
  }

  Signature signature = sweep_signature(repo, identity);
  git_tree* raw_tree = nullptr;
  check(git_tree_lookup(&raw_tree, &repo, &tree_id));
  Tree tree(raw_tree);
  const git_commit* parents[1] = {parent_commit.get()};
  git_oid commit_id;
  check(git_commit_create(&commit_id, &repo, nullptr, signature.get(), signature.get(), nullptr,
                          message.c_str(), tree.get(), parent ? 1 : 0, parents));
  advance_head_branch(repo, parent, commit_id);
  return MadeCommit{commit_id, write_index(index)};
}

void refuse_nul(const std::string& message) {
  if (message.find('\0') != std::string::npos)
    throw Error("a commit message cannot hold a NUL byte");
}

std::optional<std::string> sweep_and_commit(git_repository& repo, const std::string& message,
                                            const CheckoutIdentity* identity) {
  refuse_nul(message);
  const std::optional<fs::path> top = work_dir(repo);
  if (!top) throw Error("a bare repository has no work tree to commit");
  Index index = index_to_sweep(repo, *top);

  // One look at the working tree against the index, as `git add -A` takes
  // it; the index then gets exactly those paths.
  git_status_options options = sweep_status_options();
  options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  options.flags |= GIT_STATUS_OPT_NO_REFRESH;
  git_status_list* raw_list = nullptr;
  check(git_status_list_new(&raw_list, &repo, &options));
  StatusList list(raw_list);
  WorkChanges changes;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i)
    sort_work_change(*git_status_byindex(list.get(), i), changes);
  const fd::UniqueFd held = held_top(repo, *top);
  HeldWorkTree tree(held.get(), nullptr);
  stage_work_changes(repo, *index, tree, *top, changes, {});
  const std::optional<MadeCommit> made = commit_index(repo, *index, message, identity);
  if (!made) return std::nullopt;
  return oid_hex(made->id);
}

// Adds the changed path of `entry` to `shown` as `changed_paths` lists it
// (`seen` keeping each once), and to `raw`, when given, every path the
// change touches as libgit2 names it.
void list_change(const git_status_entry& entry, const std::optional<fs::path>& top,
                 std::set<std::string>& seen, std::vector<std::string>& shown,
                 std::set<std::string>* raw) {
  if (entry.status == GIT_STATUS_CURRENT) return;
  const git_diff_delta* delta =
      entry.head_to_index != nullptr ? entry.head_to_index : entry.index_to_workdir;
  if (delta == nullptr) return;
  const char* raw_path =
      delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
  if (raw_path == nullptr) return;
  std::string_view p = raw_path;
  if (is_directory_entry(p)) {
    // Listed only when the sweep would record it.
    p = without_slash(p);
    if (!top || !nested_head(*top / std::string(p))) return;
  }
  if (raw != nullptr) {
    raw->emplace(p);
    // Both sides of a change, so neither is taken as known afterwards.
    for (const git_diff_delta* side : {entry.head_to_index, entry.index_to_workdir})
      if (side != nullptr)
        for (const char* path : {side->old_file.path, side->new_file.path})
          if (path != nullptr) raw->emplace(path);
  }
  std::string decoded = text::decode_lossy(p);
  if (seen.insert(decoded).second) shown.push_back(std::move(decoded));
}

// Adds to `paths` the paths of `entry`'s change between HEAD and the index,
// as libgit2 names them: changes already staged, which stand whatever the
// work tree holds.
void note_index_change(const git_status_entry& entry, std::set<std::string>& paths) {
  if (entry.head_to_index == nullptr) return;
  for (const char* path : {entry.head_to_index->old_file.path, entry.head_to_index->new_file.path})
    if (path != nullptr) paths.emplace(path);
}

// The path of a status entry about a file too large to sweep, as libgit2
// names it; nullopt for any other entry.
std::optional<std::string> large_path(const git_status_entry& entry,
                                      const LargeFilesSetAside& large) {
  for (const git_diff_delta* side : {entry.head_to_index, entry.index_to_workdir})
    if (side != nullptr)
      for (const char* path : {side->new_file.path, side->old_file.path})
        if (path != nullptr && large.holds(path)) return std::string(path);
  return std::nullopt;
}

} // namespace

std::vector<std::string> changed_paths(git_repository& repo, std::vector<std::string> patterns) {
  return run_git_operation([&] {
    const std::optional<fs::path> top = work_dir(repo);
    // A bare repository has no work tree: the status below says so.
    Index index;
    if (top) index = index_to_sweep(repo, *top);
    std::vector<char*> pointers;
    pointers.reserve(patterns.size());
    for (std::string& p : patterns)
      pointers.push_back(p.data());
    git_status_options options = sweep_status_options();
    options.pathspec = {pointers.data(), pointers.size()};
    if (top) options.flags |= GIT_STATUS_OPT_NO_REFRESH;
    git_status_list* raw = nullptr;
    check(git_status_list_new(&raw, &repo, &options));
    StatusList list(raw);

    std::vector<std::string> paths;
    std::set<std::string> seen;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i)
      list_change(*git_status_byindex(list.get(), i), top, seen, paths, nullptr);
    return paths;
  });
}

std::vector<std::string> changed_paths(fs::path path, std::vector<std::string> patterns) {
  return run_git_operation(
      [&] { return changed_paths(*open_repository(path), std::move(patterns)); });
}

std::optional<std::string> commit_worktree(fs::path path, std::string message) {
  return run_git_operation(
      [&] { return sweep_and_commit(*open_repository(path), message, nullptr); });
}

SweepOutcome sweep_checkout(git_repository& repo, CheckoutMemory& memory, LookDepth depth,
                            const SweepMessage& message, const CheckoutIdentity& identity,
                            std::stop_token stop) {
  return run_git_operation([&] {
    const std::optional<fs::path> top = work_dir(repo);
    if (!top) throw Error("a bare repository has no work tree to commit");
    // Every look at the files goes through the held top, never its name.
    const fd::UniqueFd held = held_top(repo, *top);
    if (unchanged_checkout_answers(memory, depth) &&
        renew_if_unchanged(held.get(), *memory.last_walk))
      // Not an entry of the checkout, its git directory included, has moved
      // since a look that found nothing.
      return SweepOutcome{};
    std::optional<CheckoutWalk> walk = walk_checkout(held.get());
    // Files are written back before the look reads them, the stamp of its
    // walk already taken: a mapping made writable before then faults on its
    // next write, and the fault moves the file's ctime past the stamp.
    const bool pages_protected = walk && walk->writeback_protects_pages;
    std::vector<std::string> not_written_back;
    const auto write_back = [&](const std::vector<const EntryState*>& files) {
      for (std::string& path : write_back_pages(held.get(), files))
        not_written_back.push_back(std::move(path));
    };
    if (pages_protected) write_back(files_steering_the_status(*walk));
    const bool remembered = memory_serves(memory, depth) && walk.has_value() &&
                            (depth == LookDepth::remembered || walk->writeback_protects_pages);
    std::vector<KnownFile> known =
        remembered ? still_known(memory, *walk) : std::vector<KnownFile>{};
    if (remembered && memory.written_index && not_written_back.empty() &&
        status_would_find_nothing(repo, *memory.written_index, head_commit(repo), known, *walk)) {
      // Nothing read but the index file and the ignore rules, both written
      // back first: the memory stands as it was, on this walk.
      memory.files_written_back = memory.files_written_back && pages_protected;
      memory.seen_last = std::move(known);
      memory.last_found_nothing = true;
      memory.last_walk = std::move(walk);
      return SweepOutcome{};
    }

    // The index as its file holds it now, as far as the working tree bears
    // it out (`index_to_sweep`), with ovrin's stat data; the status must not
    // read it again.
    Index index = index_to_sweep(repo, *top);
    const std::vector<std::pair<std::string, git_oid>> attributes = attributes_in(*index);
    if (!same_attributes(attributes, memory.index_attributes)) known.clear();
    // So are the files whose blobs this look establishes. The files known
    // from a memory not written back may hide such a write, and so may
    // every look after it.
    const bool written_back = pages_protected && (known.empty() || memory.files_written_back);
    if (written_back) write_back(settled_files_at(*walk, paths_to_read(*index, known)));
    memory = CheckoutMemory{};
    trust_only_known(*index, known);
    // Looked for before the status, which would read them.
    const LargeFilesSetAside large(
        repo, *index, files_over(*top, walk ? &*walk : nullptr, largest_swept_file_bytes));
    give_up_if_stopped(stop);
    git_status_options options = sweep_status_options();
    options.flags |= GIT_STATUS_OPT_NO_REFRESH;
    git_status_list* raw = nullptr;
    check(git_status_list_new(&raw, &repo, &options));
    const StatusList list(raw);

    SweepOutcome outcome;
    std::set<std::string> seen, raw_changed, staged_by_assistant;
    std::vector<std::string> large_reported;
    WorkChanges work;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_status_entry& entry = *git_status_byindex(list.get(), i);
      if (const std::optional<std::string> path = large_path(entry, large)) {
        large_reported.push_back(*path);
        continue;
      }
      list_change(entry, top, seen, outcome.changed, &raw_changed);
      sort_work_change(entry, work);
      note_index_change(entry, staged_by_assistant);
    }
    outcome.left_out = large.left_out(large_reported);
    large.put_back(*index);
    NotStaged not_staged;
    if (!outcome.changed.empty()) {
      // What is committed is what the held tree holds; a change the status
      // saw by name that the held tree does not bear out is no change, and
      // one it could not read is not reported as swept.
      // The files the staging reads for the first time, new ones among them.
      if (written_back) write_back(settled_files_at(*walk, work.added));
      HeldWorkTree tree(held.get(), walk ? &*walk : nullptr);
      not_staged = stage_work_changes(repo, *index, tree, *top, work, stop);
      for (const std::set<std::string>* paths : {&not_staged.unchanged, &not_staged.left_alone})
        for (const std::string& p : *paths)
          if (!staged_by_assistant.contains(p)) std::erase(outcome.changed, text::decode_lossy(p));
    }
    const std::optional<std::string> text =
        outcome.changed.empty() ? std::nullopt : message(outcome.changed);
    std::optional<MadeCommit> made;
    if (text) {
      refuse_nul(*text);
      made = commit_index(repo, *index, *text, &identity);
      if (made) outcome.commit = oid_hex(made->id);
    }

    if (walk) {
      // Each settled file on its own: a file the turn wrote a moment ago
      // is left for the next look to read.
      // A large file's entry holds a blob the file may no longer be.
      std::set<std::string> unknown = text ? std::set<std::string>{} : raw_changed;
      for (const LargeFile& file : files_over(*top, &*walk, largest_swept_file_bytes))
        unknown.insert(file.path);
      unknown.insert(not_staged.left_alone.begin(), not_staged.left_alone.end());
      // A file read but not written back may hide a write from every look
      // after this one, even one that finds the checkout unchanged.
      unknown.insert(not_written_back.begin(), not_written_back.end());
      memory.files_written_back = written_back && not_written_back.empty();
      memory.index_attributes = attributes_in(*index);
      // Attributes the commit itself brought into the index came too late
      // for some of the blobs it hashed.
      if (same_attributes(attributes, memory.index_attributes))
        memory.seen_last = files_seen(*walk, *index, unknown);
      memory.last_found_nothing = outcome.changed.empty();
      memory.last_walk = std::move(walk);
      // The index this look read was not ovrin's own unless it wrote it.
      if (made && made->index_bytes)
        memory.written_index =
            remember_written_index(*index, std::move(*made->index_bytes), made->id);
    }
    return outcome;
  });
}

CheckoutMemory remember_fresh_checkout(git_repository& repo) {
  return run_git_operation([&] {
    CheckoutMemory memory;
    const std::optional<fs::path> top = work_dir(repo);
    if (!top) return memory;
    std::optional<CheckoutWalk> walk = walk_checkout(held_top(repo, *top).get());
    if (!walk) return memory;
    Index index = repository_index(repo);
    check(git_index_read(index.get(), 1));
    // The checkout wrote each file and then took its stat into the entry:
    // where the file system still shows exactly that, the file is the blob.
    const std::vector<KnownFile> candidates = files_seen(*walk, *index, {});
    auto next = candidates.begin();
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count && next != candidates.end(); ++i) {
      const git_index_entry* entry = git_index_get_byindex(index.get(), i);
      if (next->seen.path != entry->path) continue;
      git_index_entry expected = *entry;
      put_stat(expected, next->seen);
      if (expected.ctime.seconds == entry->ctime.seconds &&
          expected.ctime.nanoseconds == entry->ctime.nanoseconds &&
          expected.mtime.seconds == entry->mtime.seconds &&
          expected.mtime.nanoseconds == entry->mtime.nanoseconds && expected.ino == entry->ino &&
          expected.uid == entry->uid && expected.gid == entry->gid &&
          expected.file_size == entry->file_size)
        memory.seen_last.push_back(*next);
      ++next;
    }
    // Only the files go forward: the walk as a whole was never looked at.
    memory.index_attributes = attributes_in(*index);
    memory.files_written_back = walk->writeback_protects_pages;
    memory.last_walk = std::move(walk);
    memory.last_found_nothing = false;
    // ovrin's own checkout wrote the index file: while it holds what was
    // read here, it is ovrin's.
    if (const std::optional<git_oid> head = head_commit(repo))
      if (std::optional<std::string> bytes = index_file_as_read(repo, *index))
        memory.written_index = remember_written_index(*index, std::move(*bytes), *head);
    return memory;
  });
}

} // namespace ovrin::git
