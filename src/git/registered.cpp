#include "git/registered.hpp"

#include "base/error.hpp"
#include "git/default_branch.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>

namespace ovrin::git {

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
  if (rev_parse(checkout, std::string(branch)).empty()) return false;
  const std::string base = default_branch(checkout);
  if (rev_parse(checkout, base).empty()) return true;
  return !is_ancestor(checkout, std::string(branch), base);
}

} // namespace ovrin::git
