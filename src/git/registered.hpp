#pragma once
// Registered repositories that can be worked on: the name is in the registry
// and its checkout opens as a git repository; and whether a branch of one
// still waits to be merged. These live with the git layer because the answers
// need it; the workspace itself stays free of libgit2.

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

// True when `branch` exists and holds commits its repository's default
// branch does not contain; false for an empty or unknown branch or an
// unregistered repository; true when the default branch does not resolve.
bool branch_awaits_merge(const workspace::Workspace& workspace, std::string_view repo,
                         std::string_view branch);

} // namespace ovrin::git
