#pragma once
// Branch listings and where a branch is checked out, asked of an open
// repository or of the one at a path. Each call is one git operation and never
// fails: a failure gives an empty list or nullopt, which every caller treats as
// "nothing there".

#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// The local branches (under refs/heads/) by short name, in the order of
// their full names.
std::vector<std::string> list_branches(git_repository& repo);
std::vector<std::string> list_branches(fs::path path);

// The short names, in full-name order, of the direct references under
// `prefixes` (as `list_refs_sorted` matches them) whose tip is contained in
// `base` (`merged` true) or has commits `base` lacks (`merged` false). Empty
// when `base` does not resolve.
std::vector<std::string> list_branches_under(git_repository& repo, const std::string& base,
                                             const std::vector<std::string>& prefixes, bool merged);
std::vector<std::string> list_branches_under(fs::path path, std::string base,
                                             std::vector<std::string> prefixes, bool merged);

// Run branches not yet merged into the default branch: the shared
// `refs/heads/ovrin` (and anything below it) and the legacy
// `refs/heads/skav/...`. Of `repo`, the repository at `path` (the key of its
// cached default branch), or of the repository at `path`, opened once.
std::vector<std::string> list_run_branches(git_repository& repo, const fs::path& path);
std::vector<std::string> list_run_branches(fs::path path);

// The work tree that has `branch` checked out, absolute; nullopt when none.
std::optional<fs::path> branch_checked_out_at(fs::path path, std::string branch);

} // namespace ovrin::git
