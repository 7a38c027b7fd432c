#pragma once
// The commands that show the registered repositories.

#include "cli/commands.hpp"
#include "workspace/workspace.hpp"

namespace ovrin::cli {

// `ovrin add`: bring a checkout into being (adopt, clone or create), prepare
// it for runs, then register it. Registration comes last, so a failed add
// leaves nothing registered and a second add adopts what the first made.
void add_command(workspace::Workspace& workspace, const command::Add& command);

// `ovrin list`: one line per registered repository with its remote.
void list_command(const workspace::Workspace& workspace);

} // namespace ovrin::cli
