#include "git/commit.hpp"

#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>
#include <set>
#include <string_view>

namespace ovrin::git {

namespace {

using Index = Owned<git_index, git_index_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Signature = Owned<git_signature, git_signature_free>;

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

std::optional<std::string> sweep_and_commit(git_repository& repo, const std::string& message,
                                            const CheckoutIdentity* identity) {
  if (message.find('\0') != std::string::npos)
    throw Error("a commit message cannot hold a NUL byte");
  const std::optional<fs::path> top = work_dir(repo);
  if (!top) throw Error("a bare repository has no work tree to commit");
  const std::optional<git_oid> parent = head_commit(repo);
  Index index = repository_index(repo);
  clear_hiding_flags(*index);

  // One look at the working tree against the index, as `git add -A` takes
  // it; the index then gets exactly those paths.
  git_status_options options = sweep_status_options();
  options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  git_status_list* raw_list = nullptr;
  check(git_status_list_new(&raw_list, &repo, &options));
  StatusList list(raw_list);
  std::vector<std::string> removed, added, nested;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = entry->index_to_workdir;
    if (delta == nullptr) continue;
    const char* raw_path =
        delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    if (raw_path == nullptr) continue;
    const std::string_view p = raw_path;
    if (is_directory_entry(p))
      nested.emplace_back(without_slash(p));
    else if ((entry->status & GIT_STATUS_WT_DELETED) != 0)
      removed.emplace_back(p);
    else if ((entry->status &
              (GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE |
               GIT_STATUS_WT_UNREADABLE | GIT_STATUS_CONFLICTED)) != 0)
      added.emplace_back(p);
  }

  // Removals first, so a file that takes the place of a directory (or the
  // reverse) never meets the entries it replaces.
  for (const std::string& p : removed)
    check(git_index_remove_bypath(index.get(), p.c_str()));
  for (const std::string& p : added) {
    // The file through the clean filters into a blob; a conflicted path is
    // resolved to what the working tree holds.
    if (const int rc = git_index_add_bypath(index.get(), p.c_str()); rc < 0) {
      const git_error* last = git_error_last();
      Error cause = last_git_error(rc);
      if (last != nullptr && last->klass == GIT_ERROR_OS)
        throw Error(
            fmt::format("Failed to perform IO for object creation for '{}'", text::decode_lossy(p)),
            std::move(cause));
      throw cause;
    }
  }
  add_nested_repositories(*index, *top, nested);

  git_oid tree_id;
  check(git_index_write_tree(&tree_id, index.get()));
  Commit parent_commit;
  if (parent) {
    git_commit* raw = nullptr;
    check(git_commit_lookup(&raw, &repo, &*parent));
    parent_commit.reset(raw);
    // Nothing to commit: the index file on disk stays as it was.
    if (git_oid_equal(git_commit_tree_id(parent_commit.get()), &tree_id)) return std::nullopt;
  }

  Signature signature = sweep_signature(repo, identity);
  git_tree* raw_tree = nullptr;
  check(git_tree_lookup(&raw_tree, &repo, &tree_id));
  Tree tree(raw_tree);
  const git_commit* parents[1] = {parent_commit.get()};
  git_oid commit_id;
  // Through HEAD to its branch: libgit2 refuses when the branch no longer
  // stands at the parent read above, and writes the "commit: …" reflog entry.
  check(git_commit_create(&commit_id, &repo, "HEAD", signature.get(), signature.get(), nullptr,
                          message.c_str(), tree.get(), parent ? 1 : 0, parents));
  check(git_index_write(index.get()));
  return oid_hex(commit_id);
}

} // namespace

std::vector<std::string> changed_paths(git_repository& repo, std::vector<std::string> patterns) {
  return run_git_operation([&] {
    clear_hiding_flags(*repository_index(repo));
    const std::optional<fs::path> top = work_dir(repo);
    std::vector<char*> pointers;
    pointers.reserve(patterns.size());
    for (std::string& p : patterns)
      pointers.push_back(p.data());
    git_status_options options = sweep_status_options();
    options.pathspec = {pointers.data(), pointers.size()};
    git_status_list* raw = nullptr;
    check(git_status_list_new(&raw, &repo, &options));
    StatusList list(raw);

    std::vector<std::string> paths;
    std::set<std::string> seen;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_status_entry* entry = git_status_byindex(list.get(), i);
      if (entry->status == GIT_STATUS_CURRENT) continue;
      const git_diff_delta* delta =
          entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
      if (delta == nullptr) continue;
      const char* raw_path =
          delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
      if (raw_path == nullptr) continue;
      std::string_view p = raw_path;
      if (is_directory_entry(p)) {
        // Listed only when the sweep would record it.
        p = without_slash(p);
        if (!top || !nested_head(*top / std::string(p))) continue;
      }
      std::string shown = text::decode_lossy(p);
      if (seen.insert(shown).second) paths.push_back(std::move(shown));
    }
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

std::optional<std::string> sweep_checkout(git_repository& repo, const std::string& message,
                                          const CheckoutIdentity& identity) {
  return run_git_operation([&] { return sweep_and_commit(repo, message, &identity); });
}

} // namespace ovrin::git
