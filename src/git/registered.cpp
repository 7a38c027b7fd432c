#include "git/registered.hpp"

#include "base/error.hpp"
#include "git/repository.hpp"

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

} // namespace ovrin::git
