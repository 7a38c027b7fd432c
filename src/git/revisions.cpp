#include "git/revisions.hpp"

#include "base/text.hpp"
#include "git/repository.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>

namespace ovrin::git {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `revision:file`, or nullopt when a NUL byte would cut the text short on its
// way into libgit2 and so name something else.
std::optional<std::string> path_revision(const std::string& revision, const std::string& file) {
  std::string named;
  named.reserve(revision.size() + 1 + file.size());
  named.append(revision).append(1, ':').append(file);
  if (named.find('\0') != std::string::npos) return std::nullopt;
  return named;
}

struct TreeCollector {
  std::string_view directory;
  std::vector<std::string> paths;
  // An exception must not unwind through libgit2's C frames: it is parked
  // here, the walk is stopped, and it is rethrown once libgit2 returned.
  std::exception_ptr failure;
};

int collect_entry(const char* root, const git_tree_entry* entry, void* payload) {
  auto& collector = *static_cast<TreeCollector*>(payload);
  if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
  try {
    std::string path = std::string(root) + git_tree_entry_name(entry);
    if (!text::is_valid_utf8(path)) path = text::decode_lossy(path);
    const std::string_view dir = collector.directory;
    if (dir.empty() || path == dir ||
        (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/'))
      collector.paths.push_back(std::move(path));
    return 0;
  } catch (...) {
    collector.failure = std::current_exception();
    return -1;
  }
}

} // namespace

git_oid parse_object_id(std::string_view text) {
  if (text.size() != GIT_OID_HEXSZ || !std::all_of(text.begin(), text.end(), is_hex_digit))
    throw Error(fmt::format("`{}` is not a sha", text));
  ensure_libgit2();
  git_oid id;
  if (git_oid_fromstrn(&id, text.data(), text.size()) != 0) {
    git_error_clear();
    throw Error(fmt::format("`{}` is not a sha", text));
  }
  return id;
}

std::string oid_hex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return std::string(buf, GIT_OID_HEXSZ);
}

std::optional<git_oid> resolve_revision(git_repository& repo, std::string_view revision) {
  const std::string named(revision);
  if (named.find('\0') != std::string::npos) return std::nullopt;
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, &repo, named.c_str()) != 0) return std::nullopt;
  Object object(raw);
  return *git_object_id(object.get());
}

bool is_ancestor(git_repository& repo, const git_oid& ancestor, const git_oid& descendant) {
  if (git_oid_equal(&ancestor, &descendant)) return true;
  git_oid base;
  return git_merge_base(&base, &repo, &ancestor, &descendant) == 0 &&
         git_oid_equal(&base, &ancestor);
}

std::uint32_t count_commits(git_repository& repo, const git_oid& tip, const git_oid& hidden) {
  git_revwalk* raw = nullptr;
  check(git_revwalk_new(&raw, &repo));
  Revwalk walk(raw);
  check(git_revwalk_push(walk.get(), &tip));
  check(git_revwalk_hide(walk.get(), &hidden));
  std::uint32_t count = 0;
  git_oid id;
  int rc;
  while ((rc = git_revwalk_next(&id, walk.get())) == 0)
    ++count;
  if (rc != GIT_ITEROVER) check(rc);
  return count;
}

std::string rev_parse(git_repository& repo, std::string_view revision) {
  return run_git_operation_or(std::string(), [&] {
    const std::optional<git_oid> id = resolve_revision(repo, revision);
    return id ? oid_hex(*id) : std::string();
  });
}

std::string rev_parse(fs::path path, std::string revision) {
  return run_git_operation_or(std::string(),
                              [&] { return rev_parse(*open_repository(path), revision); });
}

std::string branch_tip(git_repository& repo, std::string_view branch) {
  return rev_parse(repo, "refs/heads/" + std::string(branch));
}

std::string branch_tip(fs::path path, std::string branch) {
  return rev_parse(std::move(path), "refs/heads/" + branch);
}

bool is_ancestor(git_repository& repo, std::string_view ancestor, std::string_view descendant) {
  return run_git_operation_or(false, [&] {
    const std::optional<git_oid> a = resolve_revision(repo, ancestor);
    const std::optional<git_oid> d = resolve_revision(repo, descendant);
    return a && d && is_ancestor(repo, *a, *d);
  });
}

bool is_ancestor(fs::path path, std::string ancestor, std::string descendant) {
  return run_git_operation_or(
      false, [&] { return is_ancestor(*open_repository(path), ancestor, descendant); });
}

std::optional<std::uint32_t> count_commits(fs::path path, std::string from, std::string to) {
  return run_git_operation([&]() -> std::optional<std::uint32_t> {
    Repository repo = open_repository(path);
    const std::optional<git_oid> hidden = resolve_revision(*repo, from);
    const std::optional<git_oid> tip = resolve_revision(*repo, to);
    if (!hidden || !tip) return std::nullopt;
    return count_commits(*repo, *tip, *hidden);
  });
}

bool has_file_at(git_repository& repo, const std::string& revision, const std::string& file) {
  return run_git_operation_or(false, [&] {
    const std::optional<std::string> named = path_revision(revision, file);
    return named && resolve_revision(repo, *named).has_value();
  });
}

bool has_file_at(fs::path path, std::string revision, std::string file) {
  return run_git_operation_or(false,
                              [&] { return has_file_at(*open_repository(path), revision, file); });
}

std::optional<std::string> read_file_at(fs::path path, std::string revision, std::string file) {
  return run_git_operation_or(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    const std::optional<std::string> named = path_revision(revision, file);
    if (!named) return std::nullopt;
    Repository repo = open_repository(path);
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo.get(), named->c_str()) != 0) return std::nullopt;
    Object object(raw);
    if (git_object_type(object.get()) != GIT_OBJECT_BLOB) return std::nullopt;
    auto* blob = reinterpret_cast<git_blob*>(object.get());
    const auto* data = static_cast<const char*>(git_blob_rawcontent(blob));
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob));
    return text::decode_lossy(std::string_view(data, size));
  });
}

std::vector<std::string> read_tree_files(fs::path path, std::string revision,
                                         std::string directory) {
  return run_git_operation_or(std::vector<std::string>(), [&] {
    Repository repo = open_repository(path);
    if (revision.find('\0') != std::string::npos) return std::vector<std::string>();
    git_object* raw = nullptr;
    check(git_revparse_single(&raw, repo.get(), revision.c_str()));
    Object object(raw);
    // A tag leads to its target and a commit to its tree; a blob leads nowhere.
    git_object* peeled = nullptr;
    check(git_object_peel(&peeled, object.get(), GIT_OBJECT_TREE));
    Tree tree(reinterpret_cast<git_tree*>(peeled));
    while (!directory.empty() && directory.back() == '/')
      directory.pop_back();
    TreeCollector collector{directory, {}, nullptr};
    const int rc = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, collect_entry, &collector);
    if (collector.failure) std::rethrow_exception(collector.failure);
    check(rc);
    std::sort(collector.paths.begin(), collector.paths.end());
    return std::move(collector.paths);
  });
}

} // namespace ovrin::git
