#include "git/remote_url.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <array>
#include <fmt/format.h>

namespace ovrin::git {

namespace {

constexpr std::string_view file_scheme = "file://";
constexpr std::array<std::string_view, 3> ssh_schemes = {"ssh://", "ssh+git://", "git+ssh://"};

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// git decodes a URL's percent escapes before splitting it; a '%' that does
// not start a valid escape stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 &&
        text::hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 +
                                      text::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string_view> ssh_scheme_rest(std::string_view remote) {
  for (const std::string_view scheme : ssh_schemes)
    if (remote.substr(0, scheme.size()) == scheme) return remote.substr(scheme.size());
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!is_digit(c)) return false;
  return true;
}

[[noreturn]] void not_ssh(std::string_view remote) {
  throw Error(fmt::format("`{}` is not an ssh remote", text::hide_url_passwords(remote)));
}

// "host", "host:port", "[v6]", "[v6]:port"; the user part is already split off.
void split_host_port(std::string_view text, SshTarget& target, std::string_view remote) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) not_ssh(remote);
    target.host += std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return;
    if (rest.front() != ':' || !all_digits(rest.substr(1))) not_ssh(remote);
    target.port = std::string(rest.substr(1));
    return;
  }
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && text.find(':') == colon) {
    // An empty port ("host:") is git's "no port" too.
    const std::string_view port = text.substr(colon + 1);
    if (!port.empty() && !all_digits(port)) not_ssh(remote);
    if (!port.empty()) target.port = std::string(port);
    text = text.substr(0, colon);
  }
  target.host += std::string(text);
}

SshTarget parse_ssh_url(std::string_view remote, std::string_view rest) {
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : percent_decode(rest.substr(slash));
  // "ssh://host/~user/repo" names a path relative to that user's home, which
  // the remote shell expands; everything else is absolute.
  if (path.size() > 1 && path[1] == '~') path.erase(0, 1);
  SshTarget target;
  std::string_view host_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    target.host = percent_decode(authority.substr(0, at)) + "@";
    host_port = authority.substr(at + 1);
  }
  split_host_port(host_port, target, remote);
  target.host = percent_decode(target.host);
  if (target.host.empty() || target.host.back() == '@') not_ssh(remote);
  target.path = std::move(path);
  return target;
}

SshTarget parse_scp_like(std::string_view remote) {
  // The host ends at the first ':' outside brackets: "[host:22]:repo",
  // "user@[::1]:repo".
  std::size_t at = remote.find("@[");
  std::size_t start = at == std::string_view::npos ? 0 : at + 1;
  std::size_t colon;
  if (remote.substr(start, 1) == "[") {
    const std::size_t close = remote.find(']', start);
    if (close == std::string_view::npos) not_ssh(remote);
    colon = remote.find(':', close);
  } else {
    colon = remote.find(':');
  }
  if (colon == std::string_view::npos) not_ssh(remote);
  const std::string_view host_part = remote.substr(0, colon);
  SshTarget target;
  std::string_view host_port = host_part;
  if (!host_part.empty() && host_part.front() == '[') {
    // "[user@host:port]" keeps everything in the brackets.
    const std::string_view inner = host_part.substr(1, host_part.size() - 2);
    if (host_part.back() != ']') not_ssh(remote);
    if (const std::size_t user_at = inner.rfind('@'); user_at != std::string_view::npos) {
      target.host = std::string(inner.substr(0, user_at + 1));
      split_host_port(inner.substr(user_at + 1), target, remote);
    } else if (inner.find(':') != inner.rfind(':')) {
      target.host = std::string(inner); // an IPv6 address without a port
    } else {
      split_host_port(inner, target, remote);
    }
  } else {
    if (const std::size_t user_at = host_part.rfind('@'); user_at != std::string_view::npos) {
      target.host = std::string(host_part.substr(0, user_at + 1));
      host_port = host_part.substr(user_at + 1);
    }
    if (!host_port.empty() && host_port.front() == '[') {
      split_host_port(host_port, target, remote);
    } else {
      target.host += std::string(host_port);
    }
  }
  if (target.host.empty() || target.host.back() == '@') not_ssh(remote);
  target.path = std::string(remote.substr(colon + 1));
  return target;
}

} // namespace

std::optional<std::string> normalize_remote_url(std::string_view remote) {
  if (remote.substr(0, file_scheme.size()) == file_scheme)
    return std::string(remote.substr(file_scheme.size()));
  if (remote.find("://") != std::string_view::npos) return std::nullopt;
  if (remote.size() >= 3 && is_ascii_letter(remote[0]) && remote[1] == ':' &&
      (remote[2] == '\\' || remote[2] == '/'))
    return std::string(remote);
  const std::size_t colon = remote.find(':');
  if (colon == std::string_view::npos) return std::string(remote);
  if (remote.substr(0, colon).find('/') != std::string_view::npos) return std::string(remote);
  return std::nullopt;
}

bool is_ssh_remote(std::string_view remote) {
  if (ssh_scheme_rest(remote)) return true;
  return remote.find("://") == std::string_view::npos && !normalize_remote_url(remote);
}

bool is_http_remote(std::string_view remote) {
  const std::size_t end = remote.find("://");
  if (end == std::string_view::npos) return false;
  const std::string scheme = text::to_lower_ascii(remote.substr(0, end));
  return scheme == "http" || scheme == "https";
}

SshTarget parse_ssh_remote(std::string_view remote) {
  if (const std::optional<std::string_view> rest = ssh_scheme_rest(remote))
    return parse_ssh_url(remote, *rest);
  if (!is_ssh_remote(remote)) not_ssh(remote);
  return parse_scp_like(remote);
}

std::string remote_for_display(std::string_view remote) {
  return text::hide_url_passwords(remote);
}

} // namespace ovrin::git
