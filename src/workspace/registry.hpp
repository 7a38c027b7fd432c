#pragma once
// The repository registry, `repos.toml`: which repositories ovrin works on and
// where their checkouts are. Settings of a repository live elsewhere (its
// `[repos.<name>]` stanza of `operator.toml`); this file holds names and
// directories only.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ovrin::workspace {

struct Workspace;

// One `[repos.<name>]` table: the checkout directory, blank meaning
// `<root>/<name>`. A leading "~/" is expanded when the path is used.
struct RepoEntry {
  std::string path;
  bool operator==(const RepoEntry&) const = default;
};

// The whole file. `repos` is ordered byte-wise by name (case-sensitive).
struct Registry {
  std::string root;
  std::map<std::string, RepoEntry> repos;
  bool operator==(const Registry&) const = default;
};

// "~/telvarine": the directory holding checkouts whose entry names no path.
std::string default_registry_root();
Registry default_registry();

// Reads the text of `repos.toml` strictly: unknown keys, keys given twice and
// values of the wrong type are refused with the TOML reader's message.
Registry parse_registry(std::string_view text);

// The text `save_registry` writes: `root` first, then one table per entry in
// name order, each with its `path` unless that is empty; an empty `[repos]`
// table when there are none.
std::string render_registry(const Registry& registry);

// Reads `<home>/repos.toml`; the default registry when there is no such
// file. Failures: "reading {}" or "parsing {}" with the file's path over the
// cause.
Registry read_registry(const std::filesystem::path& home);

// Writes the workspace's registry to `<home>/repos.toml`, replacing it whole
// through a temporary sibling. Failures: "writing {}" / "replacing {}".
// Nothing guards a plain save against another process's change; commands
// that change the registry use `update_registry`.
void save_registry(const Workspace& workspace);

// Changes the registry as one step against every other process: under the
// registry's lock (`registry_lock_path`) it reads the file afresh, lets
// `change` edit that copy, and saves it when `change` returns true. So two
// commands that register repositories at once both end up in the file, each
// on top of the other's change. `workspace.registry` becomes the registry as
// read and changed. Throws what `change` throws (nothing saved then), the
// reading and saving failures above, or an Error of kind timeout when the
// lock stays held by a live process for a minute.
void update_registry(Workspace& workspace, const std::function<bool(Registry&)>& change);

// Removes the entry named exactly `name` and saves (through
// `update_registry`); false (and nothing written) when there was none.
bool forget_registry_entry(Workspace& workspace, std::string_view name);

} // namespace ovrin::workspace
