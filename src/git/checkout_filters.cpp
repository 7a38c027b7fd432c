#include "git/checkout_filters.hpp"

#include "git/configuration_files.hpp"
#include "git/repository.hpp"

#include <cstring>
#include <filesystem>
#include <string_view>

namespace ovrin::git {

namespace {

namespace fs = std::filesystem;

// Whether anything is at `path`, a link included; a look that fails for
// another reason than absence counts as something there.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) ||
         (ec && ec != std::errc::no_such_file_or_directory);
}

// An attributes file libgit2 reads besides the tree's own: `info/attributes`,
// the XDG default and the system file, found where libgit2 looks for them.
bool attributes_file_in_reach(git_repository& repo) {
  if (present(own_git_dir(repo) / "info" / "attributes")) return true;
  for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_XDG))
    if (present(fs::path(dir) / "attributes")) return true;
  for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_SYSTEM))
    if (present(fs::path(dir) / "gitattributes")) return true;
  return false;
}

// `core.attributesFile` set at all, or `core.autocrlf` set to anything but
// false: either may turn a filter on without a file in the tree.
bool settings_may_filter(git_repository& repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repo) != 0) {
    git_error_clear();
    return true;
  }
  const Config config(raw);
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config.get(), "core.attributesFile") == 0) {
    git_config_entry_free(entry);
    return true;
  }
  git_error_clear();
  int autocrlf = 0;
  const int rc = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf");
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return false;
  }
  git_error_clear();
  // "input" is not a boolean: it fails here and counts as set.
  return rc != 0 || autocrlf != 0;
}

int stop_at_attributes(const char*, const git_tree_entry* entry, void* payload) {
  if (std::strcmp(git_tree_entry_name(entry), ".gitattributes") != 0) return 0;
  *static_cast<bool*>(payload) = true;
  return -1;
}

bool tree_holds_attributes(const git_commit& commit) {
  git_tree* raw = nullptr;
  if (git_commit_tree(&raw, &commit) != 0) {
    git_error_clear();
    return true;
  }
  const Tree tree(raw);
  bool found = false;
  const int rc = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, stop_at_attributes, &found);
  if (found) {
    git_error_clear();
    return true;
  }
  if (rc != 0) {
    git_error_clear();
    return true;
  }
  return false;
}

} // namespace

bool checkout_may_filter(git_repository& repo, const git_commit& commit) {
  return settings_may_filter(repo) || attributes_file_in_reach(repo) ||
         tree_holds_attributes(commit);
}

} // namespace ovrin::git
