/*
 * Serves `ovrin config` in three ways: a table for the whole configuration, one repository's
 * stanza, or an edit of that stanza. The options are first folded into a patch where an unset
 * field means no change, and whether that patch is empty decides between printing and writing. An
 * edit reports the change lines that the stanza editor returns.
 */
#include "cli/config.hpp"

#include "base/error.hpp"
#include "base/output.hpp"
#include "git/registered.hpp"
#include "workspace/config_listing.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <fmt/format.h>

namespace ovrin::cli {

namespace {

// Folds a switch pair into three states: `--no-loop` gives false, a value to write, while neither
// switch gives nullopt, which leaves the key alone.
std::optional<bool> twin(bool on, bool off) {
  if (on) return true;
  if (off) return false;
  return std::nullopt;
}

void edit_stanza(const workspace::Workspace& ws, const std::string& name,
                 const workspace::StanzaPatch& patch) {
  // Only a warning: the edit still goes ahead, so a stanza can be written before its checkout is
  // registered.
  if (!git::repo_is_usable(ws, name))
    out::eprint(fmt::format("warning: no registered checkout for `{}` yet — `ovrin add {} --path "
                            "<checkout>` (or `--from <path-or-url>`)\n",
                            name, name));
  const std::vector<std::string> changes = workspace::edit_repo_stanza(ws.home, name, patch);
  if (changes.empty()) {
    out::print(fmt::format("[repos.{}] already says that — nothing written\n", name));
    return;
  }
  std::string text = workspace::operator_toml_path(ws.home).string() + ":\n";
  for (const auto& line : changes)
    text += "  " + line + "\n";
  out::print(text);
}

} // namespace

workspace::StanzaPatch stanza_patch_from_args(const ConfigArgs& args) {
  workspace::StanzaPatch patch;
  patch.loop = twin(args.in_loop, args.no_loop);
  patch.triage = twin(args.triage, args.no_triage);
  patch.pr = twin(args.pr, args.no_pr);
  patch.merge = args.merge;
  patch.gate = args.gate;
  patch.model = args.model;
  patch.remote = args.remote;
  patch.host = args.host;
  // Runs clone siblings from wherever they are started: "../lib" must keep
  // meaning the directory it named when it was typed.
  if (!args.siblings.empty()) {
    std::vector<std::string> siblings;
    for (const std::string& sibling : args.siblings)
      siblings.push_back(workspace::stored_path(sibling));
    patch.siblings = std::move(siblings);
  }
  patch.unset = args.unset;
  return patch;
}

void config_command(const workspace::Workspace& ws, const command::Config& command) {
  const workspace::StanzaPatch patch = stanza_patch_from_args(command.args);
  const bool empty = workspace::config_flags_empty(patch);
  if (!command.repo) {
    // Options need a target, so they are refused here before the configuration is even loaded.
    if (!empty) throw Error("name a repository: `ovrin config <repo> --loop`");
    out::print(workspace::config_table_text(workspace::load_operator(ws.home)));
    return;
  }
  if (empty) {
    out::print(workspace::repo_stanza_text(workspace::load_operator(ws.home), *command.repo));
    return;
  }
  edit_stanza(ws, *command.repo, patch);
}

} // namespace ovrin::cli
