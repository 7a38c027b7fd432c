#pragma once
// The commands that show the registered repositories.

#include "workspace/workspace.hpp"

namespace ovrin::cli {

// `ovrin list`: one line per registered repository with its remote.
void list_command(const workspace::Workspace& workspace);

} // namespace ovrin::cli
