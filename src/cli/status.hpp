#pragma once
// `ovrin status`: one screen that says what the runner is doing (the daemon,
// today's runs, the runs in flight, each repository's queue) and what waits
// for the person (proposals, questions, stuck tasks). It only reads: no
// file, task, record, lock or branch changes, and stale runs are shown, not
// swept (`gc` reaps them).

#include "cli/commands.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::cli {

// The runs of today's UTC date (`created_at` starting with it) whose mode is
// task, triage, fix or incident; prompt runs are not the runner's own work.
// 0 when the records cannot be listed.
std::uint32_t count_runs_today(const std::filesystem::path& home);

// The whole screen for the repositories named (every registered one when
// none is). Fails, before anything is gathered, with "no such repository
// `{}`" for a name that is not a registered git checkout.
std::string status_screen(const workspace::Workspace& workspace,
                          const std::vector<std::string>& repos);

// Prints `status_screen`.
void status_command(const workspace::Workspace& workspace, const command::Status& command);

} // namespace ovrin::cli
