/*
 * Walks a revision's tree depth first and hands the content of each accepted file to a visitor.
 * Opening the repository and resolving the revision come first, and a failure there ends the call
 * with false; after that, an entry that cannot be looked up is skipped and the result is still
 * true. The walk's whole state is a stack of open trees, each with its own position and path
 * prefix.
 */
#include "git/committed_blobs.hpp"

#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/repository.hpp"

#include <utility>
#include <vector>

namespace ovrin::git {

namespace {

// One tree still being walked: the next entry to look at, and the path its
// entries sit under ("" or ending in '/').
struct Level {
  Tree tree;
  std::size_t next = 0;
  std::string prefix;
};

std::optional<Tree> root_tree(git_repository& repo, const std::string& revision) {
  // c_str() ends at the first NUL, so without this test "main\0x" would resolve as "main".
  if (revision.find('\0') != std::string::npos) return std::nullopt;
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, &repo, revision.c_str()) != 0) return std::nullopt;
  Object object(raw);
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, object.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
  return Tree(reinterpret_cast<git_tree*>(peeled));
}

std::string entry_path(const std::string& prefix, const git_tree_entry* entry) {
  std::string path = prefix + git_tree_entry_name(entry);
  if (!text::is_valid_utf8(path)) path = text::decode_lossy(path);
  return path;
}

} // namespace

bool for_each_committed_blob(
    std::filesystem::path path, std::string revision,
    const std::function<bool(std::string_view path)>& wanted,
    const std::function<void(std::string_view path, std::string_view content)>& visit) {
  ensure_libgit2();
  Repository repo;
  std::optional<Tree> root;
  try {
    run_git_operation([&] {
      repo = open_repository(path);
      root = root_tree(*repo, revision);
    });
  } catch (const Error&) {
    return false;
  }
  if (!root) {
    // root_tree reports a failed lookup by an empty result, so libgit2's error state is still set
    // here.
    git_error_clear();
    return false;
  }
  // Our own stack rather than git_tree_walk: a visitor may throw, and an
  // exception must never unwind through libgit2's C frames.
  std::vector<Level> stack;
  stack.push_back({std::move(*root), 0, ""});
  while (!stack.empty()) {
    Level& level = stack.back();
    // An empty tree has a count of 0 and is popped at once.
    if (level.next == git_tree_entrycount(level.tree.get())) {
      stack.pop_back();
      continue;
    }
    // The index advances before any `continue`, so a skipped entry is never met again. The entry
    // belongs to the level's tree and must not be freed.
    const git_tree_entry* entry = git_tree_entry_byindex(level.tree.get(), level.next++);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_TREE) {
      git_tree* raw = nullptr;
      if (git_tree_lookup(&raw, repo.get(), git_tree_entry_id(entry)) != 0) {
        git_error_clear();
        continue;
      }
      // Built before the push, which may reallocate the stack and leave `level` dangling. With
      // prefix "src/" and entry "git" the new level gets "src/git/".
      std::string prefix = entry_path(level.prefix, entry) + "/";
      stack.push_back({Tree(raw), 0, std::move(prefix)});
      continue;
    }
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) continue;
    const std::string file = entry_path(level.prefix, entry);
    // Asked before the lookup, so a rejected file's content is never loaded.
    if (!wanted(file)) continue;
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo.get(), git_tree_entry_id(entry)) != 0) {
      git_error_clear();
      continue;
    }
    Blob blob(raw);
    const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    // The view points into `blob`, which is freed at the end of this iteration: a visitor that
    // keeps the content must copy it.
    visit(file, std::string_view(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
  }
  return true;
}

} // namespace ovrin::git
