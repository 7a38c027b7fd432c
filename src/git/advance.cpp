#include "git/advance.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/sparse_checkout.hpp"
#include "git/tree_paths.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace ovrin::git {

namespace {

std::string short_id(const git_oid& id) {
  return oid_hex(id).substr(0, 8);
}

// The flags of an index entry that tell git to trust it without looking at
// the file: assume-unchanged and skip-worktree. A status leaves such a file
// out, however it was edited, and a rewrite of the entry must keep them.
constexpr std::uint16_t assume_unchanged = GIT_INDEX_ENTRY_VALID;
constexpr std::uint16_t skip_worktree = GIT_INDEX_ENTRY_SKIP_WORKTREE;

bool trusts_the_entry(const git_index_entry& entry) {
  return (entry.flags & assume_unchanged) != 0 || (entry.flags_extended & skip_worktree) != 0;
}

bool skips_the_worktree(const git_index_entry* entry) {
  return entry != nullptr && (entry->flags_extended & skip_worktree) != 0;
}

// The entry the file or link at `path` would make if it were staged now: its
// mode and the id of its content as git stores it (clean filters and line
// endings applied); nothing when no file or link stands there.
std::optional<TreeEntry> entry_on_disk(git_repository& repo, const WorkTreeWriter& writer,
                                       const std::string& path) {
  const std::optional<struct stat> st = writer.lstat(path);
  if (!st || !(S_ISREG(st->st_mode) || S_ISLNK(st->st_mode))) return std::nullopt;
  const std::optional<std::string> bytes = writer.read_entry(path);
  if (!bytes) return std::nullopt;
  TreeEntry entry{GIT_FILEMODE_LINK, {}};
  if (S_ISLNK(st->st_mode)) {
    check(git_odb_hash(&entry.id, bytes->data(), bytes->size(), GIT_OBJECT_BLOB));
    return entry;
  }
  entry.mode = (st->st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  git_filter_list* raw = nullptr;
  check(git_filter_list_load(&raw, &repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                             GIT_FILTER_DEFAULT));
  const Owned<git_filter_list, git_filter_list_free> filters(raw);
  if (!filters) {
    check(git_odb_hash(&entry.id, bytes->data(), bytes->size(), GIT_OBJECT_BLOB));
    return entry;
  }
  Buf clean;
  check(git_filter_list_apply_to_buffer(clean.out(), filters.get(), bytes->data(), bytes->size()));
  check(git_odb_hash(&entry.id, clean->ptr, clean->size, GIT_OBJECT_BLOB));
  return entry;
}

bool same_entry(const git_index_entry* index, const std::optional<TreeEntry>& tree) {
  if (index == nullptr || !tree) return index == nullptr && !tree;
  return index->mode == static_cast<std::uint32_t>(tree->mode) &&
         git_oid_equal(&index->id, &tree->id);
}

// The bytes the update writes for `entry` at `path`: a link's target as
// stored, a file in its working-tree form (attributes, line endings and
// smudge drivers applied).
std::string working_tree_bytes(git_repository& repo, const std::string& path,
                               const TreeEntry& entry) {
  git_blob* raw = nullptr;
  check(git_blob_lookup(&raw, &repo, &entry.id));
  const Blob blob(raw);
  if (entry.mode == GIT_FILEMODE_LINK) {
    const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    return std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  }
  Buf content;
  git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
  check(git_blob_filter(content.out(), blob.get(), path.c_str(), &options));
  return std::string(content->ptr, content->size);
}

// Whether what stands at `path` is byte for byte what the update writes
// there, with the same kind and executable bit. A clean filter is no
// judge here: `ident`, or line endings under `text=auto`, clean a file the
// person wrote into the blob's id, and the update would replace their bytes.
bool stands_exactly_as_written(git_repository& repo, const WorkTreeWriter& writer,
                               const std::string& path, const TreeEntry& entry) {
  if (entry.mode == GIT_FILEMODE_COMMIT || entry.mode == GIT_FILEMODE_TREE) return false;
  const std::optional<struct stat> st = writer.lstat(path);
  if (!st) return false;
  if (entry.mode == GIT_FILEMODE_LINK) {
    if (!S_ISLNK(st->st_mode)) return false;
  } else {
    if (!S_ISREG(st->st_mode)) return false;
    const bool executable = (st->st_mode & S_IXUSR) != 0;
    if (executable != (entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE)) return false;
  }
  const std::optional<std::string> bytes = writer.read_entry(path);
  return bytes && *bytes == working_tree_bytes(repo, path, entry);
}

// Whether the path already stands as the update leaves it: the index holds
// what the checkout had or what the update brings, and the working tree
// exactly what the update writes. That is the state an update that was cut
// short (killed while writing) leaves its written files in, and they are not
// in the way.
bool already_updated(git_repository& repo, const WorkTreeWriter& writer,
                     const git_index_entry* staged, const ChangedPath& change) {
  if (!same_entry(staged, change.from) && !same_entry(staged, change.to)) return false;
  if (!change.to) return !writer.lstat(change.path);
  return stands_exactly_as_written(repo, writer, change.path, *change.to);
}

// Paths with local changes the update would overwrite: staged, unstaged, or
// an untracked file, and a file whose index entry is flagged to be trusted
// but whose content on disk is not the entry's (git itself refuses to
// overwrite those). Paths already as the update leaves them do not count.
// The status is asked about literal names, never patterns, so a file called
// `*.c` stands for itself alone.
std::vector<std::string> local_changes(git_repository& repo, git_index& index,
                                       const WorkTreeWriter& writer,
                                       const std::vector<ChangedPath>& changes) {
  std::vector<char*> pointers;
  pointers.reserve(changes.size());
  for (const ChangedPath& c : changes)
    pointers.push_back(const_cast<char*>(c.path.c_str()));
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  options.pathspec = {pointers.data(), pointers.size()};
  git_status_list* raw = nullptr;
  check(git_status_list_new(&raw, &repo, &options));
  StatusList list(raw);
  std::set<std::string> reported;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry->status == GIT_STATUS_CURRENT) continue;
    const git_diff_delta* delta =
        entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
    if (delta == nullptr) continue;
    const char* path =
        delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    if (path != nullptr) reported.insert(path);
  }

  std::set<std::string> found;
  for (const ChangedPath& c : changes) {
    const git_index_entry* staged = git_index_get_bypath(&index, c.path.c_str(), 0);
    const bool listed = reported.count(c.path) != 0;
    const bool trusted = staged != nullptr && trusts_the_entry(*staged);
    if (!listed && !trusted) continue;
    if (trusted) {
      // The status may take the flag's word for it: the file itself
      // decides. A skip-worktree file that is not there is how a sparse
      // checkout looks, not a deletion.
      const bool agrees = (skips_the_worktree(staged) && !writer.lstat(c.path)) ||
                          same_entry(staged, entry_on_disk(repo, writer, c.path));
      if (agrees && same_entry(staged, c.from)) continue;
    }
    if (already_updated(repo, writer, staged, c)) continue;
    found.insert(text::decode_lossy(c.path));
  }
  return {found.begin(), found.end()};
}

// Names the paths of a refusal, as many as a line can bear: a checkout left
// with thousands of them must not print them all.
std::string shown_paths(const std::vector<std::string>& paths) {
  constexpr std::size_t most = 20;
  if (paths.size() <= most) return text::join(paths, ", ");
  const std::vector<std::string> first(paths.begin(), paths.begin() + most);
  return fmt::format("{} and {} more", text::join(first, ", "), paths.size() - most);
}

// The first thing under the directory `dir` that the update's removals
// (`removed`) leave behind: an untracked or ignored file, a link, a checked
// out nested repository, or a directory that does not end up empty (an
// emptied directory goes with its last file). Such a thing keeps the
// directory from being replaced by a file, and would be lost with it.
std::optional<std::string> left_behind_under(const WorkTreeWriter& writer, const std::string& dir,
                                             const std::set<std::string_view>& removed) {
  std::optional<std::vector<std::string>> names = writer.directory_entries(dir);
  if (!names) return dir;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    const std::optional<struct stat> st = writer.lstat(path);
    if (!st) return path;
    if (!S_ISDIR(st->st_mode)) {
      if (removed.count(path) == 0) return path;
      continue;
    }
    // A nested repository the update removes is an empty directory; one
    // with files in it is somebody's checkout.
    const std::optional<std::vector<std::string>> inside = writer.directory_entries(path);
    if (!inside || inside->empty()) {
      if (removed.count(path) == 0) return path;
      continue;
    }
    if (removed.count(path) != 0) return path;
    if (std::optional<std::string> left = left_behind_under(writer, path, removed)) return left;
  }
  return std::nullopt;
}

// The first thing the update would write over that is not the checkout's
// own: anything but a directory at a new path (unless it already holds what
// the update brings), or anything but a directory at one of its leading
// directories unless `from` tracks a file there (which the update deletes
// first). A directory where the update writes a file or link is in the way
// as soon as it holds anything the update does not remove. Links are looked
// at, never followed.
std::optional<std::string> untracked_in_the_way(git_repository& repo, git_index& index,
                                                const WorkTreeWriter& writer,
                                                const std::vector<ChangedPath>& changes,
                                                const std::set<std::string_view>& removed) {
  std::set<std::string_view> tracked_files;
  for (const ChangedPath& c : changes)
    if (c.from) tracked_files.insert(c.path);
  for (const ChangedPath& c : changes) {
    if (!c.to) continue;
    if (c.to->mode != GIT_FILEMODE_COMMIT)
      if (std::optional<struct stat> st = writer.lstat(c.path); st && S_ISDIR(st->st_mode))
        if (std::optional<std::string> left = left_behind_under(writer, c.path, removed))
          return left;
    if (c.from) continue;
    std::string_view prefix = c.path;
    while (true) {
      if (std::optional<struct stat> st = writer.lstat(prefix))
        if (!S_ISDIR(st->st_mode) && tracked_files.count(prefix) == 0 &&
            !(prefix == c.path &&
              already_updated(repo, writer, git_index_get_bypath(&index, c.path.c_str(), 0), c)))
          return std::string(prefix);
      const std::size_t slash = prefix.rfind('/');
      if (slash == std::string_view::npos) break;
      prefix = prefix.substr(0, slash);
    }
  }
  return std::nullopt;
}

// Whether the update leaves `path` alone on disk, as git does in a sparse
// checkout: a skip-worktree file that is not there changes in the index
// only, and so does a path the index does not hold yet that falls outside
// the sparse set (`sparse`, when the checkout is sparse).
bool sparse_and_absent(git_index& index, const std::optional<SparseSet>& sparse,
                       const WorkTreeWriter& writer, const std::string& path) {
  const git_index_entry* staged = git_index_get_bypath(&index, path.c_str(), 0);
  const bool outside = staged != nullptr ? skips_the_worktree(staged)
                                         : sparse.has_value() && !sparse->includes(path);
  return outside && !writer.lstat(path);
}

// The paths the update removes from the index.
std::set<std::string_view> removed_paths(const std::vector<ChangedPath>& changes) {
  std::set<std::string_view> removed;
  for (const ChangedPath& c : changes)
    if (c.from && !c.to) removed.insert(c.path);
  return removed;
}

// The first index entry the update would leave inconsistent: one staged
// below a path the update makes a file or link, or a staged file at a
// leading directory of a path it adds, that the update does not remove. The
// index would then hold both `d` and `d/new`, and no tree could be written
// from it.
std::optional<std::string> staged_in_the_way(git_index& index,
                                             const std::vector<ChangedPath>& changes,
                                             const std::set<std::string_view>& removed) {
  for (const ChangedPath& c : changes) {
    if (!c.to || c.to->mode == GIT_FILEMODE_TREE) continue;
    const std::string below = c.path + "/";
    std::size_t at = 0;
    if (git_index_find_prefix(&at, &index, below.c_str()) == 0) {
      for (const git_index_entry* e; (e = git_index_get_byindex(&index, at)) != nullptr; ++at) {
        const std::string_view path = e->path;
        if (!path.starts_with(below)) break;
        if (removed.count(path) == 0) return std::string(path);
      }
    } else {
      git_error_clear();
    }
    std::string_view prefix = c.path;
    for (std::size_t slash; (slash = prefix.rfind('/')) != std::string_view::npos;) {
      prefix = prefix.substr(0, slash);
      const std::string leading(prefix);
      if (git_index_get_bypath(&index, leading.c_str(), 0) != nullptr && removed.count(prefix) == 0)
        return leading;
    }
  }
  return std::nullopt;
}

// The first leading directory of a path the update removes or writes on disk
// that is something else (a link, a file) the update does not remove first.
// The writer refuses to go through it; found here, before anything is
// written, the refusal leaves the checkout as it was.
std::optional<std::string> leading_non_directory(git_index& index,
                                                 const std::optional<SparseSet>& sparse,
                                                 const WorkTreeWriter& writer,
                                                 const std::vector<ChangedPath>& changes,
                                                 const std::set<std::string_view>& removed) {
  std::set<std::string_view> seen;
  for (const ChangedPath& c : changes) {
    if (sparse_and_absent(index, sparse, writer, c.path)) continue;
    std::string_view prefix = c.path;
    for (std::size_t slash; (slash = prefix.rfind('/')) != std::string_view::npos;) {
      prefix = prefix.substr(0, slash);
      if (!seen.insert(prefix).second) break;
      if (removed.count(prefix) != 0) continue;
      if (const std::optional<struct stat> st = writer.lstat(prefix); st && !S_ISDIR(st->st_mode))
        return std::string(prefix);
    }
  }
  return std::nullopt;
}

void write_entry(git_repository& repo, WorkTreeWriter& writer, const ChangedPath& change) {
  const TreeEntry& entry = *change.to;
  if (entry.mode == GIT_FILEMODE_COMMIT) {
    writer.make_directory(change.path);
    return;
  }
  const std::string bytes = working_tree_bytes(repo, change.path, entry);
  if (entry.mode == GIT_FILEMODE_LINK) {
    writer.write_symlink(change.path, bytes);
    return;
  }
  writer.write_file(change.path, bytes, entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

// The index entry of a path just written, with the file's stat data so the
// person's next `git status` need not read it again; one left absent
// (`on_disk` false) is marked skip-worktree, as git marks the paths a sparse
// checkout leaves out.
void stage_entry(git_index& index, const WorkTreeWriter& writer, const ChangedPath& change,
                 bool on_disk) {
  git_index_entry entry{};
  // The person's flags stay with the path: they said how git is to treat
  // the file, not what it holds.
  if (const git_index_entry* before = git_index_get_bypath(&index, change.path.c_str(), 0)) {
    entry.flags = before->flags & assume_unchanged;
    entry.flags_extended = before->flags_extended & skip_worktree;
  }
  if (!on_disk) entry.flags_extended |= skip_worktree;
  entry.mode = change.to->mode;
  entry.id = change.to->id;
  entry.path = change.path.c_str();
  if (change.to->mode != GIT_FILEMODE_COMMIT && on_disk)
    if (std::optional<struct stat> st = writer.lstat(change.path)) {
      entry.ctime.seconds = static_cast<int32_t>(st->st_ctim.tv_sec);
      entry.ctime.nanoseconds = static_cast<uint32_t>(st->st_ctim.tv_nsec);
      entry.mtime.seconds = static_cast<int32_t>(st->st_mtim.tv_sec);
      entry.mtime.nanoseconds = static_cast<uint32_t>(st->st_mtim.tv_nsec);
      entry.dev = static_cast<uint32_t>(st->st_dev);
      entry.ino = static_cast<uint32_t>(st->st_ino);
      entry.uid = st->st_uid;
      entry.gid = st->st_gid;
      entry.file_size = static_cast<uint32_t>(st->st_size);
    }
  check(git_index_add(&index, &entry));
}

std::optional<AdvanceRefusal> update_checkout(const fs::path& checkout, const std::string& branch,
                                              const std::optional<git_oid>& from, const git_oid& to,
                                              const std::string& message) {
  Repository repo = open_repository(checkout);
  const std::string shown = checkout.string();
  const std::string full_name = "refs/heads/" + branch;
  // A symbolic branch cannot take the final compare-and-swap: refused before
  // a file is written, instead of failing after.
  if (const std::optional<std::string> points_to = symbolic_target(*repo, full_name))
    return symbolic_target_refusal(*repo, shown, branch, *points_to);
  // Advancing one of two worktrees that hold the branch would leave the
  // other behind it, with the update staged backwards in its index.
  if (const std::vector<fs::path> holders = checkouts_holding(*repo, branch); holders.size() > 1) {
    std::vector<std::string> shown_holders;
    for (const fs::path& holder : holders)
      shown_holders.push_back(holder.string());
    return AdvanceRefusal{fmt::format("`{}` is checked out in more than one worktree: {}", branch,
                                      text::join(shown_holders, ", ")),
                          "leave it checked out in one of them only, then retry"};
  }
  // An unfinished rebase or bisect detaches HEAD: it is named for what it is
  // rather than as a checkout that moved away.
  if (std::optional<std::string> operation = check_no_operation_in_progress(*repo))
    return AdvanceRefusal{fmt::format("{} has {} in progress", shown, *operation),
                          "finish or abort it first"};
  // HEAD reaching the branch stands where the branch does; the branch is
  // resolved, not HEAD, whose links libgit2 may not follow (a link held by
  // a linked worktree alone).
  const std::optional<git_oid> branch_id = resolve_revision(*repo, full_name);
  const bool where_expected =
      from ? branch_id && git_oid_equal(&*branch_id, &*from) : !branch_id.has_value();
  if (!head_reaches(*repo, full_name) || !where_expected)
    return AdvanceRefusal{fmt::format("{} is no longer on {} at {}", shown, branch,
                                      from ? short_id(*from) : std::string("(empty)")),
                          "look at it, then retry"};

  const std::vector<ChangedPath> changes = changed_paths_between(*repo, from, to);
  if (!changes.empty()) {
    const std::optional<fs::path> top = work_dir(*repo);
    if (!top) throw Error("a bare repository has no checkout to advance");
    git_index* raw_index = nullptr;
    check(git_repository_index(&raw_index, repo.get()));
    Index index(raw_index);
    check(git_index_read(index.get(), 1));
    WorkTreeWriter writer(*top);
    const std::optional<SparseSet> sparse = SparseSet::of(*repo);
    if (std::vector<std::string> changed = local_changes(*repo, *index, writer, changes);
        !changed.empty())
      return AdvanceRefusal{fmt::format("{} has uncommitted changes the update would overwrite: {}",
                                        shown, shown_paths(changed)),
                            local_changes_hint(checkout)};
    const std::set<std::string_view> removed = removed_paths(changes);
    if (std::optional<std::string> in_the_way =
            untracked_in_the_way(*repo, *index, writer, changes, removed))
      return AdvanceRefusal{
          fmt::format("{} would be overwritten by the update", (*top / *in_the_way).string()),
          "move it aside, then retry"};

    if (std::optional<std::string> staged = staged_in_the_way(*index, changes, removed))
      return AdvanceRefusal{
          fmt::format("{} is staged where the update writes a file", (*top / *staged).string()),
          fmt::format("unstage it with `git -C {} rm --cached -- {}`, then retry",
                      text::shell_quote(shown), text::shell_quote(*staged))};
    if (std::optional<std::string> leading =
            leading_non_directory(*index, sparse, writer, changes, removed))
      return AdvanceRefusal{fmt::format("{} is a link or a file where the update needs a directory",
                                        (*top / *leading).string()),
                            "move it aside, then retry"};

    // A path a sparse checkout leaves out is updated in the index alone, as
    // git does. Which paths those are is decided before the first write
    // changes what stands on disk.
    std::vector<bool> on_disk;
    on_disk.reserve(changes.size());
    for (const ChangedPath& c : changes)
      on_disk.push_back(!sparse_and_absent(*index, sparse, writer, c.path));
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (changes[i].from && !changes[i].to && on_disk[i]) writer.remove_file(changes[i].path);
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (changes[i].to && on_disk[i]) write_entry(*repo, writer, changes[i]);

    // Removals first, so a file that takes the place of a directory (or the
    // reverse) never collides with the entries it replaces.
    for (const ChangedPath& c : changes)
      if (c.from && !c.to) check(git_index_remove(index.get(), c.path.c_str(), 0));
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (changes[i].to) stage_entry(*index, writer, changes[i], on_disk[i]);
    check(git_index_write(index.get()));
  }
  update_ref(*repo, full_name, to, from, message);
  return std::nullopt;
}

// The branch of its own that `full_name`'s chain of symbolic refs ends on,
// in git's five hops; nullopt for a cycle, a dangling link, or a chain that
// leaves `refs/heads/` (HEAD, a tag), none of which a person could name as
// the branch to land on.
std::optional<std::string> branch_at_end_of_chain(git_repository& repo, std::string full_name) {
  for (int hop = 0; hop < 5; ++hop) {
    if (!full_name.starts_with("refs/heads/")) return std::nullopt;
    std::optional<std::string> next = symbolic_target(repo, full_name);
    if (!next) {
      const std::string branch = short_ref_name(full_name);
      if (!is_valid_branch_name(branch) || !reference_exists(repo, full_name)) return std::nullopt;
      return branch;
    }
    full_name = std::move(*next);
  }
  return std::nullopt;
}

} // namespace

std::string local_changes_hint(const fs::path& checkout) {
  return fmt::format("commit them, or stash them with `git -C {} stash --include-untracked`, then "
                     "retry",
                     text::shell_quote(files::path_text(checkout)));
}

AdvanceRefusal symbolic_target_refusal(git_repository& repo, const fs::path& path,
                                       const std::string& branch, const std::string& points_to) {
  const std::string reason =
      fmt::format("`{}` in {} is a symbolic ref to `{}`, not a branch ovrin can move", branch,
                  path.string(), short_ref_name(points_to));
  const std::string shown_path = text::shell_quote(path.string());
  if (const std::optional<std::string> real = branch_at_end_of_chain(repo, points_to))
    return AdvanceRefusal{
        reason, fmt::format("to land on `{}` itself: `git -C {} config ovrin.defaultBranch {}`",
                            *real, shown_path, text::shell_quote(*real))};
  return AdvanceRefusal{
      reason,
      fmt::format("its links lead to no branch of its own — point it at one with `git -C {} "
                  "symbolic-ref {} refs/heads/<branch>`, or replace it with a branch, "
                  "then retry",
                  shown_path, text::shell_quote("refs/heads/" + branch))};
}

std::optional<AdvanceRefusal> advance_checkout(fs::path checkout, std::string branch,
                                               std::string from, std::string to,
                                               std::string message) {
  std::optional<git_oid> from_id;
  if (!from.empty()) from_id = parse_object_id(from);
  const git_oid to_id = parse_object_id(to);
  return run_git_operation(
      [&] { return update_checkout(checkout, branch, from_id, to_id, message); });
}

} // namespace ovrin::git
