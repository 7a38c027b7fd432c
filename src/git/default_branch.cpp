#include "git/default_branch.hpp"

#include "base/text.hpp"
#include "git/local_config.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace ovrin::git {

namespace {

// Tried in this order when nothing names the default branch.
constexpr std::array<std::string_view, 4> candidates = {"main", "master", "trunk", "develop"};

// A name found in the repository, trimmed; nullopt when blank or not a
// valid branch name. What is found there may have been written by anyone, and
// the answer ends up in the hook script and the configuration: a name that
// could not be a branch is passed over as if it were not there.
std::optional<std::string> trimmed_name(std::string_view value) {
  const std::string_view name = text::trim(value);
  if (name.empty() || !is_valid_branch_name(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> origin_head_branch(git_repository& repo) {
  const std::optional<std::string> target = symbolic_target(repo, "refs/remotes/origin/HEAD");
  if (!target) return std::nullopt;
  const std::string shortened = short_ref_name(*target);
  const std::string_view name = text::trim(shortened);
  constexpr std::string_view origin = "origin/";
  if (name.substr(0, origin.size()) != origin || name.size() == origin.size()) return std::nullopt;
  return trimmed_name(name.substr(origin.size()));
}

std::string search_default_branch(git_repository& repo) {
  for (const std::string_view key : {default_branch_key, legacy_default_branch_key})
    if (const auto value = config_string(repo, key))
      if (auto name = trimmed_name(*value)) return *name;
  if (auto name = origin_head_branch(repo)) return *name;
  for (const std::string_view candidate : candidates)
    if (reference_exists(repo, "refs/heads/" + std::string(candidate)))
      return std::string(candidate);
  if (const auto head = head_branch_name(repo))
    if (auto name = trimmed_name(*head)) return *name;
  return "main";
}

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::string> names;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

} // namespace

std::string default_branch_cache_key(const fs::path& path) {
  const std::string& raw = path.native();
  const bool absolute = !raw.empty() && raw.front() == '/';
  std::string key = absolute ? "/" : "";
  bool first = true;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('/', start);
    if (end == std::string::npos) end = raw.size();
    const std::string_view part = std::string_view(raw).substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // A leading "." of a relative path is kept, as a path's own components
    // keep it; elsewhere "." names nothing. ".." is kept: through a symbolic
    // link it may lead somewhere else than the lexical parent.
    const bool leading = first && !absolute;
    first = false;
    if (part == "." && !leading) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
  }
  return key;
}

namespace {

// The cached answer for `path`, searching with `search` on a miss.
template <class Search> std::string cached_default_branch(const fs::path& path, Search&& search) {
  const std::string key = default_branch_cache_key(path);
  Cache& shared = cache();
  {
    std::lock_guard lock(shared.mutex);
    if (const auto found = shared.names.find(key); found != shared.names.end())
      return found->second;
  }
  // The search runs without the lock: two callers that miss together both
  // search, and both store what the same repository state gives.
  std::string name = search();
  std::lock_guard lock(shared.mutex);
  shared.names[key] = name;
  return name;
}

} // namespace

std::string default_branch(fs::path path) {
  return cached_default_branch(path, [&] { return read_default_branch(path); });
}

std::string default_branch(const fs::path& path, git_repository& repo) {
  return cached_default_branch(path, [&] { return read_default_branch(repo); });
}

std::string read_default_branch(git_repository& repo) {
  return run_git_operation_or(std::string("main"), [&] { return search_default_branch(repo); });
}

std::string read_default_branch(fs::path path) {
  return run_git_operation_or(std::string("main"),
                              [&] { return read_default_branch(*open_repository(path)); });
}

bool branch_can_be_default(fs::path path, std::string branch) {
  return run_git_operation_or(false, [&] {
    const Repository repo = open_repository(path);
    if (local_branch_target(*repo, branch)) return true;
    // No commit on HEAD yet: the first one may start any branch.
    return git_repository_head_unborn(repo.get()) == 1;
  });
}

} // namespace ovrin::git
