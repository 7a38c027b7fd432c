#pragma once
// Making a repository ready for runs to push into: what `add` does to a
// checkout it registers, and what adopting, syncing and the daemon need to
// see done.

#include "git/pre_receive_hook.hpp"

#include <filesystem>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

// Prepares the repository at `path` for runs that treat `branch` as its
// default branch, in this order: throws "{branch} is not a valid branch name"
// when `is_valid_branch_name` refuses it, before anything is written; sets
// `receive.autogc=false` and `receive.denyCurrentBranch=refuse` (only a help:
// a failure to write them is ignored); throws when the repository has branches
// under `ovrin/`, which collide with the run branch; records `branch` as
// `ovrin.defaultBranch`; installs the pre-receive hook protecting it and
// returns how that went. The repository is opened once, after the name is
// checked; one that cannot be opened fails under "recording the default
// branch of {path}".
HookInstall prepare_for_runs(fs::path path, std::string branch);

} // namespace ovrin::git
