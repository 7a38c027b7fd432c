#include "git/checkout_pin.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/pinned_stores.hpp"
#include "git/refs.hpp"
#include "git/revisions.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/repository.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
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

std::string_view kind_words(Kind kind) {
  switch (kind) {
  case Kind::missing:
    return "gone";
  case Kind::symlink:
    return "a symbolic link";
  case Kind::other:
    return "not a directory";
  case Kind::directory:
    return "another directory than the one ovrin made";
  }
  return "not a directory";
}

// What is wrong with the first entry under the directory `dir` (which is not
// a link) that ovrin's steps must not meet, relative to it, the hooks left
// aside. git writes refs, the index, logs and objects by path, and appends to
// reflogs in place: a symbolic link anywhere under the git directory (`refs`
// pointing at the person's refs, say), or a file hard-linked to another's,
// would carry ovrin's own writes into another repository; a FIFO or device
// would hold a step for ever. A loose object may share its inode (git makes
// them so on local clones) and is never written once it exists.
std::optional<std::string> foreign_entry_under(const fs::path& dir, const std::string& prefix) {
  DIR* raw = ::opendir(dir.c_str());
  if (raw == nullptr) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
  const bool objects = prefix.starts_with(".git/objects/");
  std::vector<std::string> subdirectories;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Hooks run only in the assistant's own git, and the guard lays the
    // run's hook anew before every turn.
    if (prefix == ".git/" && name == "hooks") continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string shown = prefix + std::string(name);
    if (S_ISLNK(st.st_mode)) return fmt::format("`{}` is a symbolic link", shown);
    if (S_ISDIR(st.st_mode)) {
      subdirectories.emplace_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return fmt::format("`{}` is not a regular file", shown);
    if (st.st_nlink > 1 && !objects) return fmt::format("`{}` is linked elsewhere too", shown);
  }
  for (const std::string& name : subdirectories)
    if (auto found = foreign_entry_under(dir / name, prefix + name + "/")) return found;
  return std::nullopt;
}

// The entries libgit2 reads to open a repository and find its references and
// objects, and what each must be: anything but a regular file (a FIFO, say)
// would hold the read, and the step with it, for ever.
struct GitDirEntry {
  std::string_view name;
  bool directory;
};
constexpr GitDirEntry git_dir_entries[] = {{"HEAD", false},   {"config", false},
                                           {"index", false},  {"packed-refs", false},
                                           {"objects", true}, {"objects/info/alternates", false},
                                           {"refs", true}};

// More than a checkout's own configuration ever holds; libgit2 would read a
// larger one whole.
constexpr std::size_t kLongestConfig = std::size_t{1} << 20;

// Whether the configuration text includes other files: libgit2 would read
// them (wherever they are, whatever they are) on opening. A line that only
// looks like such a section inside a value is refused too.
bool includes_other_files(std::string_view config) {
  for (std::string_view line : text::split_lines(config)) {
    line = text::trim(line);
    if (line.empty() || line.front() != '[') continue;
    line = text::trim(line.substr(1));
    if (text::to_lower_ascii(line.substr(0, 7)) == "include") return true;
  }
  return false;
}

// The checks that need no repository: `top` and its `.git` are directories
// of their own, and nothing in the git directory sends git elsewhere. Returns
// what `top` and `.git` are; throws the reason otherwise.
CheckoutIdentities inspect_layout(const fs::path& top) {
  const Seen seen_top = look_at(top);
  if (seen_top.kind != Kind::directory)
    throw Error(fmt::format("the checkout is {}", kind_words(seen_top.kind)));
  const fs::path git_dir = top / ".git";
  const Seen git = look_at(git_dir);
  if (git.kind != Kind::directory)
    throw Error(fmt::format("its `.git` is {}", git.kind == Kind::other ? std::string_view("a file")
                                                                        : kind_words(git.kind)));
  if (look_at(git_dir / "commondir").kind != Kind::missing)
    throw Error("its git directory names a common directory (`commondir`)");
  if (look_at(git_dir / "gitdir").kind != Kind::missing)
    throw Error("its git directory names another work tree (`gitdir`)");
  if (const std::optional<std::string> foreign = foreign_entry_under(git_dir, ".git/"))
    throw Error(*foreign);
  // The walk above left only directories and regular files: each entry
  // libgit2 reads first must be the one of the two it expects.
  for (const GitDirEntry& entry : git_dir_entries) {
    const Seen seen = look_at(git_dir / entry.name);
    if (seen.kind == Kind::missing) continue; // libgit2 refuses what lacks it
    if ((seen.kind == Kind::directory) != entry.directory)
      throw Error(fmt::format("`.git/{}` is not a {}", entry.name,
                              entry.directory ? "directory" : "regular file"));
  }
  const fs::path config = git_dir / "config";
  if (std::error_code ec; fs::exists(config, ec)) {
    if (fs::file_size(config, ec) > kLongestConfig)
      throw Error("its configuration is larger than any checkout's");
    if (includes_other_files(files::read_file_prefix(config, kLongestConfig)))
      throw Error("its configuration includes other files");
  }
  return {seen_top.identity, git.identity};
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

// Where the checkout borrows objects from: as ovrin wrote it when it made the
// checkout, when the pin kept that; else as the held directory has it now.
std::string borrowed_stores(const PinnedGitDir& dir, const std::vector<OwnGitFile>* own_files) {
  const fs::path alternates = "objects/info/alternates";
  if (own_files != nullptr)
    for (const OwnGitFile& file : *own_files)
      if (file.relative == alternates) return file.text;
  return dir.read_file(alternates.native(), kLongestConfig).value_or("");
}

// Whether an opening binds the repository to the held git directory for
// use, or only makes the checks.
enum class Binding { for_use, checks_only };

// Opens the checkout `inspect_layout` found as `identities`, refusing a
// repository that is not exactly those directories, reading `settings`
// (when given) in place of every configuration file, and writing only
// through its git directory held by descriptor.

Repository open_inspected(const fs::path& top, const CheckoutIdentities& identities,
                          const FrozenSettings* settings = nullptr,
                          const std::vector<OwnGitFile>* own_files = nullptr,
                          Binding binding = Binding::for_use) {
  git_repository* raw = nullptr;
  // No search upward, no environment: exactly the directory inspected.
  check(git_repository_open_ext(&raw, top.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
  Repository repo(raw);
  if (names_work_tree(*repo))
    throw Error("its configuration names another work tree (`core.worktree`)");
  if (git_repository_is_bare(repo.get())) throw Error("its configuration makes it bare");
  // What libgit2 opened is what was inspected, whatever happened in between.
  if (identity_of(git_repository_workdir(repo.get())) != identities.top ||
      identity_of(git_repository_path(repo.get())) != identities.git_dir ||
      identity_of(git_repository_commondir(repo.get())) != identities.git_dir)
    throw Error("git opened another repository in its place");
  // Binding reads the index, the costliest part of an opening for a
  // checkout of many files, and a check keeps no handle to use it.
  if (binding == Binding::checks_only) return repo;
  Config config = settings != nullptr ? settings->configuration() : configuration_without_local();
  check(git_repository_set_config(repo.get(), config.get()));
  // From here on the directories are held, not named: a swap after this
  // point changes nothing ovrin writes, and one before it is refused here.
  const std::shared_ptr<const PinnedGitDir> dir =
      PinnedGitDir::open(top, identities.top, identities.git_dir);
  bind_to_pinned_dir(*repo, dir, borrowed_stores(*dir, own_files));
  return repo;
}

// The pinned checkout inspected, and its top and `.git` the ones pinned.
void inspect_pinned(const CheckoutPin& pin) {
  const CheckoutIdentities found = inspect_layout(pin.top);
  if (found.top != pin.identities.top)
    throw Error(fmt::format("the checkout is {}", kind_words(Kind::directory)));
  if (found.git_dir != pin.identities.git_dir)
    throw Error(fmt::format("its `.git` is {}", kind_words(Kind::directory)));
}

// Runs `step` on the pinned checkout, a refusal worded as the run reports it.
template <class Fn> auto as_pinned(Fn&& step) {
  try {
    return step();
  } catch (const Error& e) {
    throw Error(fmt::format("the work checkout is not the one ovrin prepared — {}", e.render()));
  }
}

} // namespace

CheckoutPin pin_checkout(const fs::path& top, const std::vector<fs::path>& own_files) {
  CheckoutPin pin;
  pin.top = fs::absolute(top);
  pin.identities = as_pinned([&] { return inspect_layout(pin.top); });
  pin.settings = FrozenSettings::take();
  as_pinned([&] {
    run_git_operation([&] { open_inspected(pin.top, pin.identities, pin.settings.get()); });
  });
  const std::shared_ptr<const PinnedGitDir> dir = as_pinned(
      [&] { return PinnedGitDir::open(pin.top, pin.identities.top, pin.identities.git_dir); });
  for (const fs::path& relative : own_files) {
    std::optional<std::string> text = dir->read_file(relative.native(), kLongestConfig);
    if (!text)
      throw Error(fmt::format("reading {}", files::path_text(pin.top / ".git" / relative)),
                  os_error(ENOENT));
    pin.own_files.push_back({relative, std::move(*text)});
  }
  return pin;
}

CheckoutPin pin_made_checkout(const fs::path& top, const CheckoutIdentities& identities,
                              std::vector<OwnGitFile> own_files) {
  CheckoutPin pin;
  pin.top = fs::absolute(top);
  pin.identities = identities;
  pin.own_files = std::move(own_files);
  pin.settings = FrozenSettings::take();
  as_pinned([&] {
    inspect_pinned(pin);
    run_git_operation(
        [&] { open_inspected(pin.top, pin.identities, pin.settings.get(), &pin.own_files); });
  });
  return pin;
}

Repository open_pinned_checkout(const CheckoutPin& pin) {
  return as_pinned([&] {
    inspect_pinned(pin);
    return run_git_operation([&] {
      return open_inspected(pin.top, pin.identities, pin.settings.get(), &pin.own_files);
    });
  });
}

void check_pinned_checkout(const CheckoutPin& pin) {
  as_pinned([&] {
    inspect_pinned(pin);
    run_git_operation([&] {
      open_inspected(pin.top, pin.identities, pin.settings.get(), &pin.own_files,
                     Binding::checks_only);
    });
  });
}

Repository open_checkout_as_made(const fs::path& top) {
  const CheckoutIdentities identities = inspect_layout(top);
  return run_git_operation([&] { return open_inspected(top, identities); });
}

void put_back_own_files(const CheckoutPin& pin) {
  // No link anywhere in the git directory at the check; the writes then go
  // through the directory held, each parent opened without following one.
  const std::shared_ptr<const PinnedGitDir> dir = as_pinned([&] {
    inspect_pinned(pin);
    return PinnedGitDir::open(pin.top, pin.identities.top, pin.identities.git_dir);
  });
  for (const OwnGitFile& file : pin.own_files)
    dir->replace_file(file.relative.native(), file.text);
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
