#include "cli/config.hpp"

#include "base/error.hpp"
#include "base/output.hpp"
#include "workspace/config_listing.hpp"
#include "workspace/operator_config.hpp"

namespace ovrin::cli {

namespace {

// True when the invocation asks for no change at all.
bool config_flags_empty(const ConfigArgs& args) {
  return !args.in_loop && !args.no_loop && !args.triage && !args.no_triage && !args.pr &&
         !args.no_pr && !args.merge && !args.gate && !args.model && !args.remote && !args.host &&
         args.siblings.empty() && args.unset.empty();
}

} // namespace

void config_command(const workspace::Workspace& ws, const command::Config& command) {
  const bool empty = config_flags_empty(command.args);
  if (!command.repo) {
    if (!empty) throw Error("name a repository: `ovrin config <repo> --loop`");
    out::print(workspace::config_table_text(workspace::load_operator(ws.home)));
    return;
  }
  if (empty) {
    out::print(workspace::repo_stanza_text(workspace::load_operator(ws.home), *command.repo));
    return;
  }
  throw Error("editing with `config` is not available yet");
}

} // namespace ovrin::cli
