/*
 * Decides which forge a repository belongs to, either from a configured word or from the host in
 * its remote URL. The URL route first splits the remote into host and path, then compares the
 * lowercased host with the known domains. An unknown configured word is an error, whereas an
 * unrecognised remote simply counts as `other`.
 */
#include "workspace/forge.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace ovrin::workspace {

std::string_view forge_name(Forge forge) {
  switch (forge) {
  case Forge::github:
    return "github";
  case Forge::gitlab:
    return "gitlab";
  case Forge::other:
    return "other";
  case Forge::unset:
    break;
  }
  return "unset";
}

Forge parse_forge(std::string_view host) {
  const std::string word = text::to_lower_ascii(text::trim(host));
  // Blank means no choice was made, which stays distinct from an explicit "other" or "none".
  if (word.empty()) return Forge::unset;
  if (word == "github") return Forge::github;
  if (word == "gitlab") return Forge::gitlab;
  if (word == "other" || word == "none") return Forge::other;
  throw Error(fmt::format("`{}` is not a known host (github, gitlab, other)", word));
}

std::optional<std::pair<std::string, std::string>> host_of_remote(std::string_view url) {
  url = text::trim(url);
  std::string_view host, path;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    // The last '@' ends the user part, so an '@' inside a password does not end up in the host.
    // The port is cut next: "user@host:22" gives "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    host = authority.substr(0, authority.find(':'));
    path = rest.substr(slash + 1);
  } else {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view before = url.substr(0, colon);
    // A slash or backslash before the first colon marks a file path such as "./a:b", not the
    // "user@host:path" form.
    if (before.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    path = url.substr(colon + 1);
    // "host:" alone names no repository. The URL branch differs: a slash with nothing after it is
    // accepted and gives an empty path.
    if (path.empty()) return std::nullopt;
    if (const std::size_t at = before.rfind('@'); at != std::string_view::npos)
      before = before.substr(at + 1);
    host = before;
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(std::string(host), std::string(path));
}

namespace {
bool is_host_or_subdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The dot before the suffix is what separates "ssh.github.com", which matches, from
  // "notgithub.com", which does not. The size test requires at least one character ahead of that
  // dot and keeps the index in range.
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}
} // namespace

Forge forge_from_host(std::string_view url) {
  const auto parts = host_of_remote(url);
  if (!parts) return Forge::other;
  const std::string host = text::to_lower_ascii(parts->first);
  if (is_host_or_subdomain(host, "github.com")) return Forge::github;
  if (is_host_or_subdomain(host, "gitlab.com")) return Forge::gitlab;
  return Forge::other;
}

} // namespace ovrin::workspace
