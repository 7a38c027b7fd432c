#pragma once
// `ovrin config`: read or write a repository's `[repos.<name>]` stanza.

#include "cli/commands.hpp"
#include "workspace/workspace.hpp"

namespace ovrin::cli {

void config_command(const workspace::Workspace& workspace, const command::Config& command);

} // namespace ovrin::cli
