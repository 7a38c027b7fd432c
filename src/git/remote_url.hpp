#pragma once
// What a remote text names. Every operation that talks to another repository
// first asks whether the remote is a directory on this machine (cloned or read
// from the directory itself) or a network remote, and for an ssh remote, which
// host, port and path the ssh program must be given.

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::git {

// The local path `remote` names, or nullopt for a network remote. First rule
// that applies: "file://" followed by a path (nothing decoded, so
// "file://host/repo" is the relative path "host/repo"); any other "://" is a
// network remote; a drive path ("C:\" or "c:/") is a path; text without ':'
// is a path (the empty text included); else a '/' before the first ':' makes
// it a path ("./a:b") and its absence an scp-like remote ("user@host:repo").
std::optional<std::string> normalize_remote_url(std::string_view remote);

// Yes for the remotes git reaches through the ssh program: "ssh://",
// "ssh+git://", "git+ssh://" and scp-like remotes.
bool is_ssh_remote(std::string_view remote);

// Yes for "http://" and "https://" remotes, the scheme in any case.
bool is_http_remote(std::string_view remote);

// Where an ssh remote points, split the way git splits it for the ssh program.
struct SshTarget {
  std::string host; // with the "user@" prefix when the remote names a user
  std::optional<std::string> port;
  std::string path; // as the remote command receives it ("~u/r" for ".../~u/r")
};

// Splits an ssh remote: "ssh://[user@]host[:port]/path" (percent escapes
// decoded, "[...]" around an IPv6 host, "/~" giving a home-relative path) or
// scp-like "[user@]host:path" ("[host:port]:path" carrying a port). Fails with
// "`{}` is not an ssh remote" for anything else, or one without a host.
SshTarget parse_ssh_remote(std::string_view remote);

// `remote` as it may be shown or logged: a password written into a URL's
// user part ("https://user:secret@host/r") is replaced by "***"; anything
// else is returned unchanged. The masking is `text::hide_url_passwords`,
// which messages quoting a remote (libgit2's among them) go through too.
std::string remote_for_display(std::string_view remote);

} // namespace ovrin::git
