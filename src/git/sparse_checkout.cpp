#include "git/sparse_checkout.hpp"

#include "base/files.hpp"

#include <filesystem>
#include <fnmatch.h>

namespace ovrin::git {

namespace {

namespace fs = std::filesystem;

// The boolean `key` of an opened configuration; false when `raw` could not
// be opened (`opened` non-zero) or the key is absent or no boolean.
bool flag_in_config(int opened, git_config* raw, const char* key) {
  if (opened != 0) {
    git_error_clear();
    return false;
  }
  const Config config(raw);
  int value = 0;
  if (git_config_get_bool(&value, config.get(), key) != 0) {
    git_error_clear();
    return false;
  }
  return value != 0;
}

// Whether `key` is true in the configuration file at `file`; false when it
// is absent or cannot be read.
bool flag_in_file(const fs::path& file, const char* key) {
  git_config* raw = nullptr;
  const int opened = git_config_open_ondisk(&raw, file.c_str());
  return flag_in_config(opened, raw, key);
}

bool flag_in_repository(git_repository& repo, const char* key) {
  git_config* raw = nullptr;
  const int opened = git_repository_config_snapshot(&raw, &repo);
  return flag_in_config(opened, raw, key);
}

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

bool glob_matches(const std::string& glob, const std::string& text, bool whole_path) {
  // fnmatch knows no "**": across directories a star must then match '/'.
  const int flags = whole_path && glob.find("**") == std::string::npos ? FNM_PATHNAME : 0;
  return ::fnmatch(glob.c_str(), text.c_str(), flags) == 0;
}

} // namespace

std::optional<SparseSet> SparseSet::of(git_repository& repo) {
  const fs::path git_dir = git_repository_path(&repo);
  // `git sparse-checkout` keeps the setting in the working tree's own file
  // once per-worktree configuration is on.
  if (!flag_in_repository(repo, "core.sparseCheckout") &&
      !flag_in_file(git_dir / "config.worktree", "core.sparseCheckout"))
    return std::nullopt;
  try {
    return SparseSet(files::read_file(git_dir / "info" / "sparse-checkout"));
  } catch (const Error&) {
    return std::nullopt;
  }
}

SparseSet::SparseSet(std::string_view patterns) {
  while (!patterns.empty()) {
    const std::size_t end = patterns.find('\n');
    std::string_view line = trim_end(patterns.substr(0, end));
    patterns = end == std::string_view::npos ? std::string_view() : patterns.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negative = true;
      line.remove_prefix(1);
    } else if (line.front() == '\\') {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      p.directory_only = true;
      line.remove_suffix(1);
    }
    p.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    p.glob = std::string(line);
    patterns_.push_back(std::move(p));
  }
}

SparseSet::Match SparseSet::match(std::string_view path, bool is_directory) const {
  const std::string whole(path);
  const std::size_t slash = path.rfind('/');
  const std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    if (glob_matches(it->glob, it->anchored ? whole : last, it->anchored))
      return it->negative ? Match::not_matched : Match::matched;
  }
  return Match::undecided;
}

bool SparseSet::includes(std::string_view path) const {
  bool is_directory = false;
  for (;;) {
    const Match found = match(path, is_directory);
    if (found != Match::undecided) return found == Match::matched;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
    is_directory = true;
  }
}

} // namespace ovrin::git
