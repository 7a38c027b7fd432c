#pragma once
// `ovrin sync`: bring registered repositories' default branches up to date
// with their remotes, one after another, and say where each one stands.

#include "cli/commands.hpp"
#include "workspace/workspace.hpp"

namespace ovrin::cli {

// Syncs REPO, or every registered repository in name order. A repository
// that fails (no remote, a failed fetch or move) is printed and counted and
// the next one follows; the command then fails with "{} repositories could
// not be synced". An unusable name ends the command at once.
void sync_command(const workspace::Workspace& workspace, const command::Sync& command);

} // namespace ovrin::cli
