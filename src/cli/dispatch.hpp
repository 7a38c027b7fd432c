#pragma once
// The body of every command: load the workspace, then run the one handler the
// parsed command names. Errors climb unchanged to the program entry.

#include "cli/commands.hpp"

namespace ovrin::cli {

void dispatch_command(Cli cli);

} // namespace ovrin::cli
