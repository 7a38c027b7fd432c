#include "workspace/workspace.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

namespace ovrin::workspace {

namespace {

// An environment variable read as text: nullopt with the reason when it is
// missing or not valid UTF-8.
struct EnvText {
  std::optional<std::string> value;
  std::string failure;
};

EnvText read_env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {std::nullopt, "environment variable not found"};
  if (!text::is_valid_utf8(raw))
    return {std::nullopt, "environment variable was not valid unicode"};
  return {std::string(raw), {}};
}

fs::path home_child(const fs::path& home, std::string_view dir, std::string_view name,
                    std::string_view extension) {
  require_usable_repo_name(name);
  return home / dir / fmt::format("{}{}", name, extension);
}

} // namespace

fs::path resolve_home() {
  const EnvText ovrin_home = read_env_text("OVRIN_HOME");
  if (ovrin_home.value) {
    const std::string_view trimmed = text::trim(*ovrin_home.value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  const EnvText home = read_env_text("HOME");
  if (!home.value) throw Error("HOME is unset.", Error(home.failure));
  return fs::path(*home.value) / ".ovrin";
}

Workspace load_workspace() {
  Workspace workspace;
  workspace.home = resolve_home();
  // Private from the start: runs hold copies of private checkouts, their
  // transcripts and records, which other local users have no business
  // reading whatever the umask says. A home the person made is theirs.
  files::make_owner_only_directories(workspace.home);
  files::make_owner_only_directories(runs_dir(workspace.home));

  workspace.registry = read_registry(workspace.home);
  return workspace;
}

fs::path runs_dir(const fs::path& home) {
  return home / "runs";
}
fs::path run_dir(const fs::path& home, std::string_view id) {
  return runs_dir(home) / id;
}
fs::path registry_path(const fs::path& home) {
  return home / "repos.toml";
}
fs::path registry_lock_path(const fs::path& home) {
  return home / "repos.toml.lock";
}
fs::path operator_toml_path(const fs::path& home) {
  return home / "operator.toml";
}
fs::path memory_dir(const fs::path& home) {
  return home / "memory";
}
fs::path reports_dir(const fs::path& home) {
  return home / "reports";
}
fs::path tasks_root(const fs::path& home) {
  return home / "tasks";
}

fs::path repo_tasks_dir(const fs::path& home, std::string_view name) {
  require_usable_repo_name(name);
  return tasks_root(home) / name;
}

fs::path repo_memory_path(const fs::path& home, std::string_view name) {
  return home_child(home, "memory", name, ".json");
}

fs::path repo_report_path(const fs::path& home, std::string_view name) {
  return home_child(home, "reports", name, ".jsonl");
}

fs::path repo_lock_path(const fs::path& home, std::string_view name) {
  return home_child(home, "locks", name, ".lock");
}

bool is_usable_repo_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return name.front() != '.';
}

void require_usable_repo_name(std::string_view name) {
  if (!is_usable_repo_name(name))
    throw Error(fmt::format("`{}` is not a usable repository name", name));
}

std::string stored_path(std::string_view typed) {
  if (typed.starts_with("~/")) return std::string(typed);
  const fs::path path{std::string(typed)};
  if (path.is_absolute()) return std::string(typed);
  fs::path absolute = fs::absolute(path).lexically_normal();
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
    absolute = absolute.parent_path();
  return absolute.string();
}

fs::path expand_home(std::string_view path) {
  if (path.substr(0, 2) == "~/") {
    const EnvText home = read_env_text("HOME");
    if (home.value) return fs::path(*home.value) / std::string(path.substr(2));
  }
  return fs::path(std::string(path));
}

fs::path entry_checkout_path(std::string_view root, std::string_view name,
                             std::string_view entry_path) {
  if (!text::is_blank(entry_path)) return expand_home(entry_path);
  return expand_home(root) / std::string(name);
}

fs::path repo_checkout(const Workspace& workspace, std::string_view name) {
  const auto it = workspace.registry.repos.find(std::string(name));
  if (it == workspace.registry.repos.end()) throw Error(no_such_repo_message(name));
  // A hand-written registry name such as "../x" or "/etc" must not be joined
  // onto the root: it would lead out of it.
  if (text::is_blank(it->second.path)) require_usable_repo_name(name);
  return entry_checkout_path(workspace.registry.root, name, it->second.path);
}

std::string no_such_repo_message(std::string_view name) {
  const std::string quoted = text::shell_quote(name);
  return fmt::format("no such repository `{}` — register your checkout with `ovrin add {} --path "
                     "<checkout>`, or clone one with `ovrin add {} --from <path-or-url>`",
                     text::printable(name), quoted, quoted);
}

std::string unusable_repo_message(const Workspace& workspace, std::string_view name) {
  if (workspace.registry.repos.count(std::string(name)) == 0) return no_such_repo_message(name);
  std::string where;
  try {
    where = files::path_text(repo_checkout(workspace, name));
  } catch (const Error& e) {
    return e.render();
  }
  return fmt::format("`{}` is registered at {}, which is not a git repository — put the "
                     "repository back there, or `ovrin forget {}`",
                     name, text::printable(where), name);
}

namespace {

// `path` with symbolic links and ".." resolved as far as it exists, and no
// trailing slash.
fs::path comparable_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = fs::absolute(path, ec).lexically_normal();
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
    resolved = resolved.parent_path();
  return resolved;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return comparable_path(a) == comparable_path(b);
}

} // namespace

std::optional<std::string> other_entry_with_checkout(const Registry& registry,
                                                     const fs::path& checkout,
                                                     std::string_view name) {
  for (const auto& [other, entry] : registry.repos) {
    if (other == name) continue;
    // As `repo_checkout` builds it: a blank path joins the name onto the root.
    if (text::is_blank(entry.path) && !is_usable_repo_name(other)) continue;
    if (same_directory(entry_checkout_path(registry.root, other, entry.path), checkout))
      return other;
  }
  return std::nullopt;
}

std::vector<std::string> repo_names(const Workspace& workspace) {
  std::vector<std::string> names;
  names.reserve(workspace.registry.repos.size());
  for (const auto& [name, entry] : workspace.registry.repos)
    names.push_back(name);
  return names;
}

std::vector<std::string> registry_paths(const Registry& registry) {
  std::vector<std::string> paths;
  const auto add = [&](std::string text) {
    for (const auto& existing : paths)
      if (existing == text) return;
    paths.push_back(std::move(text));
  };
  const auto add_both_forms = [&](std::string_view configured) {
    const std::string_view trimmed = text::trim(configured);
    if (trimmed.empty()) return;
    add(std::string(trimmed));
    add(expand_home(trimmed).string());
  };
  add_both_forms(registry.root);
  for (const auto& [name, entry] : registry.repos)
    add_both_forms(entry.path);
  return paths;
}

} // namespace ovrin::workspace
