#pragma once
// Where a repository's review requests go: GitHub (`gh pr create`), GitLab
// (`glab mr create`) or nowhere. A stanza's `host` key names it; when it does
// not, the host of the repository's remote URL decides.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovrin::workspace {

enum class Forge { github, gitlab, other, unset };

// "github", "gitlab", "other" ("unset" for unset).
std::string_view forge_name(Forge forge);

// A `host` text, trimmed and lower-cased: "" → unset, "github", "gitlab",
// "other" or "none" → other; anything else fails with "`{}` is not a known
// host (github, gitlab, other)".
Forge parse_forge(std::string_view host);

// The host and path of a remote URL, `scheme://[user@]host[:port]/path` or
// scp-like `[user@]host:path`; nullopt when it names no host.
std::optional<std::pair<std::string, std::string>> host_of_remote(std::string_view url);

// github for github.com and its subdomains, gitlab likewise, else other.
Forge forge_from_host(std::string_view url);

} // namespace ovrin::workspace
