#pragma once
// `ovrin adopt`: moving a workspace of the older layout, one bare origin per
// repository under `<home>/repos`, onto the person's own checkouts. No branch
// is lost on the way: what only a bare origin holds is copied into the
// checkout, and bare origins holding work that could not be copied are
// reported and kept.

#include "base/time.hpp"
#include "cli/commands.hpp"
#include "workspace/workspace.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::cli {

// `ovrin adopt [--root <dir>] [--dry-run]`. Fails without changing anything
// while the daemon or a run is alive (not checked with `--dry-run`), and
// when no bare origin has a checkout under the root. The registry keeps a
// "~/" root as typed and any other relative root made absolute. A bare
// origin that cannot be read, and a checkout whose `origin` is the bare
// origin being moved away, are reported on the repository's line and need
// attention; an unread origin also keeps the advice to remove the moved
// origins back.
void adopt_command(const workspace::Workspace& workspace, const command::Adopt& command);

// The names of the bare origins in `dir`: every entry ending in ".git" whose
// name is UTF-8, without the suffix, in byte order. Throws "listing {dir}"
// over the operating system's error.
std::vector<std::string> bare_origin_names(const std::filesystem::path& dir);

// The registry `adopt` writes: `root` as typed, then an empty `[repos]`
// entry per name, so each checkout is `<root>/<name>`. Keys that are not
// bare TOML keys are quoted ("foo.js" would otherwise be a dotted key).
std::string adopt_registry_text(std::string_view root, const std::vector<std::string>& names);

// "repos.retired-2026-12-12T083000Z": where the bare origins go, stamped in UTC.
std::string retired_origins_name(time::TimePoint at);

// A run lock whose owner is alive, and that owner's pid.
struct LiveLock {
  std::filesystem::path path;
  long long pid = 0;
  bool operator==(const LiveLock&) const = default;
};

// The first run lock under `<home>/locks` (in name order) whose owner is
// alive (liveness alone: a live pid that cannot be identified still counts);
// nothing when there is none, no such directory, or it cannot be read.
std::optional<LiveLock> live_run_lock(const std::filesystem::path& home);

} // namespace ovrin::cli
