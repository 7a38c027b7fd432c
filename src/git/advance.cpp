#include "git/advance.hpp"

#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace ovrin::git {

namespace {

using StatusList = Owned<git_status_list, git_status_list_free>;
using Index = Owned<git_index, git_index_free>;
using Blob = Owned<git_blob, git_blob_free>;

std::string short_id(const git_oid& id) {
  return oid_hex(id).substr(0, 8);
}

// Local changes on exactly these paths: staged, unstaged, or an untracked
// file. The paths are literal names, never patterns, so a file called `*.c`
// stands for itself alone.
std::vector<std::string> local_changes(git_repository& repo,
                                       const std::vector<std::string>& paths) {
  std::vector<char*> pointers;
  pointers.reserve(paths.size());
  for (const std::string& p : paths)
    pointers.push_back(const_cast<char*>(p.c_str()));
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  options.pathspec = {pointers.data(), pointers.size()};
  git_status_list* raw = nullptr;
  check(git_status_list_new(&raw, &repo, &options));
  StatusList list(raw);
  std::set<std::string> found;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry->status == GIT_STATUS_CURRENT) continue;
    const git_diff_delta* delta =
        entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
    if (delta == nullptr) continue;
    const char* path =
        delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    if (path != nullptr) found.insert(text::decode_lossy(path));
  }
  return {found.begin(), found.end()};
}

// The first thing the update would write over that is not the checkout's
// own: anything but a directory at a new path, or anything but a directory at
// one of its leading directories unless `from` tracks a file there (which the
// update deletes first). Links are looked at, never followed.
std::optional<std::string> untracked_in_the_way(const WorkTreeWriter& writer,
                                                const std::vector<ChangedPath>& changes) {
  std::set<std::string_view> tracked_files;
  for (const ChangedPath& c : changes)
    if (c.from) tracked_files.insert(c.path);
  for (const ChangedPath& c : changes) {
    if (!c.to || c.from) continue;
    std::string_view prefix = c.path;
    while (true) {
      if (std::optional<struct stat> st = writer.lstat(prefix))
        if (!S_ISDIR(st->st_mode) && tracked_files.count(prefix) == 0) return std::string(prefix);
      const std::size_t slash = prefix.rfind('/');
      if (slash == std::string_view::npos) break;
      prefix = prefix.substr(0, slash);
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
  git_blob* raw = nullptr;
  check(git_blob_lookup(&raw, &repo, &entry.id));
  Blob blob(raw);
  if (entry.mode == GIT_FILEMODE_LINK) {
    const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    writer.write_symlink(
        change.path, std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
    return;
  }
  // The working-tree form: attributes, line endings and smudge drivers.
  Buf content;
  git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
  check(git_blob_filter(content.out(), blob.get(), change.path.c_str(), &options));
  writer.write_file(change.path, std::string_view(content->ptr, content->size),
                    entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

// The index entry of a path just written, with the file's stat data so the
// person's next `git status` need not read it again.
void stage_entry(git_index& index, const WorkTreeWriter& writer, const ChangedPath& change) {
  git_index_entry entry{};
  entry.mode = change.to->mode;
  entry.id = change.to->id;
  entry.path = change.path.c_str();
  if (change.to->mode != GIT_FILEMODE_COMMIT)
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
  const std::optional<std::string> head = head_branch_name(*repo);
  const std::optional<git_oid> head_id = resolve_revision(*repo, "HEAD");
  const bool where_expected =
      from ? head_id && git_oid_equal(&*head_id, &*from) : !head_id.has_value();
  if (head != branch || !where_expected)
    return AdvanceRefusal{fmt::format("{} is no longer on {} at {}", shown, branch,
                                      from ? short_id(*from) : std::string("(empty)")),
                          "look at it, then retry"};
  if (std::optional<std::string> operation = check_no_operation_in_progress(*repo))
    return AdvanceRefusal{fmt::format("{} has {} in progress", shown, *operation),
                          "finish or abort it first"};

  const std::vector<ChangedPath> changes = changed_paths_between(*repo, from, to);
  if (!changes.empty()) {
    const std::optional<fs::path> top = work_dir(*repo);
    if (!top) throw Error("a bare repository has no checkout to advance");
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const ChangedPath& c : changes)
      paths.push_back(c.path);
    if (std::vector<std::string> changed = local_changes(*repo, paths); !changed.empty())
      return AdvanceRefusal{fmt::format("{} has uncommitted changes the update would overwrite: {}",
                                        shown, text::join(changed, ", ")),
                            "commit or stash them, then retry"};
    WorkTreeWriter writer(*top);
    if (std::optional<std::string> in_the_way = untracked_in_the_way(writer, changes))
      return AdvanceRefusal{
          fmt::format("{} would be overwritten by the update", (*top / *in_the_way).string()),
          "move it aside, then retry"};

    for (const ChangedPath& c : changes)
      if (c.from && !c.to) writer.remove_file(c.path);
    for (const ChangedPath& c : changes)
      if (c.to) write_entry(*repo, writer, c);

    git_index* raw_index = nullptr;
    check(git_repository_index(&raw_index, repo.get()));
    Index index(raw_index);
    check(git_index_read(index.get(), 1));
    // Removals first, so a file that takes the place of a directory (or the
    // reverse) never collides with the entries it replaces.
    for (const ChangedPath& c : changes)
      if (c.from && !c.to) check(git_index_remove(index.get(), c.path.c_str(), 0));
    for (const ChangedPath& c : changes)
      if (c.to) stage_entry(*index, writer, c);
    check(git_index_write(index.get()));
  }
  update_ref(*repo, "refs/heads/" + branch, to, from, message);
  return std::nullopt;
}

} // namespace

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
