#include "git/repository.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/refs.hpp"

#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <string_view>

namespace ovrin::git {

namespace {

// libgit2 hands out directories with a trailing '/'; ours carry none, so they
// join and print like every other path in the program.
fs::path directory_path(const char* dir) {
  std::string text = dir;
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return fs::absolute(fs::path(text));
}

struct InProgress {
  const char* name;
  const char* description;
};

// Searched in this order; the first that exists wins, so a merge stopped in
// the middle of a bisect reports the merge the person must finish first.
constexpr std::array<InProgress, 6> in_progress_table{{
    {"MERGE_HEAD", "a merge"},
    {"CHERRY_PICK_HEAD", "a cherry-pick"},
    {"REVERT_HEAD", "a revert"},
    {"rebase-merge", "a rebase"},
    {"rebase-apply", "a rebase"},
    {"BISECT_LOG", "a bisect"},
}};

// "~/" in `core.hooksPath` as git expands it. Only that exact prefix: "~user/"
// and a bare "~" are taken literally, as git would.
std::string expand_home(const std::string& value) {
  if (value.rfind("~/", 0) != 0) return value;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  return std::string(home != nullptr ? home : "") + value.substr(1);
}

} // namespace

Repository open_repository(const fs::path& path) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  // Flags 0: search upward, but never across a file-system boundary and
  // without consulting GIT_DIR and friends, which belong to whoever ran us.
  check(git_repository_open_ext(&raw, path.c_str(), 0, nullptr));
  return Repository(raw);
}

fs::path common_dir(git_repository& repo) {
  return directory_path(git_repository_commondir(&repo));
}

fs::path own_git_dir(git_repository& repo) {
  return directory_path(git_repository_path(&repo));
}

std::optional<fs::path> work_dir(git_repository& repo) {
  const char* dir = git_repository_workdir(&repo);
  if (dir == nullptr) return std::nullopt;
  return directory_path(dir);
}

bool is_git_repository(fs::path path) {
  if (!files::is_dir(path)) return false;
  return run_git_operation_or(false, [&] {
    open_repository(path);
    return true;
  });
}

bool is_repository_top(git_repository& repo, const fs::path& path) {
  return run_git_operation_or(false, [&] {
    const auto here = fs::canonical(path);
    if (const auto top = work_dir(repo)) {
      if (fs::canonical(*top) == here) return true;
    }
    return fs::canonical(own_git_dir(repo)) == here;
  });
}

bool is_repository_top(fs::path path) {
  if (!files::is_dir(path)) return false;
  return run_git_operation_or(false,
                              [&] { return is_repository_top(*open_repository(path), path); });
}

namespace {
Repository init_with(const fs::path& path, const char* initial_head) {
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_MKPATH;
  options.initial_head = initial_head;
  git_repository* raw = nullptr;
  check(git_repository_init_ext(&raw, path.c_str(), &options));
  return Repository(raw);
}
} // namespace

Repository init_new_repository(const fs::path& path) {
  return init_with(path, nullptr);
}

void init_repository(fs::path path, std::string branch) {
  run_git_operation([&] {
    // The full name, always: libgit2 would take a branch that itself starts
    // with "refs/" verbatim instead of placing it under refs/heads/.
    const std::string head = "refs/heads/" + branch;
    validate_ref_name(head);
    init_with(path, head.c_str());
  });
}

fs::path repo_git_dir(fs::path path) {
  return run_git_operation([&] {
    Repository repo = open_repository(path);
    return common_dir(*repo);
  });
}

std::optional<std::string> check_no_operation_in_progress(git_repository& repo) {
  return run_git_operation_or(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    const fs::path git_dir = own_git_dir(repo);
    // `git am` keeps its state where a rebase keeps its own, and marks it so.
    if (files::path_exists(git_dir / "rebase-apply" / "applying"))
      return std::string("a `git am` session");
    for (const auto& row : in_progress_table)
      if (files::path_exists(git_dir / row.name)) return std::string(row.description);
    return std::nullopt;
  });
}

std::optional<std::string> check_no_operation_in_progress(fs::path path) {
  return run_git_operation_or(std::optional<std::string>(), [&] {
    return check_no_operation_in_progress(*open_repository(path));
  });
}

namespace {

// A trimmed, non-blank string value of `key` from every configuration scope.
std::optional<std::string> configured_url(git_repository& repo, const char* key) {
  // The configuration the repository loaded as it was opened, asked as it
  // stands (libgit2 rereads a file that changed since): a snapshot would copy
  // every entry of every scope to read this one, for every repository
  // `ovrin list` shows.
  git_config* raw = nullptr;
  check(git_repository_config(&raw, &repo));
  Config config(raw);
  // The raw configured value, not git_remote_url's: `insteadOf` rewriting
  // belongs to the transport, while callers show and compare what is set.
  Buf value;
  if (git_config_get_string_buf(value.out(), config.get(), key) != 0) return std::nullopt;
  const std::string url(text::trim(text::decode_lossy(value->ptr)));
  if (url.empty()) return std::nullopt;
  return url;
}

} // namespace

std::optional<std::string> origin_url(git_repository& repo) {
  return run_git_operation_or(std::optional<std::string>(),
                              [&] { return configured_url(repo, "remote.origin.url"); });
}

std::optional<std::string> origin_url(fs::path path) {
  return run_git_operation_or(std::optional<std::string>(),
                              [&] { return origin_url(*open_repository(path)); });
}

std::optional<std::string> origin_push_url(fs::path path) {
  return run_git_operation_or(std::optional<std::string>(), [&] {
    const Repository repo = open_repository(path);
    if (auto push = configured_url(*repo, "remote.origin.pushurl")) return push;
    return configured_url(*repo, "remote.origin.url");
  });
}

fs::path hooks_dir(git_repository& repo) {
  return run_git_operation([&] {
    git_config* raw = nullptr;
    check(git_repository_config_snapshot(&raw, &repo));
    Config config(raw);
    std::string value;
    const char* configured = nullptr;
    const int rc = git_config_get_string(&configured, config.get(), "core.hooksPath");
    if (rc == 0) {
      value = configured;
    } else if (rc != GIT_ENOTFOUND) {
      check(rc);
    }
    if (value.empty()) return common_dir(repo) / "hooks";
    const fs::path hooks = expand_home(value);
    if (hooks.is_absolute()) return hooks;
    const std::optional<fs::path> top = work_dir(repo);
    return fs::absolute(top ? *top / hooks : own_git_dir(repo) / hooks);
  });
}

fs::path hooks_dir(fs::path path) {
  const auto context = [&] {
    return fmt::format("asking git where hooks live in {}", path.string());
  };
  return with_context(context, [&] {
    return run_git_operation([&] { return hooks_dir(*open_repository(path)); });
  });
}

} // namespace ovrin::git
