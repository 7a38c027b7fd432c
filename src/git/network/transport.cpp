#include "git/network/transport.hpp"

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/stop_check.hpp"
#include "base/text.hpp"
#include "git/environment.hpp"
#include "git/local_config.hpp"
#include "git/network/http_payload.hpp"
#include "git/network/network_stream.hpp"
#include "git/remote_url.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <git2/sys/transport.h>
#include <stop_token>

namespace ovrin::git {

namespace {

std::optional<std::string> configured_ssh_command(git_repository& repo) {
  std::optional<std::string> command = merged_config_string(repo, "core.sshCommand");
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
  if (!rest.empty() && rest.front() == '[') {
    rest = rest.substr(0, rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return text::to_lower_ascii(rest);
}

// The part of a URL between "://" and the path: "[user[:password]@]host[:port]";
// empty for text without "://".
std::string_view authority_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view rest = url.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Whether a URL has a password written into it ("https://user:pw@host/r").
bool carries_password(std::string_view url) {
  const std::string_view authority = authority_of(url);
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos &&
         authority.substr(0, at).find(':') != std::string_view::npos;
}

// Where a URL leads, as the token's check compares it: the scheme and the
// host lower-cased, and the port, the scheme's own when none is written (so
// "https://h/r" and "https://h:443/r" lead to the same place).
struct UrlEndpoint {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlEndpoint&) const = default;
  // "host:port", how a message names it.
  std::string shown() const { return port.empty() ? host : host + ":" + port; }
};

std::string default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

// A written port without its leading zeros ("08443" is 8443).
std::string normalised_port(std::string_view port) {
  const std::size_t first = port.find_first_not_of('0');
  if (first == std::string_view::npos) return port.empty() ? std::string() : "0";
  return std::string(port.substr(first));
}

// Where a URL, as libgit2 passes it to the credential callback, leads; all
// empty for text without "://".
UrlEndpoint endpoint_of(std::string_view url) {
  UrlEndpoint endpoint;
  endpoint.scheme = scheme_of(url);
  if (endpoint.scheme.empty()) return endpoint;
  std::string_view host = authority_of(url);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
    host = host.substr(at + 1);
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = std::min(host.find(']'), host.size() - 1);
    if (host.substr(close + 1, 1) == ":") port = host.substr(close + 2);
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  endpoint.host = text::to_lower_ascii(host);
  endpoint.port = port.empty() ? default_port(endpoint.scheme) : normalised_port(port);
  return endpoint;
}

// How long the credential helpers get to answer; a helper waiting on
// something that never comes must not hold the push for good.
constexpr auto credential_fill_timeout = std::chrono::minutes(1);

// `process::run`, given up within a slice of a stop being asked for: the
// child is waited for on a thread of its own, while this thread, whose stop
// checks they are, keeps asking them.
process::Output run_until_stopped(const process::SpawnOptions& options, std::string_view input,
                                  std::chrono::milliseconds timeout) {
  std::stop_source stop;
  std::future<process::Output> pending = std::async(
      std::launch::async, [&] { return process::run(options, input, timeout, stop.get_token()); });
  while (pending.wait_for(TransferWatch::slice) != std::future_status::ready)
    if (stop_check::requested()) stop.request_stop();
  return pending.get();
}

template <class Fn> int guarded(Fn&& fn) {
  return guard_callback(GIT_ERROR_NET, "a push callback failed", std::forward<Fn>(fn));
}

// The directory git runs in to see `repo`'s configuration.
std::filesystem::path repository_dir(git_repository& repo) {
  if (const char* workdir = git_repository_workdir(&repo)) return workdir;
  return git_repository_path(&repo);
}

} // namespace

std::optional<UserPassword> credential_fill(const std::filesystem::path& repo_dir,
                                            std::string_view url) {
  process::SpawnOptions options;
  // An empty `core.askPass` also keeps git from falling back to SSH_ASKPASS;
  // `credential.interactive` tells helpers that know it not to ask either.
  options.argv = {"git",        "-c",  "core.askPass=", "-c", "credential.interactive=false",
                  "credential", "fill"};
  options.cwd = repo_dir;
  // The helpers are whatever `credential.helper` names, which the assistant
  // can write: they are asked on standard input and get no token or key.
  options.env_remove = configured_program_env_remove(ConfiguredProgram::credential_helper);
  options.env_remove.insert(options.env_remove.end(), {"GIT_ASKPASS", "SSH_ASKPASS"});
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}};
  options.in = process::Stdio::Pipe;
  process::Output output;
  try {
    // A helper waiting on something that never comes holds the push only
    // until a stop is asked for.
    output = run_until_stopped(
        options, fmt::format("url={}\n\n", url),
        std::chrono::duration_cast<std::chrono::milliseconds>(credential_fill_timeout));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (output.timed_out || output.stopped || !output.status.success()) return std::nullopt;
  UserPassword identity;
  bool has_password = false;
  for (const std::string_view line : text::split_lines(output.out)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "username") identity.user = value;
    if (key == "password") {
      identity.password = value;
      has_password = true;
    }
  }
  if (!has_password) return std::nullopt;
  return identity;
}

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
    if (!text::is_valid_utf8(token) || text::is_blank(token)) continue;
    return std::string(token);
  }
  return std::nullopt;
}

RemoteSession::RemoteSession(std::optional<SshCommand> ssh) {
  ensure_certificate_locations();
  // A connection of an earlier session on this thread gave up: not ours.
  (void)take_network_give_up();
  if (ssh) ssh_ = SshExec{std::move(*ssh), std::nullopt};
}

void RemoteSession::install_token_credentials(std::string token, std::string_view configured_url) {
  token_ = std::move(token);
  token_url_ = std::string(configured_url);
  token_offered_ = false;
}

void RemoteSession::use_credential_helpers(std::filesystem::path repo_dir) {
  helpers_dir_ = std::move(repo_dir);
  helpers_asked_ = false;
}

void RemoteSession::set_push_hooks(PushHooks hooks) {
  push_hooks_ = std::move(hooks);
}

git_remote_callbacks RemoteSession::callbacks() {
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  callbacks.payload = this;
  // Without a token or helpers libgit2's own handling stays: it asks nobody
  // and fails.
  if (token_ || helpers_dir_) callbacks.credentials = token_credentials;
  // libgit2 consults this factory for every URL; only ssh remotes get it.
  if (ssh_) {
    callbacks.transport = &RemoteSession::ssh_transport;
  } else if (http_) {
    callbacks.transport = &RemoteSession::http_transport;
  }
  if (push_hooks_.negotiation) callbacks.push_negotiation = &RemoteSession::push_negotiation;
  if (push_hooks_.status) callbacks.push_update_reference = &RemoteSession::push_update_reference;
  return callbacks;
}

int RemoteSession::push_negotiation(const git_push_update** updates, size_t count, void* payload) {
  auto* session = static_cast<RemoteSession*>(payload);
  return guarded([&] { return session->push_hooks_.negotiation(updates, count); });
}

int RemoteSession::push_update_reference(const char* name, const char* status, void* payload) {
  auto* session = static_cast<RemoteSession*>(payload);
  return guarded([&] {
    session->push_hooks_.status(name, status);
    return 0;
  });
}

Error RemoteSession::error(int code) const {
  if (ssh_ && ssh_->failure) return *ssh_->failure;
  if (std::optional<Error> gave_up = take_network_give_up()) return *gave_up;
  return last_git_error(code);
}

int token_credentials(git_credential** out, const char* url, const char* username_from_url,
                      unsigned int allowed_types, void* payload) {
  (void)username_from_url;
  auto* session = static_cast<RemoteSession*>(payload);
  ++session->credential_requests_;
  if ((allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) return GIT_PASSTHROUGH;
  const std::string scheme = scheme_of(url != nullptr ? url : "");
  if (url != nullptr && carries_password(url)) {
    // libgit2 answers the first challenge with the user name and password
    // written into the URL without asking; asked now, the server refused
    // them, and neither the token nor a helper replaces what the person wrote.
    git_error_set_str(GIT_ERROR_HTTP,
                      fmt::format("authentication failed — {} refused the password written in "
                                  "the remote's URL `{}` — correct it there, or take it out and "
                                  "set OVRIN_GIT_TOKEN or GH_TOKEN, or configure a git "
                                  "credential helper",
                                  endpoint_of(url).shown(), remote_for_display(url))
                          .c_str());
    return GIT_EAUTH;
  }
  if (!session->token_) {
    if (!session->helpers_dir_ || (scheme != "https" && scheme != "http")) return GIT_PASSTHROUGH;
    if (session->helpers_asked_) {
      git_error_set_str(GIT_ERROR_HTTP, "authentication failed — the server refused the "
                                        "credentials of the configured git credential helper");
      return GIT_EAUTH;
    }
    session->helpers_asked_ = true;
    const std::optional<UserPassword> identity = credential_fill(*session->helpers_dir_, url);
    if (!identity && stop_check::requested()) {
      git_error_set_str(GIT_ERROR_HTTP, stop_requested_error().render().c_str());
      return GIT_EUSER;
    }
    if (!identity) {
      git_error_set_str(GIT_ERROR_HTTP,
                        fmt::format("authentication required by {} — set OVRIN_GIT_TOKEN or "
                                    "GH_TOKEN, or configure a git credential helper",
                                    host_of(url))
                            .c_str());
      return GIT_EAUTH;
    }
    return git_credential_userpass_plaintext_new(out, identity->user.c_str(),
                                                 identity->password.c_str());
  }
  if (scheme != "https") {
    // A token sent without TLS travels in clear text.
    git_error_set_str(GIT_ERROR_HTTP,
                      fmt::format("refusing to send the token over {}:// — only https:// "
                                  "remotes get OVRIN_GIT_TOKEN or GH_TOKEN",
                                  scheme.empty() ? "an unknown scheme" : scheme)
                          .c_str());
    return GIT_EAUTH;
  }
  if (const UrlEndpoint asking = endpoint_of(url != nullptr ? url : ""),
      remote = endpoint_of(session->token_url_);
      asking != remote) {
    // A rewriting rule or a redirect may lead anywhere, another port of the
    // same host included; the token was meant for the remote alone.
    const std::string meant_for = remote.host.empty()
                                      ? fmt::format("`{}`", remote_for_display(session->token_url_))
                                      : remote.shown();
    git_error_set_str(GIT_ERROR_HTTP,
                      fmt::format("refusing to send the token to {} — it is only for {}",
                                  asking.shown(), meant_for)
                          .c_str());
    return GIT_EAUTH;
  }
  if (session->token_offered_) {
    // libgit2 would replay a refused token many times; one refusal is final.
    git_error_set_str(GIT_ERROR_HTTP, "authentication failed — the server refused the token from "
                                      "OVRIN_GIT_TOKEN or GH_TOKEN");
    return GIT_EAUTH;
  }
  session->token_offered_ = true;
  return git_credential_userpass_plaintext_new(out, std::string(token_user).c_str(),
                                               session->token_->c_str());
}

int RemoteSession::ssh_transport(git_transport** out, git_remote* owner, void* payload) {
  auto* session = static_cast<RemoteSession*>(payload);
  return make_ssh_exec_transport(out, owner, *session->ssh_);
}

int RemoteSession::http_transport(git_transport** out, git_remote* owner, void* payload) {
  (void)payload;
  // A clone decides by the URL it was given; the person's rewriting rules,
  // applied as libgit2 made the remote, may lead elsewhere, and another
  // scheme keeps libgit2's own transport for it.
  const char* url = git_remote_url(owner);
  const char* push_url = git_remote_pushurl(owner);
  if ((url == nullptr || !is_http_remote(url)) &&
      (push_url == nullptr || !is_http_remote(push_url)))
    return git_transport_new(out, owner, url != nullptr ? url : "");
  return make_payload_counted_http_transport(out, owner);
}

RemoteConnection::RemoteConnection(git_remote& remote, std::unique_ptr<RemoteSession> session)
    : remote_(&remote), session_(std::move(session)) {}

RemoteConnection::RemoteConnection(RemoteConnection&& other) noexcept
    : remote_(other.remote_), session_(std::move(other.session_)) {
  other.remote_ = nullptr;
}

RemoteConnection::~RemoteConnection() {
  if (remote_ != nullptr) git_remote_disconnect(remote_);
}

namespace {

// The URL libgit2 connects `remote` to for `direction`: after `insteadOf`
// rewriting, and for a push the push URL (`pushInsteadOf`) when there is one.
std::string_view connected_url(git_remote& remote, git_direction direction) {
  const char* url = direction == GIT_DIRECTION_PUSH ? git_remote_pushurl(&remote) : nullptr;
  if (url == nullptr) url = git_remote_url(&remote);
  return url != nullptr ? url : "";
}

RemoteConnection open_connection(git_remote& remote, std::string_view configured_url,
                                 git_direction direction) {
  git_repository* owner = git_remote_owner(&remote);
  // The transport follows where the connection really goes ...
  const std::string_view url = connected_url(remote, direction);
  std::optional<SshCommand> ssh;
  if (is_ssh_remote(url)) ssh = ssh_command(owner);
  auto session = std::make_unique<RemoteSession>(std::move(ssh));
  if (is_http_remote(url)) session->count_http_payload();
  // ... the token only where the person configured it to go. libgit2 asks
  // for credentials while it connects, so the token is in place before the
  // first exchange; it is only offered if the server asks.
  if (std::optional<std::string> token = git_token())
    session->install_token_credentials(std::move(*token), configured_url);
  else if (direction == GIT_DIRECTION_PUSH && owner != nullptr)
    session->use_credential_helpers(repository_dir(*owner));
  const git_remote_callbacks callbacks = session->callbacks();
  if (const int rc = git_remote_connect(&remote, direction, &callbacks, nullptr, nullptr); rc < 0)
    throw session->error(rc);
  return RemoteConnection(remote, std::move(session));
}

} // namespace

RemoteConnection connect_for_fetch(git_remote& remote, std::string_view configured_url) {
  return open_connection(remote, configured_url, GIT_DIRECTION_FETCH);
}

RemoteConnection connect_for_push(git_remote& remote, std::string_view configured_url) {
  return open_connection(remote, configured_url, GIT_DIRECTION_PUSH);
}

} // namespace ovrin::git
