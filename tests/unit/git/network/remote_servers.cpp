#include "remote_servers.hpp"

#include "base/error.hpp"
#include "git/libgit.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovrin::testing {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto start_timeout = std::chrono::seconds(20);

// A loopback port free right now. Another process may take it before the
// server binds it; the callers retry a server that does not come up.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Waits until the server listens, or gives up when it ended or took too long.
bool wait_listening(process::Child& child, int port) {
  const auto deadline = Clock::now() + start_timeout;
  while (Clock::now() < deadline) {
    if (accepts_connections(port)) return true;
    if (child.try_wait()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Servers that log every probe connection stay quiet; the Python server
// keeps its standard error, where a traceback would explain a failure.
process::Child spawn(std::vector<std::string> argv, const fs::path& cwd,
                     process::Stdio out = process::Stdio::Null,
                     process::Stdio err = process::Stdio::Null) {
  process::SpawnOptions options;
  options.argv = std::move(argv);
  options.cwd = cwd;
  options.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  options.out = out;
  options.err = err;
  return process::Child::spawn(options);
}

// Runs a setup program to completion; a failure ends the test's setup.
void run_setup(const std::vector<std::string>& argv, const fs::path& cwd) {
  process::SpawnOptions options;
  options.argv = argv;
  options.cwd = cwd;
  const process::Output output = process::run(options, "", std::chrono::minutes(1));
  if (!output.status.success())
    throw std::runtime_error(
        fmt::format("{} failed ({}): {}", argv.front(), output.status.describe(), output.err));
}

std::string current_user() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr) throw std::runtime_error("cannot name the current user");
  return entry->pw_name;
}

} // namespace

fs::path fakes_dir() {
  return OVRIN_FAKES_DIR;
}

fs::path fake_ssh() {
  return fakes_dir() / "ssh_exec" / "ssh";
}

std::size_t count_requests_with(const std::vector<std::string>& requests, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [&](const auto& l) { return l.find(part) != std::string::npos; }));
}

GitDaemon::GitDaemon(const fs::path& base, bool receive_pack) {
  for (int attempt = 0; attempt < 3 && !child_; ++attempt) {
    port_ = free_loopback_port();
    std::vector<std::string> argv = {"git",
                                     "daemon",
                                     "--reuseaddr",
                                     "--export-all",
                                     "--base-path=" + base.string(),
                                     "--listen=127.0.0.1",
                                     fmt::format("--port={}", port_)};
    if (receive_pack) argv.push_back("--enable=receive-pack");
    argv.push_back(base.string());
    process::Child child = spawn(argv, base);
    if (wait_listening(child, port_)) child_.emplace(std::move(child));
  }
  if (!child_) throw std::runtime_error("git daemon did not start on loopback");
}

std::string GitDaemon::url(const std::string& repo) const {
  return fmt::format("git://127.0.0.1:{}/{}", port_, repo);
}

void trust_test_ca(const TestCertificates& certificates) {
  git::ensure_certificate_locations();
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, certificates.ca.c_str(), nullptr), 0);
}

TestCertificates make_test_certificates(const fs::path& dir) {
  fs::create_directories(dir);
  TestCertificates made{dir / "ca.pem", dir / "localhost.pem", dir / "localhost.key"};
  const std::string ca_key = (dir / "ca.key").string();
  const std::string csr = (dir / "localhost.csr").string();
  const fs::path extensions = dir / "localhost.ext";
  // mbedTLS, which libgit2 uses here, matches names only against DNS
  // entries, so the server is reached as "localhost".
  write_text(extensions, "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                         "keyUsage=digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\n");
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", ca_key, "-out", made.ca.string(), "-days", "2", "-subj",
                       "/CN=ovrin test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_setup(ca, dir);
  std::vector<std::string> request = {"openssl", "req"};
  request.insert(request.end(), ec_key.begin(), ec_key.end());
  request.insert(request.end(),
                 {"-keyout", made.key.string(), "-out", csr, "-subj", "/CN=localhost"});
  run_setup(request, dir);
  run_setup({"openssl", "x509", "-req", "-in", csr, "-CA", made.ca.string(), "-CAkey", ca_key,
             "-CAcreateserial", "-out", made.cert.string(), "-days", "2", "-extfile",
             extensions.string()},
            dir);
  return made;
}

HttpGitServer::HttpGitServer(Options options, fs::path log)
    : log_(std::move(log)), tls_(options.tls.has_value()) {
  std::vector<std::string> argv = {"python3", (fakes_dir() / "git_http_server.py").string(),
                                   "--root",  options.root.string(),
                                   "--log",   log_.string()};
  if (options.token) argv.insert(argv.end(), {"--token", *options.token});
  if (options.redirect_to) argv.insert(argv.end(), {"--redirect-to", *options.redirect_to});
  if (options.tls)
    argv.insert(argv.end(),
                {"--cert", options.tls->cert.string(), "--key", options.tls->key.string()});
  process::Child child = spawn(argv, options.root, process::Stdio::Pipe, process::Stdio::Inherit);
  // The server names its port on its first line: no guess, no race.
  process::LineReader reader(child.stdout_fd());
  std::string line;
  if (reader.read_line(line, Clock::now() + start_timeout) != process::LineReader::Result::Line)
    throw std::runtime_error("the git HTTP server did not start (is python3 installed?)");
  port_ = std::stoi(line);
  child_.emplace(std::move(child));
}

std::string HttpGitServer::url(const std::string& repo) const {
  return tls_ ? fmt::format("https://localhost:{}/{}", port_, repo)
              : fmt::format("http://127.0.0.1:{}/{}", port_, repo);
}

std::vector<std::string> HttpGitServer::requests() const {
  std::vector<std::string> lines;
  if (!fs::exists(log_)) return lines;
  const std::string text = read_text(log_);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

ScriptedReceivePack::ScriptedReceivePack(const fs::path& repo,
                                         const std::vector<std::vector<std::string>>& reports) {
  std::vector<std::string> argv = {"python3", (fakes_dir() / "receive_pack_server.py").string(),
                                   "--repo", repo.string()};
  for (const std::vector<std::string>& report : reports)
    argv.insert(argv.end(), {"--report", fmt::format("{}", fmt::join(report, "|"))});
  process::Child child = spawn(argv, repo, process::Stdio::Pipe, process::Stdio::Inherit);
  process::LineReader reader(child.stdout_fd());
  std::string line;
  if (reader.read_line(line, Clock::now() + start_timeout) != process::LineReader::Result::Line)
    throw std::runtime_error("the scripted receive-pack server did not start");
  port_ = std::stoi(line);
  child_.emplace(std::move(child));
}

std::string ScriptedReceivePack::url(const std::string& repo) const {
  return fmt::format("git://127.0.0.1:{}/{}", port_, repo);
}

Sshd::Sshd(const fs::path& dir) : dir_(dir), user_(current_user()) {
  const fs::path sshd = "/usr/sbin/sshd";
  if (!fs::exists(sshd))
    throw std::runtime_error("/usr/sbin/sshd is missing: the ssh tests need the openssh-server "
                             "package, which scripts/install-deps installs");
  fs::create_directories(dir_);
  run_setup({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()},
            dir_);
  run_setup({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "client_key").string()},
            dir_);
  fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys",
                fs::copy_options::overwrite_existing);
  // sshd refuses to start without its privilege-separation directory.
  std::error_code ignored;
  fs::create_directories("/run/sshd", ignored);
  const std::string host_key = read_text(dir_ / "host_key.pub");
  for (int attempt = 0; attempt < 3 && !child_; ++attempt) {
    port_ = free_loopback_port();
    write_text(dir_ / "sshd_config",
               fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\n"
                           "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                           "PermitRootLogin prohibit-password\nLogLevel ERROR\n",
                           port_, (dir_ / "host_key").string(),
                           (dir_ / "authorized_keys").string()));
    write_text(dir_ / "known_hosts", fmt::format("[127.0.0.1]:{} {}", port_, host_key));
    process::Child child =
        spawn({sshd.string(), "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_);
    if (wait_listening(child, port_)) child_.emplace(std::move(child));
  }
  if (!child_) throw std::runtime_error("sshd did not start on loopback");
}

std::string Sshd::url(const fs::path& path) const {
  return fmt::format("ssh://{}@127.0.0.1:{}{}", user_, port_, path.string());
}

std::string Sshd::scp_url(const fs::path& path) const {
  return fmt::format("{}@127.0.0.1:{}", user_, path.string());
}

std::string Sshd::ssh_command(bool with_port) const {
  std::string command = fmt::format(
      "ssh -F /dev/null -i {} -o IdentitiesOnly=yes -o UserKnownHostsFile={} "
      "-o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o LogLevel=ERROR",
      (dir_ / "client_key").string(), (dir_ / "known_hosts").string());
  if (with_port) command += fmt::format(" -p {}", port_);
  return command;
}

UnattendedOutcome run_unattended(const std::function<void()>& work, std::chrono::seconds deadline) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::setsid();
    ::close(0);
    std::string message = "ok";
    int code = 0;
    try {
      work();
    } catch (const Error& e) {
      message = e.render();
      code = 3;
    }
    [[maybe_unused]] const ssize_t written = ::write(fds[1], message.data(), message.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  UnattendedOutcome outcome;
  const auto end = Clock::now() + deadline;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd fd{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) == 0) break;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      outcome.finished = true;
      break;
    }
    outcome.message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!outcome.finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (outcome.finished && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (outcome.finished && WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

} // namespace ovrin::testing
