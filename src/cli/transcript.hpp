#pragma once
// `ovrin transcript [WHAT]`: what the model said and did in one run, found by
// its id, by a commit it made (the commit's `Ovrin-Run:` trailer, in the
// repository of the current directory), or as the newest run.

#include "workspace/workspace.hpp"

#include <optional>
#include <string>

namespace ovrin::cli {

void transcript_command(const workspace::Workspace& workspace,
                        const std::optional<std::string>& what);

} // namespace ovrin::cli
