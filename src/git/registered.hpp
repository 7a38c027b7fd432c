#pragma once
// Registered repositories that can be worked on: the name is in the registry
// and its checkout opens as a git repository. These live with the git layer
// because the answer needs it; the workspace itself stays free of libgit2.

#include "workspace/workspace.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

// Yes when the name is registered and its checkout is a git repository.
bool repo_is_usable(const workspace::Workspace& workspace, std::string_view name);

// Every registered repository when `names` is empty; else the names as given
// (order and duplicates kept) once each passes `repo_is_usable`. The first
// that does not fails the call with "no such repository `{}`".
std::vector<std::string> select_repos(const workspace::Workspace& workspace,
                                      const std::vector<std::string>& names);

} // namespace ovrin::git
