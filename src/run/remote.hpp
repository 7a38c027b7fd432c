#pragma once
// A repository's remote and the forge its review requests go to, as runs and
// the command line resolve them: the stanza first, then the checkout itself.

#include "workspace/forge.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::run {

// The stanza's `remote` (trimmed) when set and not blank; else the checkout's
// `origin` URL when the repository is registered and has one; else nullopt.
std::optional<std::string> resolve_remote(const workspace::Workspace& workspace,
                                          const workspace::Operator* config, std::string_view repo);

// Where a run's branch is pushed: the stanza's `remote` as `resolve_remote`
// takes it, else where `git push origin` would send it from the checkout
// (`remote.origin.pushurl`, else `remote.origin.url`); nullopt when none.
// Credentials follow the URL given here, so a token never goes to the fetch
// URL's host when the push goes elsewhere.
std::optional<std::string> resolve_push_remote(const workspace::Workspace& workspace,
                                               const workspace::Operator* config,
                                               std::string_view repo);

// The stanza's `host` when it names a forge; else the forge of the URL's host.
workspace::Forge forge_for_repo(const workspace::Operator* config, std::string_view repo,
                                std::string_view url);

} // namespace ovrin::run
