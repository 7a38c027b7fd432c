#pragma once
// ssh remotes through the system `ssh` program rather than libgit2's built-in
// libssh2 client, so the person's ssh configuration, agent, keys, aliases
// and jump hosts work exactly as they do for git itself. libgit2 speaks the
// git protocol; a small smart subtransport here only starts ssh and carries
// bytes through its standard streams. ssh runs with the environment of a
// program configuration names (`configured_program_env_remove`): the agent's
// socket, none of the tokens or keys.

#include "base/error.hpp"
#include "git/network/network_stream.hpp"
#include "git/remote_url.hpp"

#include <git2.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

// How to start ssh: a shell command line, given the ssh arguments after it
// (GIT_SSH_COMMAND, core.sshCommand, the fallback), or a program run directly
// with them (GIT_SSH).
struct SshCommand {
  std::string text;
  bool shell = true;
};

// What OpenSSH is told so that it, too, keeps the network limits: its
// connect timeout, and keep-alives that give up after about `idle`.
struct SshKeepAlive {
  long long connect_timeout_secs = 30;
  long long interval_secs = 15;
  long long count_max = 4;
};
SshKeepAlive ssh_keep_alive(const NetworkLimits& limits);

// The argv that runs `service` ("git-upload-pack" or "git-receive-pack") for
// `target`, the path single-quoted for the remote shell. A program called `ssh` is OpenSSH: it gets
// "-o BatchMode=yes" (so it fails instead of asking anything; an option the person put in their own
// command comes first and still wins), the `ssh_keep_alive` options of the current network limits
// (ConnectTimeout, ServerAliveInterval, ServerAliveCountMax) and "-p <port>". Any other program
// gets only the host and the remote command, as git's "simple" variant does, and a port fails with
// "ssh variant 'simple' does not support setting port".
std::vector<std::string> ssh_argv(const SshCommand& command, const SshTarget& target,
                                  std::string_view service);

// One ssh-exec connection's settings and what it reports back.
struct SshExec {
  SshCommand command;
  // Set when ssh could not start or ended in failure: "{program} ended with
  // exit status: 255" (or "starting {program}"), with ssh's last lines of
  // standard error as the cause.
  std::optional<Error> failure;
};

// libgit2's transport factory for one connection (the body of a
// `git_transport_cb`): the smart protocol over ssh run as `exec` says.
// `exec` must outlive the transport.
int make_ssh_exec_transport(git_transport** out, git_remote* owner, SshExec& exec);

} // namespace ovrin::git
