#include "git/committed_secrets.hpp"

#include "base/secret_values.hpp"
#include "base/text.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>
#include <memory>
#include <set>
#include <vector>

namespace ovrin::git {

namespace {

// How much of a blob is read at a time.
constexpr std::size_t piece_bytes = 64 * 1024;

struct OidLess {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_cmp(&a, &b) < 0; }
};

// The variable whose value the blob `id` holds, if any. A loose object (what
// a commit made in the checkout writes) is inflated a piece at a time; a
// packed one, which libgit2 cannot stream, is read once and looked at in
// place.
std::optional<std::string> secret_in_blob(git_repository& repo, git_odb& odb, const git_oid& id) {
  secrets::PieceFinder finder;
  git_odb_stream* raw = nullptr;
  std::size_t length = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_open_rstream(&raw, &length, &type, &odb, &id) == 0 && raw != nullptr) {
    const std::unique_ptr<git_odb_stream, FreeWith<git_odb_stream_free>> stream(raw);
    std::vector<char> buffer(piece_bytes);
    for (;;) {
      const int n = git_odb_stream_read(stream.get(), buffer.data(), buffer.size());
      check(n);
      if (n == 0) break;
      finder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (finder.found()) break;
    }
    return finder.found();
  }
  git_error_clear();
  git_blob* blob_raw = nullptr;
  check(git_blob_lookup(&blob_raw, &repo, &id));
  const Blob blob(blob_raw);
  const std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                 static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  for (std::size_t at = 0; at < content.size() && !finder.found(); at += piece_bytes)
    finder.feed(content.substr(at, piece_bytes));
  return finder.found();
}

// The commit's own text as git stores it, but for the tree and parents:
// its author and committer lines, any other header, and its message.
std::optional<std::string> secret_in_commit_text(const git_commit& commit) {
  const char* header = git_commit_raw_header(&commit);
  const char* message = git_commit_message_raw(&commit);
  for (const char* text : {header, message})
    if (text != nullptr)
      if (auto found = secrets::first_secret_in(text)) return found;
  return std::nullopt;
}

class Search {
public:
  explicit Search(git_repository& repo) : repo_(repo) {
    git_odb* raw = nullptr;
    check(git_repository_odb(&raw, &repo));
    odb_.reset(raw);
  }

  std::optional<CommittedSecret> in_commit(const git_oid& id) {
    const Commit commit = lookup_commit(repo_, id);
    if (auto found = secret_in_commit_text(*commit))
      return CommittedSecret{*found,
                             fmt::format("the message of commit {}", oid_hex(id).substr(0, 12))};
    git_tree* raw = nullptr;
    check(git_commit_tree(&raw, commit.get()));
    const Tree tree(raw);
    const unsigned parents = git_commit_parentcount(commit.get());
    if (parents == 0) return in_changes(nullptr, tree.get());
    for (unsigned i = 0; i < parents; ++i) {
      const Tree parent = commit_tree(repo_, *git_commit_parent_id(commit.get(), i));
      if (auto found = in_changes(parent.get(), tree.get())) return found;
    }
    return std::nullopt;
  }

private:
  std::optional<CommittedSecret> in_changes(git_tree* from, git_tree* to) {
    git_diff* raw = nullptr;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    check(git_diff_tree_to_tree(&raw, &repo_, from, to, &options));
    const Diff diff(raw);
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
      if (delta->status == GIT_DELTA_DELETED || delta->new_file.path == nullptr) continue;
      const std::string path = text::decode_lossy(delta->new_file.path);
      if (auto found = secrets::first_secret_in(delta->new_file.path))
        return CommittedSecret{*found, path};
      if (delta->new_file.mode == GIT_FILEMODE_COMMIT) continue;
      if (!read_.insert(delta->new_file.id).second) continue;
      if (auto found = secret_in_blob(repo_, *odb_, delta->new_file.id))
        return CommittedSecret{*found, path};
    }
    return std::nullopt;
  }

  git_repository& repo_;
  Odb odb_;
  // Blobs already read: a file several commits carry on is read once.
  std::set<git_oid, OidLess> read_;
};

} // namespace

std::optional<CommittedSecret> find_committed_secret(git_repository& repo, const git_oid& tip,
                                                     const git_oid& base) {
  if (!secrets::PieceFinder().looking()) return std::nullopt;
  git_revwalk* raw = nullptr;
  check(git_revwalk_new(&raw, &repo));
  const Revwalk walk(raw);
  check(git_revwalk_push(walk.get(), &tip));
  check(git_revwalk_hide(walk.get(), &base));
  Search search(repo);
  git_oid id;
  int rc;
  while ((rc = git_revwalk_next(&id, walk.get())) == 0)
    if (auto found = search.in_commit(id)) return found;
  if (rc != GIT_ITEROVER) check(rc);
  return std::nullopt;
}

} // namespace ovrin::git
