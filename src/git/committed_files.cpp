/*
 * Collects the files under one directory of a revision in two phases. A tree walk first records
 * the path and object id of each matching blob, then the sorted matches are read one after another
 * into decoded text. Errors raised through check() while resolving or walking give an empty list,
 * while a blob that fails to load costs only its own entry.
 */
#include "git/committed_files.hpp"

#include "base/text.hpp"
#include "git/libgit.hpp"
#include "git/repository.hpp"

#include <algorithm>
#include <exception>

namespace ovrin::git {

namespace {

using TreeEntryHandle = Owned<git_tree_entry, git_tree_entry_free>;

// A match from the walk. The path keeps the bytes stored in the tree, and the id is a copy because
// the walk's entries belong to libgit2.
struct Found {
  std::string path;
  git_oid id;
};

// The payload passed through git_tree_walk to collect_blob. Both views borrow their strings, which
// must outlive the walk.
struct BlobCollector {
  std::string_view prefix; // the directory and a '/', or empty
  std::string_view suffix;
  std::vector<Found> found;
  // An exception must not unwind through libgit2's C frames: it is parked
  // here, the walk is stopped, and it is rethrown once libgit2 returned.
  std::exception_ptr failure;
};

// libgit2 passes `root` as the entry's parent path relative to the walked tree, either empty or
// ending in '/'. Returning 0 goes on, into subtrees too; a negative value stops the walk.
int collect_blob(const char* root, const git_tree_entry* entry, void* payload) {
  auto& collector = *static_cast<BlobCollector*>(payload);
  if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
  try {
    std::string path = std::string(collector.prefix) + root + git_tree_entry_name(entry);
    // The length test must come first, or the unsigned subtraction would wrap. For "a.md" and
    // ".md" the comparison starts at 4 - 3 = 1; an empty suffix matches every path.
    if (path.size() < collector.suffix.size() ||
        path.compare(path.size() - collector.suffix.size(), collector.suffix.size(),
                     collector.suffix) != 0)
      return 0;
    collector.found.push_back({std::move(path), *git_tree_entry_id(entry)});
    return 0;
  } catch (...) {
    collector.failure = std::current_exception();
    return -1;
  }
}

// The tree at `directory` of the revision's tree; empty when there is none.
Tree directory_tree(git_repository& repo, const std::string& revision,
                    const std::string& directory) {
  git_object* raw = nullptr;
  check(git_revparse_single(&raw, &repo, revision.c_str()));
  Object object(raw);
  // A tag leads to its target and a commit to its tree; a blob leads nowhere.
  git_object* peeled = nullptr;
  check(git_object_peel(&peeled, object.get(), GIT_OBJECT_TREE));
  Tree root(reinterpret_cast<git_tree*>(peeled));
  if (directory.empty()) return root;
  git_tree_entry* entry_raw = nullptr;
  check(git_tree_entry_bypath(&entry_raw, root.get(), directory.c_str()));
  // Unlike entries seen during a walk, one from git_tree_entry_bypath is owned by the caller and
  // has to be freed.
  TreeEntryHandle entry(entry_raw);
  // The path may name a file, which has no tree to walk; the caller turns the null into an empty
  // list.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) return nullptr;
  git_tree* sub = nullptr;
  check(git_tree_lookup(&sub, &repo, git_tree_entry_id(entry.get())));
  return Tree(sub);
}

} // namespace

std::vector<CommittedFile> read_committed_files(fs::path path, std::string revision,
                                                std::string directory, std::string suffix) {
  return run_git_operation_or(std::vector<CommittedFile>(), [&] {
    std::vector<CommittedFile> files;
    // "tasks//" becomes "tasks", and "/" becomes empty, which selects the whole tree.
    while (!directory.empty() && directory.back() == '/')
      directory.pop_back();
    if (revision.find('\0') != std::string::npos || directory.find('\0') != std::string::npos)
      return files;
    Repository repo = open_repository(path);
    const Tree tree = directory_tree(*repo, revision, directory);
    if (!tree) return files;
    const std::string prefix = directory.empty() ? "" : directory + "/";
    BlobCollector collector{prefix, suffix, {}, nullptr};
    const int rc = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, collect_blob, &collector);
    // Comes before check(rc): a parked exception also makes the walk return an error, and check
    // would report that instead of the real cause.
    if (collector.failure) std::rethrow_exception(collector.failure);
    check(rc);
    std::sort(collector.found.begin(), collector.found.end(),
              [](const Found& a, const Found& b) { return a.path < b.path; });
    files.reserve(collector.found.size());
    for (const Found& found : collector.found) {
      git_blob* raw = nullptr;
      if (git_blob_lookup(&raw, repo.get(), &found.id) != 0) {
        git_error_clear();
        continue;
      }
      const Blob blob(raw);
      const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
      const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
      std::string text = text::decode_lossy(std::string_view(data, size));
      // Decoded only now, so that suffix matching and sorting work on the stored bytes.
      std::string shown =
          text::is_valid_utf8(found.path) ? found.path : text::decode_lossy(found.path);
      files.push_back({std::move(shown), std::move(text)});
    }
    return files;
  });
}

} // namespace ovrin::git
