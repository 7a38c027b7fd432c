#pragma once
// Network remotes for the clone and transport tests, all on loopback and all
// started by the test itself: a `git daemon`, a smart-HTTP(S) server over
// `git http-backend` with Basic authentication, and an `sshd` with throw-away
// keys. Each one is stopped (its whole process group killed) when the object
// goes away. A missing program fails the test with the package to install.

#include "base/process.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::testing {

// tests/fakes, where the helper scripts live.
std::filesystem::path fakes_dir();

// tests/fakes/ssh_exec/ssh: an `ssh` that runs the remote command right
// here, for the ssh transport without an ssh server.
std::filesystem::path fake_ssh();

// `git daemon --export-all` serving the repositories under `base`; with
// `receive_pack`, it also takes pushes.
class GitDaemon {
public:
  explicit GitDaemon(const std::filesystem::path& base, bool receive_pack = false);
  // git://127.0.0.1:<port>/<repo>
  std::string url(const std::string& repo) const;

private:
  std::optional<process::Child> child_;
  int port_ = 0;
};

// A throw-away certificate authority and a certificate for `localhost` it
// signed, made with openssl.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// libgit2 trusts the test CA for the rest of this process, as a certificate
// location, the way SSL_CERT_FILE gives it one; nothing accepts any
// certificate. The locations of the environment are taken first, so they
// cannot replace the test CA at the first connection.
void trust_test_ca(const TestCertificates& certificates);

// tests/fakes/git_http_server.py serving the repositories under `root`.
class HttpGitServer {
public:
  struct Options {
    std::filesystem::path root;
    // Every request must carry user "x-access-token" with this password.
    std::optional<std::string> token;
    // HTTPS with this certificate; plain HTTP without.
    std::optional<TestCertificates> tls;
    // Serves nothing: answers every request with a redirect to the same path
    // under this base URL (logging "auth=offered" for a request that carried
    // credentials).
    std::optional<std::string> redirect_to = std::nullopt;
  };
  // `log` gets one line per request: "METHOD PATH auth=none|good|bad".
  HttpGitServer(Options options, std::filesystem::path log);
  // https://localhost:<port>/<repo> (the certificate's name), or
  // http://127.0.0.1:<port>/<repo>.
  std::string url(const std::string& repo) const;
  // The request lines logged so far.
  std::vector<std::string> requests() const;

private:
  std::optional<process::Child> child_;
  std::filesystem::path log_;
  bool tls_ = false;
  int port_ = 0;
};

// How many of the request lines `requests` hold `part`.
std::size_t count_requests_with(const std::vector<std::string>& requests, const std::string& part);

// tests/fakes/receive_pack_server.py: a git:// server that takes pushes
// into `repo` (a bare repository) and answers the n-th push with
// `reports[n]`, its report lines, whatever was pushed.
class ScriptedReceivePack {
public:
  ScriptedReceivePack(const std::filesystem::path& repo,
                      const std::vector<std::vector<std::string>>& reports);
  // git://127.0.0.1:<port>/<repo>
  std::string url(const std::string& repo) const;

private:
  std::optional<process::Child> child_;
  int port_ = 0;
};

// /usr/sbin/sshd on 127.0.0.1 with a throw-away host key, accepting one
// throw-away client key for the current user.
class Sshd {
public:
  explicit Sshd(const std::filesystem::path& dir);
  // ssh://<user>@127.0.0.1:<port><path>
  std::string url(const std::filesystem::path& path) const;
  // <user>@127.0.0.1:<path>, the scp-like form (the port comes from
  // `ssh_command(true)`).
  std::string scp_url(const std::filesystem::path& path) const;
  // An ssh command line (for GIT_SSH_COMMAND) that uses only the test key
  // and trusts only the test host key; with `with_port`, "-p <port>" too.
  std::string ssh_command(bool with_port = false) const;

private:
  std::optional<process::Child> child_;
  std::filesystem::path dir_;
  std::string user_;
  int port_ = 0;
};

// What work run in a child process of its own came to.
struct UnattendedOutcome {
  bool finished = false; // false: killed at the deadline
  int exit_code = -1;    // 0 when the work returned, 3 when it threw an Error
  int signal = 0;        // the signal that ended the child, when one did
  std::string message;   // "ok", or the Error's rendered chain
};

// Runs `work` in a forked child that has no terminal (its own session) and
// no standard input, as an unattended run does, and kills it at the
// deadline, so a prompt or a retry loop shows up as a failure, not a hang,
// and a crash as a signal rather than the end of the test process.
UnattendedOutcome run_unattended(const std::function<void()>& work, std::chrono::seconds deadline);

} // namespace ovrin::testing
