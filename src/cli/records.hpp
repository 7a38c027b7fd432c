#pragma once
// The commands over the permanent run records: `runs`, `log`, `watch`,
// `cancel`, the reports of `usage` and `metrics`, and the upkeep of `gc`.

#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace ovrin::cli {

void runs_command(const workspace::Workspace& workspace, std::size_t limit);
void log_command(const workspace::Workspace& workspace, const std::optional<std::string>& id);
void watch_command(const workspace::Workspace& workspace, const std::optional<std::string>& id);
void cancel_command(const workspace::Workspace& workspace, const std::string& id);
// Reaps stale runs, strips finished run directories but the newest `keep`,
// then deletes merged legacy run branches; fails only before it starts.
void gc_command(const workspace::Workspace& workspace, std::size_t keep);
// The usage and metrics reports, of one registered repository when named
// ("no such repository `{}`" otherwise).
void usage_command(const workspace::Workspace& workspace, const std::optional<std::string>& repo);
void metrics_command(const workspace::Workspace& workspace, const std::optional<std::string>& repo);

// One line of `ovrin runs` (exposed for tests).
std::string run_listing_line(const workspace::RunRecord& record);

} // namespace ovrin::cli
