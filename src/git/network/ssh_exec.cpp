#include "git/network/ssh_exec.hpp"

#include "base/process.hpp"
#include "base/secret_values.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "git/environment.hpp"
#include "git/libgit.hpp"
#include "git/network/network_stream.hpp"
#include "git/pre_receive_hook.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/transport.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace ovrin::git {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the end of ssh's standard error: the last lines say why it failed,
// and a chatty ssh (-v) must not grow memory without bound.
constexpr std::size_t stderr_keep_bytes = 8192;
constexpr std::size_t stderr_keep_lines = 5;
// How long a finished or abandoned ssh gets to exit before its process group
// is killed.
constexpr auto exit_grace = std::chrono::seconds(5);

// The first word of a command line, unquoted, the way git splits it to
// decide which ssh it is talking to.
std::string first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t'))
    ++i;
  std::string word;
  char quote = 0;
  for (; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        word.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      break;
    } else {
      word.push_back(c);
    }
  }
  return word;
}

bool is_openssh(const SshCommand& command) {
  const std::string program = command.shell ? first_word(command.text) : command.text;
  const std::string_view name = text::file_name_of(program);
  return text::equals_ignore_ascii_case(name, "ssh") ||
         text::equals_ignore_ascii_case(name, "ssh.exe");
}

// What a message calls the program: the first word of a command line.
std::string program_name(const SshCommand& command) {
  return command.shell ? first_word(command.text) : command.text;
}

// The password of a "user:password@host" target, which ssh has no use for
// but repeats when it is refused ("user:password@host: Permission denied");
// empty when there is none.
std::string password_of(std::string_view host) {
  const std::size_t at = host.rfind('@');
  const std::size_t colon = host.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return {};
  return std::string(host.substr(colon + 1, at - colon - 1));
}

// `text` with every occurrence of `secret` masked.
std::string masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

void set_nonblocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

template <class Fn> int guarded(Fn&& fn) {
  return guard_callback(GIT_ERROR_SSH, "the ssh transport failed", std::forward<Fn>(fn));
}

struct Subtransport;

// One running ssh and the bytes flowing through it.
struct Stream : git_smart_subtransport_stream {
  Subtransport* owner = nullptr;
  process::Child child;
  std::string program;
  // A password in the target, masked wherever ssh's words are kept.
  std::string secret;
  TransferWatch watch;
  std::string stderr_tail;
  bool stdout_open = true;
  bool stderr_open = true;
  bool finished = false;

  Stream(Subtransport* owner_, process::Child child_, std::string program_)
      : git_smart_subtransport_stream{}, owner(owner_), child(std::move(child_)),
        program(std::move(program_)) {}

  void keep_stderr(const char* data, std::size_t size) {
    stderr_tail.append(data, size);
    if (stderr_tail.size() > stderr_keep_bytes)
      stderr_tail.erase(0, stderr_tail.size() - stderr_keep_bytes);
  }

  // Reads what standard error has without blocking; false at its end.
  bool drain_stderr() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(child.stderr_fd(), buffer, sizeof buffer);
      if (n > 0) {
        keep_stderr(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      stderr_open = false;
      return false;
    }
  }

  // Waits for `fd` to be ready for `events`, reading standard error
  // meanwhile so ssh never blocks on a full stderr pipe. The wait goes in
  // slices held against the network limits and the stop check; when they
  // give up, ssh is killed and the reason is the connection's failure.
  void wait_ready(int fd, short events, TransferWatch::Direction direction) {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {child.stderr_fd(), POLLIN, 0}};
      const nfds_t count = stderr_open ? 2 : 1;
      const Clock::time_point start = Clock::now();
      const int ready = ::poll(fds, count, static_cast<int>(TransferWatch::slice.count()));
      if (ready < 0 && errno != EINTR) throw os_error(errno);
      if (ready > 0 && count == 2 && fds[1].revents != 0) drain_stderr();
      if (ready > 0 && fds[0].revents != 0) return;
      held_to_limits([&] {
        watch.waited(Clock::now() - start, direction);
        watch.check_stop();
      });
    }
  }

  // Runs a check of the watch; when it gives up, ssh goes with it.
  template <class Check> void held_to_limits(Check&& check) {
    try {
      check();
    } catch (const Error& e) {
      give_up(e);
    }
  }

  [[noreturn]] void give_up(const Error& reason);

  // The last non-blank lines of standard error, oldest first, with the
  // target's password and every known secret value masked: ssh quotes what
  // it was given, and these lines end in errors the person reads.
  std::string stderr_lines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < stderr_tail.size()) {
      std::size_t end = stderr_tail.find('\n', start);
      if (end == std::string::npos) end = stderr_tail.size();
      const std::string_view line =
          text::trim(std::string_view(stderr_tail).substr(start, end - start));
      if (!line.empty()) lines.push_back(secrets::mask(masked(text::decode_lossy(line), secret)));
      start = end + 1;
    }
    if (lines.size() > stderr_keep_lines)
      lines.erase(lines.begin(), lines.end() - stderr_keep_lines);
    return text::join(lines, "; ");
  }

  // ssh closed its output: collect the rest of its standard error and its
  // status. A failure is recorded for the caller's error chain and thrown.
  void finish();

  int receive(char* buffer, std::size_t size, std::size_t* bytes_read) {
    *bytes_read = 0;
    if (!stdout_open) return 0;
    for (;;) {
      held_to_limits([&] { watch.check_stop(); });
      wait_ready(child.stdout_fd(), POLLIN, TransferWatch::Direction::receiving);
      const ssize_t n = ::read(child.stdout_fd(), buffer, size);
      if (n > 0) {
        watch.moved(static_cast<std::size_t>(n));
        *bytes_read = static_cast<std::size_t>(n);
        return 0;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) throw os_error(errno);
      stdout_open = false;
      finish();
      return 0;
    }
  }

  int send(const char* data, std::size_t size) {
    signals::SigpipeBlocked blocked;
    while (size > 0) {
      held_to_limits([&] { watch.check_stop(); });
      wait_ready(child.stdin_fd(), POLLOUT, TransferWatch::Direction::sending);
      const ssize_t n = ::write(child.stdin_fd(), data, size);
      if (n > 0) {
        watch.moved(static_cast<std::size_t>(n));
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      const int err = errno;
      // ssh went away: its status and last words say why; the bare EPIPE
      // only when it somehow ended well.
      finish();
      throw os_error(err);
    }
    return 0;
  }

  // Lets ssh end on its own (end of input tells the remote git to stop),
  // then stops whatever is left of its process group.
  void close_down() {
    child.close_stdin();
    if (!finished && !child.wait_until(Clock::now() + exit_grace)) child.kill_group();
  }
};

struct Subtransport : git_smart_subtransport {
  SshExec* exec = nullptr;
  Stream* current = nullptr;

  explicit Subtransport(SshExec* exec_) : git_smart_subtransport{}, exec(exec_) {}

  void drop_current() {
    if (current == nullptr) return;
    Stream* stream = current;
    current = nullptr;
    stream->close_down();
    delete stream;
  }

  Stream* start(const char* url, std::string_view service) {
    const SshTarget target = parse_ssh_remote(url != nullptr ? url : "");
    process::SpawnOptions options;
    options.argv = ssh_argv(exec->command, target, service);
    std::error_code ec;
    options.cwd = std::filesystem::current_path(ec);
    if (ec) options.cwd = "/";
    // Configuration names this program, and the assistant can write that
    // configuration: it gets no token or key, only the agent ssh needs.
    options.env_remove = configured_program_env_remove(ConfiguredProgram::ssh);
    // ssh never prompts: no askpass program, and no git child asking on
    // the terminal either.
    options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"SSH_ASKPASS_REQUIRE", "never"}};
    options.in = process::Stdio::Pipe;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    const std::string program = program_name(exec->command);
    std::optional<process::Child> child;
    try {
      child.emplace(process::Child::spawn(options));
    } catch (const Error& e) {
      Error failure(fmt::format("starting {}", program), e);
      exec->failure = failure;
      throw failure;
    }
    set_nonblocking(child->stdin_fd());
    set_nonblocking(child->stdout_fd());
    set_nonblocking(child->stderr_fd());
    auto* stream = new Stream(this, std::move(*child), program);
    stream->secret = password_of(target.host);
    stream->subtransport = this;
    stream->read = [](git_smart_subtransport_stream* s, char* buffer, size_t size,
                      size_t* bytes_read) {
      *bytes_read = 0;
      return guarded([&] { return static_cast<Stream*>(s)->receive(buffer, size, bytes_read); });
    };
    stream->write = [](git_smart_subtransport_stream* s, const char* data, size_t size) {
      return guarded([&] { return static_cast<Stream*>(s)->send(data, size); });
    };
    stream->free = [](git_smart_subtransport_stream* s) {
      auto* self = static_cast<Stream*>(s);
      if (self->owner->current == self) self->owner->current = nullptr;
      self->close_down();
      delete self;
    };
    return stream;
  }

  int open_stream(git_smart_subtransport_stream** out, const char* url,
                  git_smart_service_t service) {
    *out = nullptr;
    switch (service) {
    case GIT_SERVICE_UPLOADPACK_LS:
    case GIT_SERVICE_RECEIVEPACK_LS: {
      drop_current();
      current =
          start(url, service == GIT_SERVICE_UPLOADPACK_LS ? "git-upload-pack" : "git-receive-pack");
      break;
    }
    case GIT_SERVICE_UPLOADPACK:
    case GIT_SERVICE_RECEIVEPACK:
      // ssh is one persistent conversation: the listing's stream carries
      // the negotiation and the pack too.
      if (current == nullptr) throw Error("the ssh transport was asked for a pack before the refs");
      break;
    }
    *out = current;
    return 0;
  }
};

void Stream::give_up(const Error& reason) {
  // Nothing more is wanted from this ssh: no grace to exit, no last words.
  finished = true;
  stdout_open = false;
  child.kill_group();
  child.wait();
  owner->exec->failure = reason;
  throw reason;
}

void Stream::finish() {
  if (finished) return;
  finished = true;
  child.close_stdin();
  const auto deadline = Clock::now() + exit_grace;
  while (stderr_open && Clock::now() < deadline) {
    pollfd fd = {child.stderr_fd(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    drain_stderr();
  }
  std::optional<process::ExitStatus> status = child.wait_until(deadline);
  if (!status) {
    child.kill_group();
    status = child.wait();
  }
  if (status->success()) return;
  const std::string lines = stderr_lines();
  const std::string message = fmt::format("{} ended with {}", program, status->describe());
  Error failure = lines.empty() ? Error(message) : Error(message, Error(lines));
  owner->exec->failure = failure;
  throw failure;
}

int create_subtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
  (void)owner;
  auto* sub = new Subtransport(static_cast<SshExec*>(param));
  sub->action = [](git_smart_subtransport_stream** stream, git_smart_subtransport* s,
                   const char* url, git_smart_service_t service) {
    *stream = nullptr;
    return guarded(
        [&] { return static_cast<Subtransport*>(s)->open_stream(stream, url, service); });
  };
  sub->close = [](git_smart_subtransport* s) {
    static_cast<Subtransport*>(s)->drop_current();
    return 0;
  };
  sub->free = [](git_smart_subtransport* s) {
    auto* self = static_cast<Subtransport*>(s);
    self->drop_current();
    delete self;
  };
  *out = sub;
  return 0;
}

} // namespace

SshKeepAlive ssh_keep_alive(const NetworkLimits& limits) {
  using std::chrono::ceil;
  using std::chrono::seconds;
  SshKeepAlive keep_alive;
  keep_alive.connect_timeout_secs = std::max<long long>(ceil<seconds>(limits.connect).count(), 1);
  // ssh gives up after `count_max` unanswered keep-alives: about `idle`.
  keep_alive.interval_secs =
      std::max<long long>(ceil<seconds>(limits.idle).count() / keep_alive.count_max, 1);
  return keep_alive;
}

std::vector<std::string> ssh_argv(const SshCommand& command, const SshTarget& target,
                                  std::string_view service) {
  // A host that starts with a dash would reach ssh as an option (say
  // `-oProxyCommand=…` from a hostile remote URL) and run a command.
  if (!target.host.empty() && target.host.front() == '-')
    throw Error(fmt::format("strange hostname '{}' blocked",
                            masked(target.host, password_of(target.host))));
  std::vector<std::string> args;
  if (is_openssh(command)) {
    // Batch mode: nothing may prompt. The keep-alives and the connect timeout
    // make a host that stops answering fail instead of wedging an unattended
    // run, within the limits every other connection keeps; options the
    // person's own command gives come first and win.
    const SshKeepAlive keep_alive = ssh_keep_alive(network_limits());
    args = {"-o", "BatchMode=yes",
            "-o", fmt::format("ConnectTimeout={}", keep_alive.connect_timeout_secs),
            "-o", fmt::format("ServerAliveInterval={}", keep_alive.interval_secs),
            "-o", fmt::format("ServerAliveCountMax={}", keep_alive.count_max)};
    if (target.port) {
      args.push_back("-p");
      args.push_back(*target.port);
    }
    args.push_back("--");
  } else if (target.port) {
    throw Error("ssh variant 'simple' does not support setting port");
  }
  args.push_back(target.host);
  args.push_back(fmt::format("{} {}", service, text::shell_quote_always(target.path)));
  std::vector<std::string> argv;
  if (command.shell) {
    // As git runs a command line: through the shell, the arguments after it.
    argv = {"/bin/sh", "-c", command.text + " \"$@\"", command.text};
  } else {
    argv = {command.text};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int make_ssh_exec_transport(git_transport** out, git_remote* owner, SshExec& exec) {
  git_smart_subtransport_definition definition = {create_subtransport, 0, &exec};
  return git_transport_smart(out, owner, &definition);
}

} // namespace ovrin::git
