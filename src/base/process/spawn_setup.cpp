#include "base/process/spawn_setup.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace ovrin::process::internal {

namespace fs = std::filesystem;
using fd::UniqueFd;

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

namespace {

// A descriptor below 3 (possible when ovrin's own 0, 1 or 2 are closed) would
// be overwritten by an earlier dup2 onto 0..2 before it is itself dup'ed, so
// pipe ends are moved above the standard streams first.
UniqueFd above_stdio(int fd) {
  if (fd > 2) return UniqueFd(fd);
  UniqueFd low(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw os_error(errno);
  return UniqueFd(moved);
}

} // namespace

// Both ends close on exec: a child started concurrently by another thread
// must never inherit them, or it would hold our pipes open.
std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  return {above_stdio(read_end.release()), above_stdio(write_end.release())};
}

// A connected pair of stream sockets, for talking with a keeper: unlike a
// pipe, neither end can be opened anew through /proc/<pid>/fd by another
// process of the same user.
std::pair<UniqueFd, UniqueFd> make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw os_error(errno);
  UniqueFd one(fds[0]), other(fds[1]);
  return {above_stdio(one.release()), above_stdio(other.release())};
}

namespace {

class FileActions {
public:
  FileActions() {
    if (const int rc = posix_spawn_file_actions_init(&actions_)) throw os_error(rc);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

  void chdir(const fs::path& dir) {
    check(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
  }
  void dup2(int fd, int target) { check(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
  void open_null(int target, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
  }

private:
  static void check(int rc) {
    if (rc != 0) throw os_error(rc);
  }
  posix_spawn_file_actions_t actions_;
};

// Default dispositions for every signal (an ignored SIGPIPE would otherwise
// survive exec), an empty mask (ovrin blocks SIGINT and SIGTERM in all its
// threads) and, unless the child shares the terminal with the person, a new
// process group led by the child.
class SpawnAttributes {
public:
  explicit SpawnAttributes(bool new_group) {
    if (const int rc = posix_spawnattr_init(&attr_)) throw os_error(rc);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attr_, &all));
    check(posix_spawnattr_setsigmask(&attr_, &none));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_group) {
      check(posix_spawnattr_setpgroup(&attr_, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&attr_, flags));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

private:
  void check(int rc) {
    if (rc != 0) {
      posix_spawnattr_destroy(&attr_);
      throw os_error(rc);
    }
  }
  posix_spawnattr_t attr_;
};

std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

} // namespace

// Our environment minus `env_remove` and the names `env_set` overrides, then
// `env_set` itself, the last pair for a name winning.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  auto is_replaced = [&](std::string_view name) {
    return std::find(options.env_remove.begin(), options.env_remove.end(), name) !=
               options.env_remove.end() ||
           std::any_of(options.env_set.begin(), options.env_set.end(),
                       [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!is_replaced(variable_name(*entry))) env.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < options.env_set.size(); ++i) {
    const auto& pair = options.env_set[i];
    const bool overridden_later =
        std::any_of(options.env_set.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    options.env_set.end(), [&](const auto& kv) { return kv.first == pair.first; });
    if (!overridden_later) env.push_back(pair.first + "=" + pair.second);
  }
  return env;
}

namespace {

std::string search_path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (variable_name(entry) == "PATH") return entry.substr(5);
  }
  return "/bin:/usr/bin"; // what execvp falls back to
}

} // namespace

// The program to exec, found the way execvp would find it but on the child's
// PATH: the first regular executable file wins; EACCES when only unusable
// candidates exist, else ENOENT. The result may be relative: the child
// resolves it after changing to `cwd`, which is where we check it too.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env,
                            const fs::path& cwd) {
  if (name.empty()) throw os_error(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const std::string path = search_path_of(env);
  bool saw_unusable = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty entry means the working directory, as for execvp.
    const std::string candidate = dir.empty() ? "./" + name : dir + "/" + name;
    const fs::path on_disk =
        fs::path(candidate).is_absolute() ? fs::path(candidate) : cwd / candidate;
    struct stat st {};
    if (::stat(on_disk.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && ::access(on_disk.c_str(), X_OK) == 0) return candidate;
    saw_unusable = true;
  }
  throw os_error(saw_unusable ? EACCES : ENOENT);
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

namespace {

// Connects the child's descriptor `target` as `how` says; returns our end of
// a pipe (empty otherwise). The child's end is kept in `child_ends` until the
// spawn is done.
UniqueFd plan_stream(FileActions& actions, Stdio how, int target,
                     std::vector<UniqueFd>& child_ends) {
  const bool child_reads = target == STDIN_FILENO;
  switch (how) {
  case Stdio::Inherit:
    return {};
  case Stdio::Null:
    actions.open_null(target, child_reads ? O_RDONLY : O_WRONLY);
    return {};
  case Stdio::Pipe: {
    auto [read_end, write_end] = make_pipe();
    UniqueFd& child_end = child_reads ? read_end : write_end;
    actions.dup2(child_end.get(), target);
    child_ends.push_back(std::move(child_end));
    return child_reads ? std::move(write_end) : std::move(read_end);
  }
  }
  return {};
}

} // namespace

void check_options(const SpawnOptions& options) {
  if (options.argv.empty()) throw Error("no program given to run", EINVAL);
  if (options.cwd.empty()) {
    throw Error(fmt::format("no working directory given for `{}`", options.argv[0]), EINVAL);
  }
  // Checked here because the child's failing chdir would come back as a bare
  // ENOENT, indistinguishable from a missing program.
  struct stat st {};
  if (::stat(options.cwd.c_str(), &st) != 0) {
    const int err = errno;
    throw Error(fmt::format("entering {}", options.cwd.string()), os_error(err));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw Error(fmt::format("entering {}", options.cwd.string()), os_error(ENOTDIR));
  }
}

Started spawn_program(const SpawnOptions& options, const std::string& program,
                      const std::vector<std::string>& env) {
  FileActions actions;
  std::vector<UniqueFd> child_ends;
  Started started;
  started.in = plan_stream(actions, options.in, STDIN_FILENO, child_ends);
  started.out = plan_stream(actions, options.out, STDOUT_FILENO, child_ends);
  started.err = plan_stream(actions, options.err, STDERR_FILENO, child_ends);
  actions.chdir(options.cwd);
  SpawnAttributes attributes(options.own_process_group);

  const std::vector<char*> argv = c_strings(options.argv);
  const std::vector<char*> envp = c_strings(env);
  // The group is listed before the spawn returns control to anyone who could
  // be interrupted, so a signal arriving now still finds it.
  std::unique_lock lock(live_groups_mutex);
  const int rc = ::posix_spawn(&started.pid, program.c_str(), actions.get(), attributes.get(),
                               argv.data(), envp.data());
  if (rc != 0) throw os_error(rc);
  if (options.own_process_group) live_groups().insert(started.pid);
  return started;
}

// When ovrin is ended by a signal nobody listens for, these groups are killed
// first: they are in groups of their own, so the terminal's Ctrl-C never
// reaches them, and an orphaned assistant or gate would run on unattended.
std::mutex live_groups_mutex;
std::set<pid_t>& live_groups() {
  static std::set<pid_t> groups;
  return groups;
}

} // namespace ovrin::process::internal

namespace ovrin::process {

void kill_all_child_groups() {
  std::lock_guard lock(internal::live_groups_mutex);
  for (const pid_t group : internal::live_groups())
    ::kill(-group, SIGKILL);
}

} // namespace ovrin::process
