/*
 * Keeps the registry file and its in-memory form in step: parsing and rendering are inverse steps,
 * and reading and saving wrap them with file access. A plain save writes whatever the workspace
 * holds. A change goes through `update_registry`, which takes the lock, reads the file again,
 * applies the edit and saves, so that it never builds on a stale copy.
 */
#include "workspace/registry.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/lock_file.hpp"
#include "base/strict_toml.hpp"
#include "workspace/workspace.hpp"

#include <cerrno>
#include <chrono>
#include <fmt/format.h>

namespace ovrin::workspace {

std::string default_registry_root() {
  return "~/telvarine";
}

Registry default_registry() {
  return Registry{default_registry_root(), {}};
}

Registry parse_registry(std::string_view text) {
  const auto doc = strict_toml::Document::parse(text);
  // Starting from the default means a text without `root` keeps the built-in one.
  Registry registry = default_registry();
  strict_toml::TableReader(doc, "struct Registry")
      .field({"root"},
             [&](const toml::node& node) { registry.root = strict_toml::read_string(doc, node); })
      .field({"repos"},
             [&](const toml::node& node) {
               strict_toml::read_map(
                   doc, node, "a map", [&](const std::string& name, const toml::node& value) {
                     // A fresh entry for each table, so one that names no `path` ends up blank.
                     RepoEntry entry;
                     strict_toml::TableReader(doc, "struct RepoEntry")
                         .field({"path"},
                                [&](const toml::node& path) {
                                  entry.path = strict_toml::read_string(doc, path);
                                })
                         .read(value);
                     registry.repos.emplace(name, std::move(entry));
                   });
             })
      .read(doc.root());
  return registry;
}

std::string render_registry(const Registry& registry) {
  std::string text = fmt::format("root = {}\n", strict_toml::quote_string(registry.root));
  if (registry.repos.empty()) {
    text += "\n[repos]\n";
    return text;
  }
  for (const auto& [name, entry] : registry.repos) {
    text += fmt::format("\n[repos.{}]\n", strict_toml::quote_key(name));
    // A blank path is left out and reads back as blank, so nothing is lost on the way.
    if (!entry.path.empty())
      text += fmt::format("path = {}\n", strict_toml::quote_string(entry.path));
  }
  return text;
}

Registry read_registry(const std::filesystem::path& home) {
  const std::filesystem::path path = registry_path(home);
  std::string text;
  try {
    text = files::read_text_file(path);
  } catch (const Error& e) {
    // Only absence counts as an empty registry. If other read failures did too, the next update
    // would write the defaults over a file that merely could not be read.
    if (e.os_code() == ENOENT) return default_registry();
    throw Error(fmt::format("reading {}", path.string()), e);
  }
  return with_context([&] { return fmt::format("parsing {}", path.string()); },
                      [&] { return parse_registry(text); });
}

void save_registry(const Workspace& workspace) {
  files::write_file_atomic(registry_path(workspace.home), render_registry(workspace.registry));
}

void update_registry(Workspace& workspace, const std::function<bool(Registry&)>& change) {
  // A change is a read and a write of a small file: a lock held for a whole
  // minute belongs to a process that is stuck, and waiting on is pointless.
  const LockFile lock =
      LockFile::acquire(registry_lock_path(workspace.home), std::chrono::minutes(1));
  // Read after the lock is taken, and the lock is held until this function returns, so no other
  // holder can write between this read and the save.
  Registry registry = read_registry(workspace.home);
  const bool save = change(registry);
  // Must come before the save, which writes `workspace.registry`. If `change` throws, the
  // workspace's registry is left as it was.
  workspace.registry = std::move(registry);
  if (save) save_registry(workspace);
}

bool forget_registry_entry(Workspace& workspace, std::string_view name) {
  bool found = false;
  update_registry(workspace, [&](Registry& registry) {
    // `erase` returns 0 or 1 here, and that one result decides both whether to save and what the
    // caller is told.
    found = registry.repos.erase(std::string(name)) != 0;
    return found;
  });
  return found;
}

} // namespace ovrin::workspace
