#include "cli/repos.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/libgit.hpp"
#include "git/local_config.hpp"
#include "git/network/clone.hpp"
#include "git/prepare.hpp"
#include "git/refs.hpp"
#include "git/registered.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"
#include "run/remote.hpp"
#include "workspace/forge.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace ovrin::cli {

namespace {

std::optional<workspace::Operator> load_optional_operator(const std::filesystem::path& home) {
  // Most homes have none; looking first spares `list` two exceptions.
  std::error_code missing;
  if (!std::filesystem::exists(workspace::operator_toml_path(home), missing)) return std::nullopt;
  try {
    return workspace::load_operator(home);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The registry keeps the path as typed, and every later command (the daemon
// among them, started elsewhere) resolves it: a relative path is made
// absolute against the directory `add` runs in. A "~/" path stays as typed.
std::string registry_path_text(const std::optional<std::string>& option) {
  if (!option) return "";
  const std::string trimmed(text::trim(*option));
  if (trimmed.empty() || trimmed.rfind("~/", 0) == 0) return trimmed;
  const std::filesystem::path path(trimmed);
  if (path.is_absolute()) return trimmed;
  return std::filesystem::absolute(path).lexically_normal().string();
}

void bring_checkout_into_being(const std::filesystem::path& checkout, const command::Add& command,
                               const std::string& init_branch) {
  if (git::is_repository_top(checkout)) return;
  if (command.from) {
    const auto parent = checkout.parent_path();
    if (parent.empty() || parent == checkout) throw Error("the repository path has no parent");
    with_context([&] { return fmt::format("creating {}", parent.string()); },
                 [&] { files::make_directories(parent); });
    with_context(
        [&] {
          return fmt::format("cloning {} into {}", git::remote_for_display(*command.from),
                             checkout.string());
        },
        [&] { git::clone_repo(*command.from, checkout); });
    return;
  }
  with_context([&] { return fmt::format("creating {}", checkout.string()); },
               [&] { files::make_directories(checkout); });
  with_context([&] { return fmt::format("initialising {}", checkout.string()); },
               [&] { git::init_repository(checkout, init_branch); });
}

std::string choose_default_branch(const std::filesystem::path& checkout,
                                  const command::Add& command) {
  const std::string given(text::trim(command.default_branch));
  if (!given.empty() && given != "main") return given;
  if (command.from) {
    // Asking the source is only a help: any failure falls through quietly.
    try {
      if (auto branch = git::source_head_branch(checkout, *command.from)) return *branch;
    } catch (const Error&) {
    }
  }
  return git::read_default_branch(checkout);
}

// A default branch that is not there would be recorded and guarded by the
// hook, and every run would then fail to find its base.
void refuse_missing_default_branch(const std::filesystem::path& checkout,
                                   const std::string& branch) {
  if (git::branch_can_be_default(checkout, branch)) return;
  const std::string where = text::shell_quote(files::path_text(checkout));
  throw Error(fmt::format("there is no branch `{}` in {} — runs start from the default branch and "
                          "the hook guards it; name one that exists with `--default-branch "
                          "<branch>` (`git -C {} branch` lists them)",
                          text::printable(branch), text::printable(files::path_text(checkout)),
                          where));
}

// One checkout, one registration: a second name would carry its own runs
// and, once either is forgotten, take away the hook that protects the other.
void refuse_shared_checkout(const workspace::Registry& registry,
                            const std::filesystem::path& checkout, const std::string& name) {
  if (const std::optional<std::string> other =
          workspace::other_entry_with_checkout(registry, checkout, name))
    throw Error(fmt::format("{} is registered already, as `{}` — one checkout takes one name: "
                            "work with `{}`, or `ovrin forget {}` first to register it as `{}`",
                            checkout.string(), *other, *other, *other, name));
  // A linked worktree has a directory of its own but the refs, run branches
  // and hook of the repository it belongs to.
  if (const std::optional<std::string> other =
          git::other_entry_sharing_git_dir(registry, checkout, name))
    throw Error(fmt::format("{} shares its git directory with `{}` — one repository takes one "
                            "name: work with `{}`, or `ovrin forget {}` first to register it as "
                            "`{}`",
                            checkout.string(), *other, *other, *other, name));
}

void print_add_summary(const std::string& name, const std::filesystem::path& checkout) {
  std::string summary =
      fmt::format("added {} → {}\n", name, text::printable(files::path_text(checkout)));
  summary += fmt::format("default branch: {}\n", text::printable(git::default_branch(checkout)));
  if (const auto url = git::origin_url(checkout)) {
    summary += fmt::format("remote: {} ({})\n", text::printable(git::remote_for_display(*url)),
                           workspace::forge_name(workspace::forge_from_host(*url)));
  } else {
    summary += "remote: none — the work stays in the local checkout (`ovrin config <repo> "
               "--remote <url>` to push somewhere)\n";
  }
  out::print(summary);
}

} // namespace

void add_command(workspace::Workspace& ws, const command::Add& command) {
  const std::string& name = command.name;
  if (!workspace::is_usable_repo_name(name))
    throw Error(fmt::format("`{}` is not a usable repository name (letters, digits, - _ . only, "
                            "no leading dot, ≤64 chars)",
                            name));
  if (ws.registry.repos.count(name) != 0)
    throw Error(fmt::format("`{}` is already registered at {}", name,
                            workspace::repo_checkout(ws, name).string()));

  const std::string path_text = registry_path_text(command.path);
  // The registry is UTF-8 text: a path that is not would be registered as
  // another one than the checkout made here.
  if (!text::is_valid_utf8(path_text))
    throw Error(fmt::format("the repository path `{}` is not valid UTF-8; use a path that is",
                            text::decode_lossy(path_text)));
  const auto checkout = workspace::entry_checkout_path(ws.registry.root, name, path_text);
  const std::string trimmed_branch(text::trim(command.default_branch));
  // Refused before anything is made: the name goes into the configuration and
  // the hook script.
  if (!trimmed_branch.empty()) git::require_valid_branch_name(trimmed_branch);
  refuse_shared_checkout(ws.registry, checkout, name);
  bring_checkout_into_being(checkout, command, trimmed_branch.empty() ? "main" : trimmed_branch);

  if (command.remote && !text::is_blank(*command.remote)) {
    const std::string url(text::trim(*command.remote));
    with_context(
        [&] {
          return fmt::format("pointing {} at {}", checkout.string(), git::remote_for_display(url));
        },
        [&] {
          git::run_git_operation([&] {
            const auto repo = git::open_repository(checkout);
            git::set_origin_remote(*repo, url);
          });
        });
  }
  const std::string branch = choose_default_branch(checkout, command);
  refuse_missing_default_branch(checkout, branch);
  git::prepare_for_runs(checkout, branch);

  // Read afresh under the registry's lock, so a concurrent add is kept.
  workspace::update_registry(ws, [&](workspace::Registry& registry) {
    if (const auto it = registry.repos.find(name); it != registry.repos.end())
      throw Error(fmt::format(
          "`{}` is already registered at {}", name,
          workspace::entry_checkout_path(registry.root, name, it->second.path).string()));
    refuse_shared_checkout(registry, checkout, name);
    registry.repos[name] = workspace::RepoEntry{path_text};
    return true;
  });
  print_add_summary(name, checkout);
}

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
    width = std::max(width, text::char_count(text::printable(name)));

  std::string listing;
  for (const auto& name : names) {
    listing += text::pad_right(text::printable(name), width);
    listing += "  ";
    const auto remote = run::resolve_remote(ws, config_ptr, name);
    if (!remote) {
      listing += "(no remote)\n";
      continue;
    }
    listing += text::printable(git::remote_for_display(*remote));
    const auto forge = run::forge_for_repo(config_ptr, name, *remote);
    if (forge == workspace::Forge::github || forge == workspace::Forge::gitlab)
      listing += "  (" + std::string(workspace::forge_name(forge)) + ")";
    listing += '\n';
  }
  out::print(listing);
}

} // namespace ovrin::cli
