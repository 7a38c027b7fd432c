/*
 * Supplies what a libgit2 connection needs to reach a remote: the ssh command, the token and the
 * callbacks that use them. `connect_for_fetch` builds a `RemoteSession`, installs the token, then
 * connects with callbacks whose payload is that session. While connecting, libgit2 calls back into
 * `ssh_transport` or `token_credentials`, which read and update the session. The returned
 * `FetchConnection` owns the session and disconnects when destroyed.
 */
#include "git/transport.hpp"

#include "base/env.hpp"
#include "base/text.hpp"
#include "git/local_config.hpp"
#include "git/remote_url.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace ovrin::git {

namespace {

std::optional<std::string> configured_ssh_command(git_repository& repo) {
  std::optional<std::string> command = merged_config_string(repo, "core.sshCommand");
  // An empty setting counts as unset, so `ssh_command` goes on to its fallback.
  if (command && command->empty()) return std::nullopt;
  return command;
}

// The scheme of a URL as libgit2 passes it to the credential callback.
std::string scheme_of(std::string_view url) {
  const std::size_t end = url.find("://");
  return end == std::string_view::npos ? std::string() : text::to_lower_ascii(url.substr(0, end));
}

// The host of a URL, lower-cased, without user or port ("" when none).
std::string host_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest = rest.substr(at + 1);
  // An IPv6 address has colons of its own, so it is kept up to its bracket: "[::1]:8443" gives
  // "[::1]".
  if (!rest.empty() && rest.front() == '[') {
    rest = rest.substr(0, rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return text::to_lower_ascii(rest);
}

} // namespace

// The first source that is set wins: the environment, then the repository's configuration when
// there is a repository, then the built-in fallback. Only the `GIT_SSH` value is flagged false, as
// it names a program and not a command line.
SshCommand ssh_command(git_repository* repo) {
  if (const char* command = env::non_empty("GIT_SSH_COMMAND")) return {command, true};
  if (const char* program = env::non_empty("GIT_SSH")) return {program, false};
  if (repo != nullptr)
    if (std::optional<std::string> configured = configured_ssh_command(*repo))
      return {*configured, true};
  return {std::string(ssh_fallback_command), true};
}

std::optional<std::string> git_token() {
  for (const char* name : {"OVRIN_GIT_TOKEN", "GH_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view token = value;
    // An unusable value does not end the search: a blank first variable still lets the second one
    // supply the token.
    if (!text::is_valid_utf8(token) || text::is_blank(token)) continue;
    return std::string(token);
  }
  return std::nullopt;
}

RemoteSession::RemoteSession(std::optional<SshCommand> ssh) {
  if (ssh) ssh_ = SshExec{std::move(*ssh), std::nullopt};
}

void RemoteSession::install_token_credentials(std::string token, std::string_view remote_url) {
  token_ = std::move(token);
  token_host_ = host_of(remote_url);
  // A newly installed token gets its own single offer.
  token_offered_ = false;
}

git_remote_callbacks RemoteSession::callbacks() {
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  // The callbacks carry a raw pointer to this session, so it must neither move nor be destroyed
  // while libgit2 may still call them.
  callbacks.payload = this;
  // Without a token libgit2's own handling stays: it asks nobody and fails.
  if (token_) callbacks.credentials = token_credentials;
  // libgit2 consults this factory for every URL; only ssh remotes get it.
  if (ssh_) callbacks.transport = &RemoteSession::ssh_transport;
  return callbacks;
}

Error RemoteSession::error(int code) const {
  // A failure recorded by the ssh transport takes precedence over libgit2's last error.
  if (ssh_ && ssh_->failure) return *ssh_->failure;
  return last_git_error(code);
}

int token_credentials(git_credential** out, const char* url, const char* username_from_url,
                      unsigned int allowed_types, void* payload) {
  (void)username_from_url;
  auto* session = static_cast<RemoteSession*>(payload);
  // Counted before any check, so requests that end in a refusal are included.
  ++session->credential_requests_;
  if (!session->token_ || (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0)
    return GIT_PASSTHROUGH;
  const std::string scheme = scheme_of(url != nullptr ? url : "");
  if (scheme != "https") {
    // A token sent without TLS travels in clear text.
    git_error_set_str(GIT_ERROR_HTTP,
                      fmt::format("refusing to send the token over {}:// — only https:// "
                                  "remotes get OVRIN_GIT_TOKEN or GH_TOKEN",
                                  scheme.empty() ? "an unknown scheme" : scheme)
                          .c_str());
    return GIT_EAUTH;
  }
  // Both sides come from `host_of`, so a difference in letter case alone does not refuse the
  // token.
  if (const std::string host = host_of(url != nullptr ? url : "");
      !session->token_host_.empty() && host != session->token_host_) {
    // A redirect may lead anywhere; the token was meant for the remote alone.
    git_error_set_str(GIT_ERROR_HTTP,
                      fmt::format("refusing to send the token to {} — it is only for {}", host,
                                  session->token_host_)
                          .c_str());
    return GIT_EAUTH;
  }
  if (session->token_offered_) {
    // libgit2 would replay a refused token many times; one refusal is final.
    git_error_set_str(GIT_ERROR_HTTP, "authentication failed — the server refused the token from "
                                      "OVRIN_GIT_TOKEN or GH_TOKEN");
    return GIT_EAUTH;
  }
  // Set before the credential is built, so the next request in this session ends in the refusal
  // above.
  session->token_offered_ = true;
  return git_credential_userpass_plaintext_new(out, std::string(token_user).c_str(),
                                               session->token_->c_str());
}

int RemoteSession::ssh_transport(git_transport** out, git_remote* owner, void* payload) {
  auto* session = static_cast<RemoteSession*>(payload);
  // `ssh_` is set whenever this runs, because `callbacks` installs the factory only in that case.
  return make_ssh_exec_transport(out, owner, *session->ssh_);
}

FetchConnection::FetchConnection(git_remote& remote, std::unique_ptr<RemoteSession> session)
    : remote_(&remote), session_(std::move(session)) {}

FetchConnection::FetchConnection(FetchConnection&& other) noexcept
    : remote_(other.remote_), session_(std::move(other.session_)) {
  // Leaves the moved-from object nothing to disconnect, so the remote is disconnected once.
  other.remote_ = nullptr;
}

FetchConnection::~FetchConnection() {
  // The destructor body runs before members are destroyed, so the session still exists during the
  // disconnect.
  if (remote_ != nullptr) git_remote_disconnect(remote_);
}

FetchConnection connect_for_fetch(git_remote& remote) {
  const char* url = git_remote_url(&remote);
  const std::string_view address = url != nullptr ? url : "";
  std::optional<SshCommand> ssh;
  if (is_ssh_remote(address)) ssh = ssh_command(git_remote_owner(&remote));
  // Held on the heap so that its address, which is the callbacks' payload, stays the same when the
  // `FetchConnection` is moved.
  auto session = std::make_unique<RemoteSession>(std::move(ssh));
  // libgit2 asks for credentials while it connects, so the token is in
  // place before the first exchange; it is only offered if the server asks.
  if (std::optional<std::string> token = git_token())
    session->install_token_credentials(std::move(*token), address);
  const git_remote_callbacks callbacks = session->callbacks();
  // On failure the error is taken from the session before unwinding destroys it.
  if (const int rc = git_remote_connect(&remote, GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr);
      rc < 0)
    throw session->error(rc);
  return FetchConnection(remote, std::move(session));
}

} // namespace ovrin::git
