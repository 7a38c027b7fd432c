#include "base/process.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/keeper.hpp"
#include "base/signals.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ovrin::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using fd::UniqueFd;

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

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

std::string search_path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (variable_name(entry) == "PATH") return entry.substr(5);
  }
  return "/bin:/usr/bin"; // what execvp falls back to
}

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

ExitStatus status_from(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// waitpid on our own pid, retried on EINTR; returns 0 when still running.
pid_t wait_for(pid_t pid, int& raw, int flags) {
  // waitpid(-1) or (0) would reap some other thread's child.
  if (pid <= 0) {
    errno = ECHILD;
    return -1;
  }
  pid_t rc;
  do {
    rc = ::waitpid(pid, &raw, flags);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Milliseconds until `deadline` for poll(): rounded up so we never wake
// early and spin, clamped to what poll accepts, 0 once passed.
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Appends what `fd` has ready, keeping no more than about the last
// `keep_last` bytes; false at end of file.
bool read_some(int fd, std::string& into, std::size_t keep_last) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      // Cut only once twice the bound has piled up, so each byte is moved a
      // bounded number of times however long the child writes.
      if (keep_last != keep_all_output && into.size() / 2 >= keep_last)
        into.erase(0, into.size() - keep_last);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    throw os_error(errno);
  }
}

// After the group is killed, what the child wrote before dying is still in
// the pipes; take it without waiting for an end of file that a process which
// escaped the group could hold back forever.
void drain_ready(int fd, std::string& into, std::size_t keep_last) {
  pollfd p{fd, POLLIN, 0};
  // Bounded: a writer that escaped the group could otherwise keep us here.
  for (int reads = 0; reads < 64 && fd >= 0 && ::poll(&p, 1, 0) > 0 &&
                      (p.revents & (POLLIN | POLLHUP)) && read_some(fd, into, keep_last);
       ++reads) {
  }
}

// The process groups of children not yet reaped. When ovrin is ended by a
// signal nobody listens for, these are killed first: they are in groups of
// their own, so the terminal's Ctrl-C never reaches them, and an orphaned
// assistant or gate would run on unattended. A group leaves the set only
// while its leader is still an unreaped zombie, so a listed id is never
// recycled.
std::mutex live_groups_mutex;
std::set<pid_t>& live_groups() {
  static std::set<pid_t> groups;
  return groups;
}

} // namespace

void kill_all_child_groups() {
  std::lock_guard lock(live_groups_mutex);
  for (const pid_t group : live_groups())
    ::kill(-group, SIGKILL);
}

bool ExitStatus::success() const {
  return code == 0 && signal == 0;
}

std::string ExitStatus::describe() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  if (const char* abbrev = sigabbrev_np(signal)) {
    return fmt::format("signal: {} (SIG{})", signal, abbrev);
  }
  return fmt::format("signal: {}", signal);
}

Child Child::spawn(const SpawnOptions& options) {
  check_options(options);
  // A signal that ends ovrin ends its children's process groups first.
  signals::start_signal_thread();
  const std::vector<std::string> env = child_environment(options);
  const std::string program = resolve_program(options.argv[0], env, options.cwd);
  if (options.end_descendants) return spawn_kept(options, program, env);

  FileActions actions;
  std::vector<UniqueFd> child_ends;
  UniqueFd in = plan_stream(actions, options.in, STDIN_FILENO, child_ends);
  UniqueFd out = plan_stream(actions, options.out, STDOUT_FILENO, child_ends);
  UniqueFd err = plan_stream(actions, options.err, STDERR_FILENO, child_ends);
  actions.chdir(options.cwd);
  SpawnAttributes attributes(options.own_process_group);

  const std::vector<char*> argv = c_strings(options.argv);
  const std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  // The group is listed before the spawn returns control to anyone who could
  // be interrupted, so a signal arriving now still finds it.
  std::unique_lock lock(live_groups_mutex);
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                               envp.data());
  if (rc != 0) throw os_error(rc);
  if (options.own_process_group) live_groups().insert(pid);
  lock.unlock();
  return Child(pid, options.own_process_group, in.release(), out.release(), err.release());
}

namespace {

// How long a wait for the keeper's word goes before the keeper is continued,
// in case something stopped it.
constexpr int keeper_nudge_ms = 200;

// Where a stream of a kept program comes from, as the keeper's plan says it;
// our end of a pipe, when it is one.
UniqueFd plan_kept_stream(Stdio how, int& planned, std::vector<UniqueFd>& child_ends,
                          bool child_reads) {
  switch (how) {
  case Stdio::Inherit:
    planned = keeper::inherit_stream;
    return {};
  case Stdio::Null:
    planned = keeper::null_stream;
    return {};
  case Stdio::Pipe: {
    auto [read_end, write_end] = make_pipe();
    UniqueFd& child_end = child_reads ? read_end : write_end;
    planned = child_end.get();
    child_ends.push_back(std::move(child_end));
    return child_reads ? std::move(write_end) : std::move(read_end);
  }
  }
  return {};
}

// Gives the keeper the calling thread's CPUs, policy and priority, as far as
// ovrin may: something of the program's may have pinned it to one busy CPU
// and put it on the idle policy, where even its death, once it is killed,
// waits for a turn that may never come.
void give_our_scheduling(pid_t keeper) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    ::sched_setaffinity(keeper, sizeof cpus, &cpus);
  sched_param param{};
  const int policy = ::sched_getscheduler(0);
  if (policy >= 0 && ::sched_getparam(0, &param) == 0 && ::sched_getscheduler(keeper) != policy)
    ::sched_setscheduler(keeper, policy, &param);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(keeper), nice);
}

// What `start_outcome` gives when the keeper said nothing in time.
constexpr int start_unheard = 0;

// What the keeper says of the start: the program's pid, or minus the errno
// that kept it from running (ECHILD when the keeper died without a word), or
// `start_unheard` once `within` has passed. The keeper (still our unreaped
// child, so the pid is its own) is continued meanwhile, should something
// have stopped it.
int start_outcome(int fd, pid_t keeper, std::chrono::milliseconds within) {
  const Clock::time_point deadline = Clock::now() + within;
  int said = 0;
  std::size_t got = 0;
  while (got < sizeof said) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return start_unheard;
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, keeper_nudge_ms)));
    if (ready < 0 && errno != EINTR) throw os_error(errno);
    if (ready <= 0) {
      ::kill(keeper, SIGCONT);
      give_our_scheduling(keeper);
      continue;
    }
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&said) + got, sizeof said - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof said && said != 0 ? said : -ECHILD;
}

// Shuts the way of a socket ovrin never uses, so nothing can be queued in it.
void shut(int fd, int how) {
  if (::shutdown(fd, how) != 0) throw os_error(errno);
}

} // namespace

// The keeper is forked rather than spawned: it is a few system calls of
// ovrin's own (base/keeper.cpp), not a program to install beside it. All it
// reads is prepared here, before the fork.
Child Child::spawn_kept(const SpawnOptions& options, const std::string& program,
                        const std::vector<std::string>& env) {
  keeper::Plan plan;
  std::vector<UniqueFd> child_ends;
  UniqueFd in = plan_kept_stream(options.in, plan.streams[0], child_ends, true);
  UniqueFd out = plan_kept_stream(options.out, plan.streams[1], child_ends, false);
  UniqueFd err = plan_kept_stream(options.err, plan.streams[2], child_ends, false);
  auto [control_read, control] = make_socket_pair();
  auto [report, report_write] = make_socket_pair();
  auto [started, started_write] = make_socket_pair();
  // Read only as far as the keeper has written, never waiting for more.
  if (::fcntl(report.get(), F_SETFL, O_NONBLOCK) != 0) throw os_error(errno);
  plan.control = control_read.get();
  plan.report = report_write.get();
  plan.started = started_write.get();
  const std::vector<char*> argv = c_strings(options.argv);
  const std::vector<char*> envp = c_strings(env);
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd.c_str();
  plan.new_group = options.own_process_group;
  plan.ovrin = ::getpid();
  plan.give_up_after_ms = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(options.keeper_give_up_after.count(), 0, INT_MAX));
  shut(control.get(), SHUT_RD);
  shut(report.get(), SHUT_WR);
  shut(started.get(), SHUT_WR);

  const pid_t pid = ::fork();
  if (pid < 0) throw os_error(errno);
  if (pid == 0) keeper::keep(plan);
  child_ends.clear();
  control_read.reset();
  report_write.reset();
  started_write.reset();
  Child child(pid, false, in.release(), out.release(), err.release());
  child.control_ = control.release();
  child.report_ = report.release();
  child.keeper_end_wait_ =
      std::chrono::milliseconds(plan.give_up_after_ms) * 2 + std::chrono::seconds(1);
  const int outcome = start_outcome(started.get(), pid, options.keeper_start_within);
  if (outcome == start_unheard) {
    child.kill_keeper();
    throw Error(fmt::format("the keeper of `{}` said nothing of its start within {}ms — something "
                            "may hold it stopped, so it was killed",
                            options.argv[0], options.keeper_start_within.count()));
  }
  // The keeper then ends at once, with nothing started to end; the
  // handle's drop reaps it.
  if (outcome < 0) throw os_error(-outcome);
  child.program_pid_ = outcome;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)),
      program_pid_(std::exchange(other.program_pid_, -1)),
      control_(std::exchange(other.control_, -1)), report_(std::exchange(other.report_, -1)),
      program_ended_(other.program_ended_), descendants_ended_(other.descendants_ended_),
      keeper_end_wait_(other.keeper_end_wait_),
      keeper_end_deadline_(other.keeper_end_deadline_.exchange(0)),
      keeper_killed_(other.keeper_killed_.exchange(false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    program_pid_ = std::exchange(other.program_pid_, -1);
    control_ = std::exchange(other.control_, -1);
    report_ = std::exchange(other.report_, -1);
    program_ended_ = other.program_ended_;
    descendants_ended_ = other.descendants_ended_;
    keeper_end_wait_ = other.keeper_end_wait_;
    keeper_end_deadline_ = other.keeper_end_deadline_.exchange(0);
    keeper_killed_ = other.keeper_killed_.exchange(false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() noexcept {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) {
    kill_group(SIGKILL);
    try {
      reap(0);
    } catch (const Error&) {
      // Nothing left to reap; a destructor has nobody to tell.
    }
  }
  std::lock_guard child_lock(lock_);
  close_fd(control_);
  close_fd(report_);
  pid_ = -1;
  status_.reset();
}

void Child::write_stdin(std::string_view data) {
  if (in_ < 0) throw os_error(EBADF);
  if (const int err = fd::write_all(in_, data)) throw os_error(err);
}

void Child::close_stdin() {
  close_fd(in_);
}

int Child::write_stdin_until(std::string_view data, Clock::time_point deadline, int wake_fd) {
  if (in_ < 0) return EBADF;
  const int flags = ::fcntl(in_, F_GETFL);
  if (flags < 0 || ::fcntl(in_, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  const signals::SigpipeBlocked blocked;
  while (!data.empty()) {
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    for (;;) {
      if (Clock::now() >= deadline) return ETIMEDOUT;
      pollfd p[2] = {{in_, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(p, 2, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) return errno;
      if (ready > 0 && p[1].revents) return ECANCELED;
      // Writable, or the reader is gone (POLLERR): the write tells which.
      if (ready > 0 && p[0].revents) break;
    }
  }
  return 0;
}

// Waits for the child to end without reaping it (`flags` may add WNOHANG),
// then, while its pid and group id cannot yet be reused, kills whatever it
// left running in its group (a gate's background server, say) and reaps it.
// Returns false when WNOHANG found it still running.
bool Child::reap(int flags) {
  // waitid(-1) or (0) would reap some other thread's child.
  if (pid_ <= 0) throw os_error(ECHILD);
  if (report_ >= 0) return reap_kept(flags);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw os_error(errno);
  if (info.si_pid == 0) return false;
  // Held until the status is set: `kill_group` from another thread either
  // comes first (the group still exists, if only as a zombie leader) or sees
  // the status and leaves the freed ids alone.
  std::lock_guard child_lock(lock_);
  {
    std::lock_guard lock(live_groups_mutex);
    if (group_) {
      ::kill(-pid_, SIGKILL);
      live_groups().erase(pid_);
    }
  }
  int raw = 0;
  if (wait_for(pid_, raw, 0) < 0) throw os_error(errno);
  status_ = status_from(raw);
  return true;
}

// Takes what the keeper has reported so far; true once the program has
// ended (or the keeper is gone, or killed, which ends it too).
bool Child::program_ended(int timeout_ms) {
  while (!program_ended_ && !keeper_killed_) {
    pollfd p{report_, POLLIN, 0};
    // A wait without end goes in slices, each waking a keeper that something
    // of the turn's stopped (SIGSTOP): it would otherwise never report.
    const int ready = ::poll(&p, 1, timeout_ms < 0 ? keeper_nudge_ms : timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw os_error(errno);
    if (ready == 0 && timeout_ms < 0) {
      if (keeper_overdue()) kill_keeper();
      nudge_keeper();
      continue;
    }
    if (ready == 0) return false;
    read_reports();
    // An error on the pipe: the keeper cannot be heard any more.
    if (p.revents & (POLLERR | POLLNVAL)) program_ended_ = true;
  }
  return true;
}

void Child::nudge_keeper() {
  std::lock_guard child_lock(lock_);
  // Unreaped, so the pid is still the keeper's.
  if (status_) return;
  ::kill(pid_, SIGCONT);
  give_our_scheduling(pid_);
  if (keeper_end_deadline_ != 0) ::kill(pid_, keeper::end_request);
}

bool Child::keeper_overdue() const {
  const Clock::rep deadline = keeper_end_deadline_;
  return deadline != 0 && Clock::now().time_since_epoch().count() >= deadline;
}

void Child::kill_keeper() {
  std::lock_guard child_lock(lock_);
  if (status_ || pid_ <= 1) return;
  // SIGKILL ends a stopped process too.
  ::kill(pid_, SIGKILL);
  give_our_scheduling(pid_);
  keeper_killed_ = true;
}

void Child::read_reports() {
  char said[16];
  for (;;) {
    const ssize_t n = ::read(report_, said, sizeof said);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) program_ended_ = true;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (said[i] == 'x') program_ended_ = true;
      if (said[i] == 'e') descendants_ended_ = true;
    }
  }
}

// The program has ended: the keeper is asked to end all it left and, once it
// has (it exits only then), reaped with the program's status.
bool Child::reap_kept(int flags) {
  if (!program_ended((flags & WNOHANG) ? 0 : -1)) return false;
  kill_group(SIGKILL);
  // Short naps first, as the keeper usually exits within milliseconds.
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw os_error(errno);
    if (info.si_pid != 0) break;
    if (keeper_overdue()) kill_keeper();
    nudge_keeper();
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  std::lock_guard child_lock(lock_);
  int raw = 0;
  if (wait_for(pid_, raw, 0) < 0) throw os_error(errno);
  // The keeper has exited: what it said is all in the pipe.
  read_reports();
  // Killed before it could end everything: it vouches for nothing, whatever
  // it may have said.
  if (keeper_killed_) descendants_ended_ = false;
  status_ = status_from(raw);
  return true;
}

ExitStatus Child::wait() {
  if (!status_) reap(0);
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!status_ && !reap(WNOHANG)) return std::nullopt;
  return status_;
}

std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) {
  // Short naps first so a quick child is seen quickly, then longer ones so a
  // long wait costs next to nothing.
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_wait()) return status;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

ExitStatus Child::wait(std::stop_token stop) {
  const StopGuard guard = kill_on_stop(std::move(stop));
  return wait();
}

Child::StopGuard Child::kill_on_stop(std::stop_token stop) {
  return StopGuard(std::move(stop), GroupKiller{this});
}

void Child::kill_group(int sig) {
  std::lock_guard child_lock(lock_);
  // pid 1 or below would turn kill(-pid) into "every process we may signal".
  if (pid_ <= 1 || status_) return;
  if (report_ >= 0) {
    // The keeper's own group holds neither what escaped it nor, once it is
    // killed, anyone to end them: it is asked instead, by closing its socket
    // and by a signal (the keeper is this handle's unreaped child, so the pid
    // is still its own).
    close_fd(control_);
    ::kill(pid_, keeper::end_request);
    if (keeper_end_deadline_ == 0)
      keeper_end_deadline_ = (Clock::now() + keeper_end_wait_).time_since_epoch().count();
    return;
  }
  // A child sharing ovrin's own group is signalled alone.
  ::kill(group_ ? -pid_ : pid_, sig);
}

LineReader::LineReader(int fd, int wake_fd, std::size_t max_line)
    : fd_(fd), wake_fd_(wake_fd), max_line_(max_line),
      // A line of the longest length and one more byte, to tell it is longer.
      buf_(max_line < 64 * 1024 ? max_line + 1 : 64 * 1024) {}

LineReader::Result LineReader::read_line(std::string& line, Clock::time_point deadline) {
  std::string_view view;
  const Result result = read_line(view, deadline);
  if (result == Result::Line) line.assign(view);
  return result;
}

LineReader::Result LineReader::read_line(std::string_view& line, Clock::time_point deadline) {
  for (;;) {
    // Only bytes not searched before are searched, so a long line arriving in
    // small pieces costs linear time.
    const char* newline =
        static_cast<const char*>(std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_));
    if (newline) {
      const auto at = static_cast<std::size_t>(newline - buf_.data());
      if (dropping_) {
        // The end of a line handed over cut: what follows is the next line.
        dropping_ = false;
        begin_ = scanned_ = at + 1;
        continue;
      }
      line = take(at - begin_, at + 1 - begin_);
      return Result::Line;
    }
    scanned_ = end_;
    if (dropping_) {
      begin_ = scanned_ = end_;
    } else if (end_ - begin_ > max_line_) {
      // Longer than a line may be: the start goes out now, the rest is
      // dropped as it arrives.
      line = take(end_ - begin_, end_ - begin_);
      dropping_ = true;
      return Result::Line;
    }
    if (eof_) {
      if (begin_ == end_) return Result::Eof;
      line = take(end_ - begin_, end_ - begin_);
      return Result::Line;
    }
    if (const Result filled = fill(deadline); filled != Result::Line) return filled;
  }
}

// The first `length` bytes of the buffered line, at most `max_line_` of
// them, with `consumed` bytes of the buffer used up. The bytes stay where
// they are until the next read moves them.
std::string_view LineReader::take(std::size_t length, std::size_t consumed) {
  cut_ = length > max_line_;
  const std::string_view line(buf_.data() + begin_, std::min(length, max_line_));
  begin_ += consumed;
  scanned_ = begin_;
  return line;
}

// Reads more into the buffer, first moving a partial line to the front and
// growing only when a single line fills it all, never past the longest line
// and one byte. Line when something (or the end of the stream) was read;
// Timeout or Woken otherwise.
LineReader::Result LineReader::fill(Clock::time_point deadline) {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    const std::size_t most = max_line_ == no_max_line ? max_line_ : max_line_ + 1;
    buf_.resize(std::min(buf_.size() * 2, most));
  }
  for (;;) {
    // Checked before every read: a writer that never pauses, say one endless
    // line, would otherwise never let poll time out.
    if (Clock::now() >= deadline) return Result::Timeout;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(p, 2, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    // Before the stream: a flood must not hold off the wake-up.
    if (p[1].revents) return Result::Woken;
    // poll's timeout is clamped, so a far deadline may not have come yet;
    // the check at the top of the loop decides.
    if (ready == 0) continue;
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw os_error(errno);
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return Result::Line;
  }
}

namespace {

// What `finish` registers on its stop token: the group kill, then a wake-up
// of the poll loop, which a process that escaped the group could otherwise
// keep waiting on the pipes forever.
struct KillAndWake {
  Child* child;
  int wake_fd;
  std::atomic<bool>* fired;
  void operator()() const noexcept {
    fired->store(true);
    child->kill_group(SIGKILL);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
};

// A descriptor that becomes readable once the child's program has ended: its
// keeper's report socket, else a pidfd, or none where the kernel has no pidfds
// (before Linux 5.3): the end is then looked for after short naps.
UniqueFd exit_notifier(const Child& child) {
  if (child.program_end_fd() >= 0) {
    const int copy = ::fcntl(child.program_end_fd(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw os_error(errno);
    return UniqueFd(copy);
  }
  const pid_t pid = child.pid();
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return {};
}

// Whether `pump` also ends when the child exits, and the descriptor that
// tells of it (-1 for none: the child is then looked at after each nap).
struct ExitWatch {
  bool on = false;
  int fd = -1;
};

// How `pump` ended.
enum class Pumped {
  outputs_closed, // every piped stream closed (the child may still run)
  child_exited,   // the child exited and is reaped; its outputs may be open
  cut_short,      // the deadline passed or the wake-up came first
};

// Feeds `input` and collects both outputs of `child` in one poll loop until
// the outputs close, the deadline passes, `wake_fd` (-1 for none) becomes
// readable or, when `exit` is on, the child exits.
Pumped pump(Child& child, std::string_view input, std::optional<Clock::time_point> deadline,
            int wake_fd, ExitWatch exit, std::size_t keep_last, Output& result) {
  if (child.stdin_fd() >= 0) {
    if (input.empty()) {
      child.close_stdin();
    } else if (::fcntl(child.stdin_fd(), F_SETFL, O_NONBLOCK) != 0) {
      throw os_error(errno);
    }
  }
  const bool nap_for_exit = exit.on && exit.fd < 0;
  auto nap = std::chrono::milliseconds(1);
  bool out_open = child.stdout_fd() >= 0, err_open = child.stderr_fd() >= 0;
  while (child.stdin_fd() >= 0 || out_open || err_open) {
    // Checked every round: a child that keeps its pipes full never lets poll
    // time out.
    if (deadline && Clock::now() >= *deadline) return Pumped::cut_short;
    pollfd fds[5] = {{child.stdin_fd(), POLLOUT, 0},
                     {out_open ? child.stdout_fd() : -1, POLLIN, 0},
                     {err_open ? child.stderr_fd() : -1, POLLIN, 0},
                     {wake_fd, POLLIN, 0},
                     {exit.fd, POLLIN, 0}};
    int timeout = deadline ? poll_timeout(*deadline) : -1;
    if (nap_for_exit) {
      const int nap_ms = static_cast<int>(nap.count());
      timeout = timeout < 0 ? nap_ms : std::min(timeout, nap_ms);
      nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
    const int ready = ::poll(fds, 5, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (ready == 0 && deadline && Clock::now() >= *deadline) return Pumped::cut_short;
    if (fds[3].revents) return Pumped::cut_short;
    if (fds[0].revents) {
      const ssize_t n = ::write(child.stdin_fd(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // EPIPE: the child stopped reading; its exit status tells why.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) child.close_stdin();
    }
    if (fds[1].revents) out_open = read_some(child.stdout_fd(), result.out, keep_last);
    if (fds[2].revents) err_open = read_some(child.stderr_fd(), result.err, keep_last);
    if (exit.on && (nap_for_exit || fds[4].revents) && child.try_wait())
      return Pumped::child_exited;
  }
  return Pumped::outputs_closed;
}

} // namespace

Output finish(Child child, std::string_view input, std::optional<std::chrono::milliseconds> timeout,
              std::stop_token stop, std::size_t keep_last, Until until) {
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    // A timeout from the command line can be absurdly large; past a century
    // it means "no timeout" rather than an overflowed deadline in the past.
    constexpr auto century = std::chrono::hours(24 * 365 * 100);
    if (*timeout < century) deadline = Clock::now() + *timeout;
  }
  Output result;
  // The wake-up descriptor costs a system call, so only a stop that can
  // actually be requested gets one.
  fd::UniqueFd wake;
  std::atomic<bool> fired{false};
  std::optional<std::stop_callback<KillAndWake>> on_stop;
  if (stop.stop_possible()) {
    wake = fd::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) throw os_error(errno);
    on_stop.emplace(std::move(stop), KillAndWake{&child, wake.get(), &fired});
  }
  fd::UniqueFd exit_fd;
  ExitWatch exit;
  // A gate's background server holding its outputs would otherwise keep it
  // open until its timeout; under a keeper, the program's end is the end.
  if (until == Until::child_exits || child.program_end_fd() >= 0) {
    exit_fd = exit_notifier(child);
    exit = ExitWatch{true, exit_fd.get()};
  }
  const Pumped pumped = pump(child, input, deadline, wake.get(), exit, keep_last, result);
  if (pumped == Pumped::child_exited) {
    // Reaping killed what the child left in its group; what it wrote is in
    // the pipes, and whatever else may hold them is not waited for.
    child.close_stdin();
    drain_ready(child.stdout_fd(), result.out, keep_last);
    drain_ready(child.stderr_fd(), result.err, keep_last);
    result.status = child.wait();
    result.descendants_ended = child.descendants_ended();
    on_stop.reset();
    result.stopped = fired.load();
    return result;
  }
  // Cut short: the deadline passed or a stop was asked for before the
  // outputs closed, so the child is still to be ended.
  bool cut_short = pumped == Pumped::cut_short;
  // The outputs can close (or not be piped at all) while the child runs on.
  if (!cut_short && deadline) {
    if (auto status = child.wait_until(*deadline)) {
      result.status = *status;
      result.descendants_ended = child.descendants_ended();
      on_stop.reset();
      result.stopped = fired.load();
      return result;
    }
    cut_short = true;
  }
  if (cut_short) {
    result.timed_out = !fired.load();
    child.kill_group(SIGKILL);
  }
  result.status = child.wait();
  result.descendants_ended = child.descendants_ended();
  on_stop.reset();
  result.stopped = fired.load();
  if (result.stopped) result.timed_out = false;
  if (cut_short) {
    drain_ready(child.stdout_fd(), result.out, keep_last);
    drain_ready(child.stderr_fd(), result.err, keep_last);
  }
  return result;
}

Output run(const SpawnOptions& options, std::string_view input,
           std::optional<std::chrono::milliseconds> timeout, std::stop_token stop,
           std::size_t keep_last, Until until) {
  return finish(Child::spawn(options), input, timeout, std::move(stop), keep_last, until);
}

} // namespace ovrin::process
