#include "workspace/registry.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/strict_toml.hpp"
#include "workspace/workspace.hpp"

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
  Registry registry = default_registry();
  strict_toml::TableReader(doc, "struct Registry")
      .field({"root"},
             [&](const toml::node& node) { registry.root = strict_toml::read_string(doc, node); })
      .field({"repos"},
             [&](const toml::node& node) {
               strict_toml::read_map(
                   doc, node, "a map", [&](const std::string& name, const toml::node& value) {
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
    if (!entry.path.empty())
      text += fmt::format("path = {}\n", strict_toml::quote_string(entry.path));
  }
  return text;
}

void save_registry(const Workspace& workspace) {
  files::write_file_atomic(registry_path(workspace.home), render_registry(workspace.registry));
}

bool forget_registry_entry(Workspace& workspace, std::string_view name) {
  if (workspace.registry.repos.erase(std::string(name)) == 0) return false;
  save_registry(workspace);
  return true;
}

} // namespace ovrin::workspace
