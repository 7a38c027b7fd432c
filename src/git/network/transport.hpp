#pragma once
// Talking to a network remote without anyone at the keyboard: ssh runs in
// batch mode through the system ssh program, and HTTPS remotes get a token
// from the environment instead of a password prompt. Nothing here writes to
// disk or prompts on a terminal, and the token is never logged.

#include "git/libgit.hpp"
#include "git/network/network_stream.hpp"
#include "git/network/ssh_exec.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::git {

// What ssh runs as when nothing else chooses: batch mode makes ssh fail
// instead of asking for a password, a passphrase or a host-key confirmation.
inline constexpr std::string_view ssh_fallback_command = "ssh -o BatchMode=yes";

// The user name a token is offered under (what GitHub and GitLab expect).
inline constexpr std::string_view token_user = "x-access-token";

// The ssh to run, first that is set and not empty: GIT_SSH_COMMAND (a command
// line), GIT_SSH (a program), `core.sshCommand` of `repo`'s merged
// configuration (skipped when `repo` is null, as for a clone, whose
// repository does not exist yet), else `ssh_fallback_command`. Never fails.
SshCommand ssh_command(git_repository* repo);

// The HTTPS token, read from the environment at every call: OVRIN_GIT_TOKEN,
// then GH_TOKEN. A variable that is unset, not UTF-8 or blank counts as
// absent; a usable value is returned untrimmed (a trailing newline is part of
// the password). Never fails.
std::optional<std::string> git_token();

// A user name and password to answer an HTTP server's challenge with.
struct UserPassword {
  std::string user;
  std::string password;
};

// What the person's configured git credential helpers answer for `url`:
// `git credential fill` run in `repo_dir` (so the repository's own
// configuration counts), with terminal prompts off and no askpass program,
// so nothing ever asks a person, and without the values a run withholds
// (`configured_program_env_remove`). A helper that would prompt fails instead.
// nullopt when no helper has a password, git fails, it takes longer than a
// minute, or a stop is asked for (`stop_check`) while it runs: it is then
// stopped within moments. Never fails.
std::optional<UserPassword> credential_fill(const std::filesystem::path& repo_dir,
                                            std::string_view url);

// Everything libgit2's callbacks need for one connection to a remote: the
// ssh program for an ssh remote, and the credentials. The token is offered
// once, only when the server asks for authentication (libgit2 calls back on
// a 401 challenge only) and only over https://; a refused token fails at
// once instead of being offered again. Not movable: the callbacks point at
// it, so it must outlive the connection it serves.
class RemoteSession {
public:
  // `ssh`: how to run ssh for an ssh remote; nullopt leaves every other
  // remote to libgit2's own transports. The session is one network step
  // (network_stream.hpp): its connections give up together at the step's
  // deadline.
  explicit RemoteSession(std::optional<SshCommand> ssh = std::nullopt);
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // Answers the server's authentication challenge with the token identity
  // (`token_user`, a copy of `token`), replacing any earlier token. The
  // token goes only where `configured_url` leads: same scheme, host and port
  // (a missing port is the scheme's own, so https://h and https://h:443 are
  // one place). `configured_url` is the remote as the person configured it,
  // before any `insteadOf` or `pushInsteadOf` rewriting: the assistant can
  // write those rules into the person's git configuration, so a place they
  // lead to gets no token, and neither does a redirect elsewhere, another
  // port of the same host included.
  void install_token_credentials(std::string token, std::string_view configured_url);

  // For an http:// or https:// remote: its connections count what reaches
  // git, not the bytes on the wire, against the low-speed limit
  // (http_payload.hpp).
  void count_http_payload() { http_ = true; }

  // Without a token, a challenge from an http:// or https:// server is
  // answered once by `credential_fill` in `repo_dir`; a second challenge
  // means the answer was refused, and fails.
  void use_credential_helpers(std::filesystem::path repo_dir);

  // What a push hears from libgit2 while it uploads over this session.
  struct PushHooks {
    // The updates libgit2 is about to send, each with the remote's current
    // and the new value; a negative return (with libgit2's error set)
    // abandons the push before anything is sent.
    std::function<int(const git_push_update** updates, std::size_t count)> negotiation;
    // The remote's answer for one reference: `status` null when it was
    // updated, else the reason it was refused.
    std::function<void(const char* name, const char* status)> status;
  };
  void set_push_hooks(PushHooks hooks);

  // The callbacks for git_remote_connect, or a clone's, fetch's or push's
  // options.
  git_remote_callbacks callbacks();

  // The error of a failed libgit2 call made with these callbacks: ssh's own
  // failure with its last lines of standard error when ssh failed, the
  // limit or stop request a connection gave up on (network_stream.hpp), else
  // libgit2's words.
  Error error(int code) const;

  // How often libgit2 asked for credentials (a second ask means the token
  // was refused).
  int credential_requests() const { return credential_requests_; }

private:
  friend int token_credentials(git_credential** out, const char* url, const char* username_from_url,
                               unsigned int allowed_types, void* payload);
  // libgit2's transport factory for ssh remotes; `payload` is the session.
  static int ssh_transport(git_transport** out, git_remote* owner, void* payload);
  // The same for http:// and https:// remotes (http_payload.hpp).
  static int http_transport(git_transport** out, git_remote* owner, void* payload);
  static int push_negotiation(const git_push_update** updates, size_t count, void* payload);
  static int push_update_reference(const char* name, const char* status, void* payload);

  NetworkStep step_;
  std::optional<SshExec> ssh_;
  bool http_ = false;
  std::optional<std::string> token_;
  // The remote the token is for, as configured.
  std::string token_url_;
  int credential_requests_ = 0;
  bool token_offered_ = false;
  std::optional<std::filesystem::path> helpers_dir_;
  bool helpers_asked_ = false;
  PushHooks push_hooks_;
};

// libgit2's credential callback; `payload` is the RemoteSession. Offers the
// token as user name and password where plain-text credentials are allowed;
// refuses to send it to anything but an https:// URL ("refusing to send the
// token over {scheme}://…") or to another place than the configured remote's
// ("refusing to send the token to {host:port} — it is only for {host:port}",
// the configured URL itself, masked, where it names no https place), and a
// second ask on the same connection fails
// with "the server refused the token from OVRIN_GIT_TOKEN or GH_TOKEN". Without a
// token, the session's credential helpers answer (see `use_credential_helpers`).
// Asked for a URL that carries a password, it fails at once ("… refused the
// password written in the remote's URL …", the password masked): libgit2 has
// offered that password already, and neither the token nor a helper replaces
// what the person wrote into the remote.
int token_credentials(git_credential** out, const char* url, const char* username_from_url,
                      unsigned int allowed_types, void* payload);

// An open connection to a remote, for fetching or for pushing; disconnected
// when dropped. The remote it was opened on must outlive it.
class RemoteConnection {
public:
  RemoteConnection(git_remote& remote, std::unique_ptr<RemoteSession> session);
  RemoteConnection(RemoteConnection&& other) noexcept;
  RemoteConnection& operator=(RemoteConnection&&) = delete;
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;
  ~RemoteConnection();

  git_remote& remote() const { return *remote_; }
  RemoteSession& session() const { return *session_; }
  // The callbacks to pass on when downloading or uploading over this
  // connection, so the same ssh and credentials are used.
  git_remote_callbacks callbacks() const { return session_->callbacks(); }

private:
  git_remote* remote_;
  std::unique_ptr<RemoteSession> session_;
};

// Opens `remote` for fetching (also how a remote's references are listed):
// ssh through `ssh_command` of the repository that owns the remote when the
// URL it really connects to (after rewriting) is an ssh one, and the token of
// `git_token`, when there is one, as the connection's credentials, for the
// place `configured_url` leads only (`install_token_credentials`).
// `configured_url` is the text `remote` was made from: the raw
// `remote.<name>.url` value for a remote given by name, never libgit2's
// rewritten `git_remote_url`. Throws libgit2's connect error unchanged, apart
// from ssh's failure, which carries ssh's last words.
RemoteConnection connect_for_fetch(git_remote& remote, std::string_view configured_url);

// Opens `remote` for pushing, with the ssh and the token of
// `connect_for_fetch` (ssh chosen by the push URL, `pushInsteadOf`
// applied); without a token, an http:// or https:// server that asks is
// answered by the person's credential helpers for the repository that owns
// the remote (`RemoteSession::use_credential_helpers`). Throws as
// `connect_for_fetch` does.
RemoteConnection connect_for_push(git_remote& remote, std::string_view configured_url);

} // namespace ovrin::git
