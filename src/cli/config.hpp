#pragma once
// `ovrin config`: read or write a repository's `[repos.<name>]` stanza.

#include "cli/commands.hpp"
#include "workspace/stanza_editor.hpp"
#include "workspace/workspace.hpp"

namespace ovrin::cli {

// The edit the options ask for. Of each twin switch only the later one is
// ever set; no `--sibling` at all leaves the siblings alone.
workspace::StanzaPatch stanza_patch_from_args(const ConfigArgs& args);

void config_command(const workspace::Workspace& workspace, const command::Config& command);

} // namespace ovrin::cli
