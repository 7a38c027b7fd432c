#pragma once
// Rescuing a branch from one repository on this machine into another: `adopt`
// moves branches that only an old bare origin still holds into the checkout
// that replaces it.

#include <filesystem>
#include <string>

namespace ovrin::git {

// Copies `refs/heads/<branch>` of the repository at `source` into the one at
// `destination`: every object reachable from its tip that the destination
// lacks, then the branch itself, which must not exist there yet (reflog
// "ovrin: copied from {source}"). Fails when either repository cannot be
// opened; with "no `{branch}` in {source}" when the source has no such
// branch; with the object copy's failures; with a stale_ref error when the
// destination has the branch already. Objects copied before a failure stay.
void copy_branch(std::filesystem::path source, std::filesystem::path destination,
                 std::string branch);

} // namespace ovrin::git
