#pragma once
// Registered repositories that can be worked on: the name is in the registry
// and its checkout opens as a git repository; and whether a branch of one
// still waits to be merged. These live with the git layer because the answers
// need it; the workspace itself stays free of libgit2.

#include "workspace/workspace.hpp"

#include <filesystem>
#include <optional>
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

// Another registered name whose checkout is another directory of the same
// repository as `checkout` (a linked worktree of it, or the checkout it is a
// linked worktree of), the first in name order: one git directory holds the
// refs, the run branches and the hook of both, so one repository takes one
// name. nullopt when `checkout` is no repository's top, or no entry but
// `name` shares its git directory. Never fails: an entry whose checkout
// cannot be built or opened is skipped.
std::optional<std::string> other_entry_sharing_git_dir(const workspace::Registry& registry,
                                                       const std::filesystem::path& checkout,
                                                       std::string_view name);

// True when `branch` exists and holds commits its repository's default
// branch does not contain; false for an empty or unknown branch or an
// unregistered repository; true when the default branch does not resolve.
bool branch_awaits_merge(const workspace::Workspace& workspace, std::string_view repo,
                         std::string_view branch);

} // namespace ovrin::git
