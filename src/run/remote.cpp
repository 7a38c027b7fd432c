/*
 * Settles which remote a repository uses and which forge hosts it, letting the operator's stanza
 * win over what the checkout or URL says. Both resolvers share the stanza lookup and differ in
 * which origin URL they fall back to.
 */
#include "run/remote.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "git/repository.hpp"

namespace ovrin::run {

namespace {

// A missing config, a missing stanza and a blank remote all give nullopt, so "  " lets the caller
// fall back to origin.
std::optional<std::string> stanza_remote(const workspace::Operator* config, std::string_view repo) {
  if (config == nullptr) return std::nullopt;
  const auto* stanza = config->stanza(repo);
  if (stanza == nullptr) return std::nullopt;
  const std::string_view remote = text::trim(stanza->remote);
  if (remote.empty()) return std::nullopt;
  return std::string(remote);
}

bool is_registered(const workspace::Workspace& workspace, std::string_view repo) {
  return workspace.registry.repos.count(std::string(repo)) != 0;
}

} // namespace

// The stanza applies even to an unregistered repository; only the origin fallback needs a
// registered checkout.
std::optional<std::string> resolve_remote(const workspace::Workspace& workspace,
                                          const workspace::Operator* config,
                                          std::string_view repo) {
  if (auto remote = stanza_remote(config, repo)) return remote;
  if (!is_registered(workspace, repo)) return std::nullopt;
  return git::origin_url(workspace::repo_checkout(workspace, repo));
}

// Git lets origin push to another URL than it fetches from, hence the separate fallback.
std::optional<std::string> resolve_push_remote(const workspace::Workspace& workspace,
                                               const workspace::Operator* config,
                                               std::string_view repo) {
  if (auto remote = stanza_remote(config, repo)) return remote;
  if (!is_registered(workspace, repo)) return std::nullopt;
  return git::origin_push_url(workspace::repo_checkout(workspace, repo));
}

// `url` decides only when the stanza is absent or its host is unset or unparsable.
workspace::Forge forge_for_repo(const workspace::Operator* config, std::string_view repo,
                                std::string_view url) {
  if (config != nullptr) {
    if (const auto* stanza = config->stanza(repo)) {
      try {
        const auto forge = workspace::parse_forge(stanza->host);
        if (forge != workspace::Forge::unset) return forge;
      } catch (const Error&) {
        // A host word that does not parse falls back to the URL's host.
      }
    }
  }
  return workspace::forge_from_host(url);
}

} // namespace ovrin::run
