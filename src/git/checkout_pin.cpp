#include "git/checkout_pin.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "git/refs.hpp"
#include "git/revisions.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/repository.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ovrin::git {

namespace {

enum class Kind { missing, directory, symlink, other };

struct Seen {
  Kind kind = Kind::missing;
  FileIdentity identity;
};

// What `path` itself is, links not followed.
Seen look_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const Kind kind = S_ISDIR(st.st_mode)   ? Kind::directory
                    : S_ISLNK(st.st_mode) ? Kind::symlink
                                          : Kind::other;
  return {kind, {st.st_dev, st.st_ino}};
}

// What a directory libgit2 names is, links followed: libgit2 gives resolved
// paths, so identity is the only fair comparison.
std::optional<FileIdentity> identity_of(const char* path) {
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

[[noreturn]] void refuse(std::string_view reason) {
  throw Error(fmt::format("the work checkout is not the one ovrin prepared — {}", reason));
}

std::string_view kind_words(Kind kind) {
  switch (kind) {
  case Kind::missing:
    return "gone";
  case Kind::symlink:
    return "a symbolic link";
  case Kind::other:
    return "not a directory";
  case Kind::directory:
    return "another directory";
  }
  return "another directory";
}

// The first symbolic link found under the directory `dir` (which is not one),
// relative to it. git writes refs, the index, logs and objects by path: one
// link anywhere under the git directory (`refs` pointing at the person's
// refs, say) would carry ovrin's own writes into another repository.
std::optional<std::string> symbolic_link_under(const fs::path& dir, const std::string& prefix) {
  DIR* raw = ::opendir(dir.c_str());
  if (raw == nullptr) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
  std::vector<std::string> subdirectories;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) return prefix + std::string(name);
    if (type == DT_DIR) subdirectories.emplace_back(name);
  }
  for (const std::string& name : subdirectories)
    if (auto found = symbolic_link_under(dir / name, prefix + name + "/")) return found;
  return std::nullopt;
}

// The checks that need no repository: the top and `.git` are the objects
// ovrin made, and nothing in the git directory sends git elsewhere.
void check_paths(const CheckoutPin& pin) {
  const Seen top = look_at(pin.top);
  if (top.kind != Kind::directory || top.identity != pin.top_identity)
    refuse(fmt::format("{} is {}", files::path_text(pin.top), kind_words(top.kind)));
  const fs::path git_dir = pin.top / ".git";
  const Seen git = look_at(git_dir);
  if (git.kind != Kind::directory || git.identity != pin.git_dir_identity)
    refuse(fmt::format("its `.git` is {}", git.kind == Kind::other ? std::string_view("a file")
                                                                   : kind_words(git.kind)));
  if (look_at(git_dir / "commondir").kind != Kind::missing)
    refuse("its git directory names a common directory (`commondir`)");
  if (look_at(git_dir / "gitdir").kind != Kind::missing)
    refuse("its git directory names another work tree (`gitdir`)");
  if (const std::optional<std::string> link = symbolic_link_under(git_dir, ".git/"))
    refuse(fmt::format("`{}` is a symbolic link", *link));
}

// The configuration ovrin's steps read: every level but the checkout's own
// file (and its worktree file), which the assistant may have written.
Config configuration_without_local() {
  git_config* raw = nullptr;
  check(git_config_open_default(&raw));
  return Config(raw);
}

bool names_work_tree(git_repository& repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repo) != 0) {
    git_error_clear();
    return true; // unreadable: cannot tell, so refuse
  }
  Config config(raw);
  git_config_entry* entry = nullptr;
  const int rc = git_config_get_entry(&entry, config.get(), "core.worktree");
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return false;
  }
  if (entry != nullptr) git_config_entry_free(entry);
  return true;
}

Repository open_checked(const CheckoutPin& pin) {
  check_paths(pin);
  git_repository* raw = nullptr;
  // No search upward, no environment: exactly the directory checked above.
  check(git_repository_open_ext(&raw, pin.top.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
  Repository repo(raw);
  if (names_work_tree(*repo)) refuse("its configuration names another work tree (`core.worktree`)");
  if (git_repository_is_bare(repo.get())) refuse("its configuration makes it bare");
  // What libgit2 opened is what was checked, whatever happened in between.
  if (identity_of(git_repository_workdir(repo.get())) != pin.top_identity ||
      identity_of(git_repository_path(repo.get())) != pin.git_dir_identity ||
      identity_of(git_repository_commondir(repo.get())) != pin.git_dir_identity)
    refuse("git opened another repository in its place");
  Config config = configuration_without_local();
  check(git_repository_set_config(repo.get(), config.get()));
  return repo;
}

} // namespace

CheckoutPin pin_checkout(const fs::path& top, const std::vector<fs::path>& own_files) {
  CheckoutPin pin;
  pin.top = fs::absolute(top);
  const Seen seen_top = look_at(pin.top);
  const Seen seen_git = look_at(pin.top / ".git");
  if (seen_top.kind != Kind::directory || seen_git.kind != Kind::directory)
    refuse(
        fmt::format("{} is no checkout with its own `.git` directory", files::path_text(pin.top)));
  pin.top_identity = seen_top.identity;
  pin.git_dir_identity = seen_git.identity;
  run_git_operation([&] { open_checked(pin); });
  for (const fs::path& relative : own_files)
    pin.own_files.push_back({relative, files::read_file(pin.top / ".git" / relative)});
  return pin;
}

Repository open_pinned_checkout(const CheckoutPin& pin) {
  return run_git_operation([&] { return open_checked(pin); });
}

void put_back_own_files(const CheckoutPin& pin) {
  // No link anywhere in the git directory after this: every parent below is
  // a directory, a file or gone.
  check_paths(pin);
  const fs::path git_dir = pin.top / ".git";
  for (const OwnGitFile& file : pin.own_files) {
    fs::path parent = git_dir;
    for (const fs::path& part : file.relative.parent_path()) {
      parent /= part;
      const Seen seen = look_at(parent);
      if (seen.kind == Kind::directory) continue;
      if (seen.kind != Kind::missing && ::unlink(parent.c_str()) != 0)
        throw Error(fmt::format("removing {}", files::path_text(parent)), os_error(errno));
      if (::mkdir(parent.c_str(), 0777) != 0)
        throw Error(fmt::format("creating {}", files::path_text(parent)), os_error(errno));
    }
    files::write_file_atomic(git_dir / file.relative, file.text);
  }
}

HeadReconciliation reconcile_run_branch(git_repository& repo, const std::string& branch,
                                        const std::string& base, const std::string& last_tip) {
  const auto left = [](std::string why) {
    return HeadReconciliation{HeadPlace::left_run_branch, std::nullopt, std::move(why)};
  };
  const std::string ref = "refs/heads/" + branch;
  const std::optional<git_oid> head = resolve_revision(repo, "HEAD");
  if (!head) return left("HEAD names no commit");
  const git_oid base_id = parse_object_id(base);
  const git_oid last_id = parse_object_id(last_tip);
  if (!is_ancestor(repo, base_id, *head)) return left("HEAD is not built on the run's base");
  if (!is_ancestor(repo, last_id, *head))
    return left("HEAD lacks commits the run branch already had");
  const std::optional<git_oid> now = resolve_revision(repo, ref);
  if (now && !is_ancestor(repo, *now, *head))
    return left("the run branch holds commits that HEAD lacks");

  const bool on_branch = head_branch_name(repo) == branch;
  const bool moved = !now || !git_oid_equal(&*now, &*head);
  if (moved) update_ref(repo, ref, *head, now, "ovrin: the run branch follows HEAD");
  if (!on_branch) set_symbolic_ref(repo, "HEAD", ref);
  return {
      moved || !on_branch ? HeadPlace::fast_forwarded : HeadPlace::on_branch, oid_hex(*head), {}};
}

} // namespace ovrin::git
