#include "git/registered.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>
#include <system_error>

namespace ovrin::git {

namespace fs = std::filesystem;

bool repo_is_usable(const workspace::Workspace& workspace, std::string_view name) {
  try {
    return is_git_repository(workspace::repo_checkout(workspace, name));
  } catch (const Error&) {
    return false;
  }
}

std::vector<std::string> select_repos(const workspace::Workspace& workspace,
                                      const std::vector<std::string>& names) {
  if (names.empty()) return workspace::repo_names(workspace);
  for (const auto& name : names)
    if (!repo_is_usable(workspace, name)) throw Error(fmt::format("no such repository `{}`", name));
  return names;
}

namespace {

// The common git directory of the repository whose top is `path`.
std::optional<fs::path> common_git_dir(const fs::path& path) {
  if (!files::is_dir(path)) return std::nullopt;
  return run_git_operation_or(std::optional<fs::path>(), [&]() -> std::optional<fs::path> {
    const Repository repo = open_repository(path);
    if (!is_repository_top(*repo, path)) return std::nullopt;
    return common_dir(*repo);
  });
}

} // namespace

std::optional<std::string> other_entry_sharing_git_dir(const workspace::Registry& registry,
                                                       const fs::path& checkout,
                                                       std::string_view name) {
  const std::optional<fs::path> own = common_git_dir(checkout);
  if (!own) return std::nullopt;
  for (const auto& [other, entry] : registry.repos) {
    if (other == name) continue;
    // As `repo_checkout` builds it: a blank path joins the name onto the root.
    if (text::is_blank(entry.path) && !workspace::is_usable_repo_name(other)) continue;
    const std::optional<fs::path> theirs =
        common_git_dir(workspace::entry_checkout_path(registry.root, other, entry.path));
    std::error_code ec;
    if (theirs && fs::equivalent(*own, *theirs, ec) && !ec) return other;
  }
  return std::nullopt;
}

bool branch_awaits_merge(const workspace::Workspace& workspace, std::string_view repo,
                         std::string_view branch) {
  if (branch.empty()) return false;
  if (workspace.registry.repos.count(std::string(repo)) == 0) return false;
  std::filesystem::path checkout;
  try {
    checkout = workspace::repo_checkout(workspace, repo);
  } catch (const Error&) {
    return false;
  }
  return run_git_operation_or(false, [&] {
    const Repository repo = open_repository(checkout);
    if (rev_parse(*repo, branch).empty()) return false;
    const std::string base = default_branch(checkout, *repo);
    if (rev_parse(*repo, base).empty()) return true;
    return !is_ancestor(*repo, branch, base);
  });
}

} // namespace ovrin::git
