#include "git/unlanded_work.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/checkout_pin.hpp"
#include "git/libgit.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <git2/sys/repository.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace ovrin::git {

namespace {

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Adds `objects`, an object directory, to what `repo` reads objects from, for
// this handle only: nothing is written.
void borrow_objects(git_repository& repo, const fs::path& objects) {
  git_odb* raw = nullptr;
  check(git_repository_odb(&raw, &repo));
  const Odb odb(raw);
  check(git_odb_add_disk_alternate(odb.get(), objects.c_str()));
}

// The commit `name` leads to, if any: nothing for a missing reference or an
// unborn branch; any other failure is the assistant's doing and is thrown.
void add_target(git_repository& repo, const char* name, std::vector<git_oid>& tips) {
  git_oid id;
  const int rc = git_reference_name_to_id(&id, &repo, name);
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) {
    git_error_clear();
    return;
  }
  check(rc);
  tips.push_back(id);
}

// The commits of every entry in the stash's reflog at `log`, read here: the
// library's reader makes the file when it is missing, and this must write
// nothing.
void add_stash_entries(const fs::path& log, std::vector<git_oid>& tips) {
  const std::optional<struct stat> st = lstat_of(log);
  if (!st) return;
  if (st->st_size > 16 << 20) throw Error("its stash's log is too large to read");
  const std::string text = files::read_file_prefix(log, static_cast<std::size_t>(st->st_size));
  // Each line: the old id, the new id, who and when, a tab, the message.
  for (const std::string_view line : text::split_lines(text)) {
    if (line.empty()) continue;
    const std::size_t at = line.find(' ');
    git_oid id;
    if (at == std::string_view::npos || line.size() < at + 1 + GIT_OID_HEXSZ ||
        git_oid_fromstrn(&id, line.data() + at + 1, GIT_OID_HEXSZ) != 0) {
      git_error_clear();
      throw Error("its stash's log cannot be read");
    }
    if (!git_oid_is_zero(&id)) tips.push_back(id);
  }
}

// Where the checkout's work may sit: HEAD, every local branch, and every
// stash entry (the older ones live only in the stash's reflog).
std::vector<git_oid> work_tips(git_repository& checkout) {
  std::vector<git_oid> tips;
  add_target(checkout, "HEAD", tips);
  std::vector<std::string> branches;
  git_reference_iterator* raw_iter = nullptr;
  check(git_reference_iterator_new(&raw_iter, &checkout));
  const ReferenceIterator iter(raw_iter);
  for (;;) {
    const char* name = nullptr;
    const int rc = git_reference_next_name(&name, iter.get());
    if (rc == GIT_ITEROVER) break;
    check(rc);
    if (std::string_view(name).starts_with("refs/heads/")) branches.emplace_back(name);
  }
  git_error_clear();
  for (const std::string& branch : branches)
    add_target(checkout, branch.c_str(), tips);
  add_target(checkout, "refs/stash", tips);
  add_stash_entries(fs::path(git_repository_path(&checkout)) / "logs" / "refs" / "stash", tips);
  return tips;
}

// How many commits `tips` reach that no branch of `person` does. The walk
// runs in the person's repository, with the checkout's objects borrowed, so
// that nothing of the checkout's (a commit-graph file, say) has a say in
// which commit descends from which.
std::size_t count_unlanded(git_repository& person, const fs::path& checkout_objects,
                           const std::vector<git_oid>& tips) {
  if (tips.empty()) return 0;
  borrow_objects(person, checkout_objects);
  git_revwalk* raw = nullptr;
  check(git_revwalk_new(&raw, &person));
  const Revwalk walk(raw);
  for (const RefEntry& branch : list_refs_sorted(person, {"refs/heads/"})) {
    // A branch that names no commit hides nothing.
    if (git_revwalk_hide(walk.get(), &branch.id) != 0) git_error_clear();
  }
  for (const git_oid& tip : tips)
    check(git_revwalk_push(walk.get(), &tip));
  std::size_t count = 0;
  git_oid id;
  for (;;) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    check(rc);
    ++count;
  }
  git_error_clear();
  return count;
}

// HEAD's tree, or nothing on an unborn branch.
Tree head_tree(git_repository& repo) {
  std::vector<git_oid> head;
  add_target(repo, "HEAD", head);
  if (head.empty()) return Tree();
  return commit_tree(repo, head.front());
}

// How closely the work tree is compared with HEAD.
enum class Scrutiny {
  // Every file's content, and the index only as one more thing to compare:
  // an index can claim any file unchanged (cached times, assume-unchanged,
  // skip-worktree).
  content,
  // Through the index and its cached times, as `git status` does.
  cached,
};

// Every difference from HEAD, untracked files one by one (ignored ones too
// when the decision rests on it: the checkout's own ignore rules are the
// assistant's).
std::vector<Diff> differences(git_repository& repo, Scrutiny scrutiny) {
  const Tree head = head_tree(repo);
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                  GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNREADABLE;
  if (scrutiny == Scrutiny::content)
    options.flags |= GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_RECURSE_IGNORED_DIRS;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_NONE;
  std::vector<Diff> diffs;
  git_diff* raw = nullptr;
  check(git_diff_tree_to_index(&raw, &repo, head.get(), nullptr, &options));
  diffs.emplace_back(raw);
  if (scrutiny == Scrutiny::content)
    check(git_diff_tree_to_workdir(&raw, &repo, head.get(), &options));
  else
    check(git_diff_index_to_workdir(&raw, &repo, nullptr, &options));
  diffs.emplace_back(raw);
  return diffs;
}

// Whether the person's repository ignores `path` (relative to its top): the
// rules the repository's own `.gitignore` files give, with the person's own
// exclude settings. A question that cannot be answered counts as not ignored.
bool person_ignores(git_repository& person, const std::string& path) {
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, &person, path.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  return ignored == 1;
}

bool is_work(const git_diff_delta& delta, git_repository& person,
             const std::vector<std::string>& own_files) {
  const char* raw = delta.new_file.path != nullptr ? delta.new_file.path : delta.old_file.path;
  if (raw == nullptr) return true;
  std::string path = raw;
  // libgit2 names an untracked directory it did not enter (a nested
  // repository) with a trailing '/'.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (std::find(own_files.begin(), own_files.end(), path) != own_files.end()) return false;
  if (delta.status == GIT_DELTA_UNTRACKED || delta.status == GIT_DELTA_IGNORED)
    return !person_ignores(person, path);
  return delta.status != GIT_DELTA_UNMODIFIED;
}

bool has_uncommitted_work(git_repository& checkout, git_repository& person,
                          const std::vector<std::string>& own_files, Scrutiny scrutiny) {
  for (const Diff& diff : differences(checkout, scrutiny)) {
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i)
      if (is_work(*git_diff_get_delta(diff.get(), i), person, own_files)) return true;
  }
  return false;
}

// The nested repository at `dir`, opened as it stands: no search upwards, and
// none of its configuration (the assistant's) read.
Repository open_nested(const fs::path& dir) {
  git_repository* raw = nullptr;
  check(git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
  Repository repo(raw);
  git_config* raw_config = nullptr;
  check(git_config_new(&raw_config));
  const Config empty(raw_config);
  check(git_repository_set_config(repo.get(), empty.get()));
  return repo;
}

// Adds the commits of every nested repository of the checkout that no branch
// of `person` reaches. One where the person's repository ignores it is
// build output like any other (a dependency fetched by git into
// `node_modules/` or a virtual environment), not work.
void count_nested_unlanded(const fs::path& checkout, git_repository& person, UnlandedWork& work) {
  for (const fs::path& relative : nested_repositories(checkout)) {
    if (person_ignores(person, relative.string() + "/")) continue;
    const fs::path dir = checkout / relative;
    const Repository nested = open_nested(dir);
    const std::size_t commits =
        count_unlanded(person, dir / ".git" / "objects", work_tips(*nested));
    if (commits == 0) continue;
    work.nested_commits += commits;
    work.nested_repositories.push_back(text::decode_lossy(relative.native()));
  }
}

UnlandedWork read_unlanded_work(const fs::path& checkout, const fs::path& person_path,
                                const std::vector<std::string>& own_files) {
  if (!lstat_of(checkout) && errno == ENOENT) return {};
  Repository repo = open_checkout_as_made(checkout);
  // Not even the configuration levels outside the checkout steer this read:
  // what counts as work is decided against the person's repository below.
  git_config* raw_config = nullptr;
  check(git_config_new(&raw_config));
  const Config empty(raw_config);
  check(git_repository_set_config(repo.get(), empty.get()));
  Repository person = open_repository(person_path);
  // The checkout borrows the person's objects through a file the assistant
  // may have changed; what HEAD's tree needs is read from there directly.
  borrow_objects(*repo, common_dir(*person) / "objects");

  UnlandedWork work;
  work.commits = count_unlanded(*person, checkout / ".git" / "objects", work_tips(*repo));
  work.uncommitted = has_uncommitted_work(*repo, *person, own_files,
                                          work.commits > 0 ? Scrutiny::cached : Scrutiny::content);
  count_nested_unlanded(checkout, *person, work);
  return work;
}

} // namespace

std::vector<fs::path> nested_repositories(const fs::path& checkout) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::recursive_directory_iterator walk(checkout, fs::directory_options::skip_permission_denied,
                                        ec);
  for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
    if (walk->path().filename() != ".git") continue;
    walk.disable_recursion_pending();
    std::error_code kind;
    if (walk->is_symlink(kind) || !walk->is_directory(kind)) continue;
    const fs::path dir = walk->path().parent_path();
    if (dir != checkout) found.push_back(dir.lexically_relative(checkout));
  }
  std::sort(found.begin(), found.end());
  return found;
}

UnlandedWork unlanded_nested_work(fs::path checkout, fs::path person) {
  return run_git_operation([&] {
    UnlandedWork work;
    Repository person_repo = open_repository(person);
    count_nested_unlanded(checkout, *person_repo, work);
    return work;
  });
}

UnlandedWork unlanded_work(fs::path checkout, fs::path person, std::vector<std::string> own_files) {
  return run_git_operation([&] { return read_unlanded_work(checkout, person, own_files); });
}

} // namespace ovrin::git
