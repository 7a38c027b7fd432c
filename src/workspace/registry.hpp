#pragma once
// The repository registry, `repos.toml`: which repositories ovrin works on and
// where their checkouts are. Settings of a repository live elsewhere (its
// `[repos.<name>]` stanza of `operator.toml`); this file holds names and
// directories only.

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

// Writes the workspace's registry to `<home>/repos.toml`, replacing it whole
// through a temporary sibling. Failures: "writing {}" / "replacing {}".
void save_registry(const Workspace& workspace);

// Removes the entry named exactly `name` and saves; false (and nothing
// written) when there was none.
bool forget_registry_entry(Workspace& workspace, std::string_view name);

} // namespace ovrin::workspace
