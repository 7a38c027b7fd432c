#include "cli/repos.hpp"

#include "base/error.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "run/remote.hpp"
#include "workspace/operator_config.hpp"

#include <algorithm>
#include <optional>

namespace ovrin::cli {

namespace {

std::optional<workspace::Operator> load_optional_operator(const std::filesystem::path& home) {
  try {
    return workspace::load_operator(home);
  } catch (const Error&) {
    return std::nullopt;
  }
}

} // namespace

void list_command(const workspace::Workspace& ws) {
  const auto names = workspace::repo_names(ws);
  if (names.empty()) {
    out::print("no repositories yet — add one with `ovrin add <name> --from <path-or-url>`\n");
    return;
  }
  const auto config = load_optional_operator(ws.home);
  const workspace::Operator* config_ptr = config ? &*config : nullptr;
  std::size_t width = 0;
  for (const auto& name : names)
    width = std::max(width, text::char_count(name));

  std::string listing;
  for (const auto& name : names) {
    listing += text::pad_right(name, width);
    listing += "  ";
    const auto remote = run::resolve_remote(ws, config_ptr, name);
    if (!remote) {
      listing += "(no remote)\n";
      continue;
    }
    listing += *remote;
    const auto forge = run::forge_for_repo(config_ptr, name, *remote);
    if (forge == workspace::Forge::github || forge == workspace::Forge::gitlab)
      listing += "  (" + std::string(workspace::forge_name(forge)) + ")";
    listing += '\n';
  }
  out::print(listing);
}

} // namespace ovrin::cli
