#pragma once
// `ovrin merge`: land a reviewed run branch on a repository's local default
// branch, close the tasks that waited for it, and on request delete it.
// Nothing is pushed.

#include "cli/commands.hpp"
#include "workspace/workspace.hpp"

namespace ovrin::cli {

// Merges BRANCH into the default branch of REPO's checkout, only as the
// commit the newest run that published it recorded (refused with nothing
// changed when no run vouches for it, or when it moved since), and prints the
// move ("{} already has {}", or the range with how the checkout followed and
// the push hint), then "task {}: review → done" for each task closed. With
// `--delete` the branch goes only while it still points at what landed:
// "deleted {}", or "kept {}: {}" with the reason (still a success). Fails
// with "no such repository `{}`", the merge's errors, or its refusal as
// "{reason} — {hint}".
void merge_command(const workspace::Workspace& workspace, const command::Merge& command);

} // namespace ovrin::cli
