#pragma once
// A child process: how it is started and the handle that waits for it,
// signals its group and reaps it. The rules it keeps are stated in
// base/process.hpp.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ovrin::process {

// What one of the child's standard streams is connected to.
enum class Stdio { Inherit, Null, Pipe };

// Everything needed to start one child.
struct SpawnOptions {
  // argv[0] is the program. Without a '/' it is searched on the PATH of the
  // child's environment (after `env_remove` and `env_set`), relative entries
  // taken from `cwd`; without PATH the search uses "/bin:/usr/bin".
  std::vector<std::string> argv;
  // The child's working directory; required, there is no implicit default.
  std::filesystem::path cwd;
  // Names dropped from the inherited environment.
  std::vector<std::string> env_remove;
  // Added or overriding; applied after `env_remove`, a later pair wins.
  std::vector<std::pair<std::string, std::string>> env_set;
  Stdio in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
  // A child in a group of its own can be stopped together with everything
  // it started. Attended children that read the terminal (an editor, the
  // planning session) must stay in ovrin's group instead: a background group
  // reading the terminal is stopped by it.
  bool own_process_group = true;
  // Runs the program under a keeper that ends everything it started, even
  // what left its process group or session, when the child is reaped or
  // killed: once the handle reports the child's end, none of them runs. For
  // programs that run what the assistant wrote (its turns, the gate), whose
  // leftovers could otherwise change the work checkout behind the run's
  // back. `pid()` is then the keeper's, which ends the way the program did.
  bool end_descendants = false;
  // With `end_descendants`: how long the keeper goes on killing, in all,
  // before it gives up — on a process it may not signal (started through
  // `sudo`, say), or on children that fork anew faster than it kills them.
  // An honest tree of thousands of processes ends in a few seconds even on a
  // loaded machine; the bound leaves it several times that.
  // The child's handle then says that not everything ended, rather than the
  // wait going on for ever. The handle itself waits for the keeper, once it
  // has asked for the end, twice this and a second more: a keeper that
  // something holds stopped is then killed, and cannot vouch either.
  std::chrono::milliseconds keeper_give_up_after = std::chrono::seconds(20);
  // With `end_descendants`: how long the spawn waits for the keeper's word
  // that the program runs, continuing it meanwhile should something have
  // stopped it. Past it the keeper is killed and the spawn fails.
  std::chrono::milliseconds keeper_start_within = std::chrono::seconds(30);
};

// How a reaped child ended.
struct ExitStatus {
  int code = -1;  // the exit code when it exited, else -1
  int signal = 0; // the signal that killed it, else 0
  // Exited with 0.
  bool success() const;
  // "exit status: 3" or "signal: 9 (SIGKILL)", for messages and logs.
  std::string describe() const;
};

// A running (or finished, not yet dropped) child. Dropping it kills the
// child's group and reaps it unless it was reaped already, so no path leaves
// a zombie or a stray tree behind. Move-only.
//
// One thread owns the handle (waits, reads, drops it); `kill_group` may be
// called from any other thread meanwhile. A caller that serves the pipes on
// threads of its own (one stream each) may also leave the wait to one of
// them, as long as the owner joins them all before dropping the handle. Reaping and signalling take
// the child's lock, so a signal never reaches a pid or group the child's end has already freed for
// reuse.
class Child {
public:
  // Starts a child. Failures are the operating system's error with the errno
  // in os_code() (ENOENT for a missing program, EACCES for one that cannot be
  // run); a missing working directory is that error under "entering {cwd}".
  static Child spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The program's own pid, for records: the same as `pid()` but for a child
  // spawned with `end_descendants`, whose program runs under the keeper.
  // Only ever shown; ovrin signals the program through its handle.
  pid_t program_pid() const { return program_pid_ > 0 ? program_pid_ : pid_; }
  // Our ends of the pipes; -1 unless that stream is Stdio::Pipe (or closed).
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes every byte to the child's standard input. A child that has gone
  // gives the os error EPIPE (SIGPIPE must be ignored, as ovrin does).
  void write_stdin(std::string_view data);
  // Writes every byte to the child's standard input without ever blocking
  // past `deadline`, for a child that may never read (a prompt larger than
  // the pipe holds would otherwise wedge the writer). Returns 0 when all was
  // written, EPIPE when the child stopped reading, ETIMEDOUT at the deadline,
  // ECANCELED when `wake_fd` (-1 for none) became readable first, or another
  // errno. SIGPIPE is blocked in the calling thread meanwhile and one raised
  // by this write is taken back, so the write cannot end the process even
  // where SIGPIPE has its default action. Leaves the descriptor non-blocking
  // and open.
  int write_stdin_until(std::string_view data, std::chrono::steady_clock::time_point deadline,
                        int wake_fd = -1);
  // Closes our end, so the child reads end of file.
  void close_stdin();

  // Blocks until the child ends and reaps it. Later calls return the same.
  ExitStatus wait();
  // The status when the child has ended (reaping it), else nullopt.
  std::optional<ExitStatus> try_wait();
  // Waits until the child ends or `deadline` passes (nullopt then).
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
  // Blocks until the child ends, killing its group (SIGKILL) as soon as a
  // stop is requested on `stop`, or at once when one was requested already;
  // the status then tells of the kill.
  ExitStatus wait(std::stop_token stop);

  // Sends `sig` to the child's whole process group. Does nothing once the
  // child is reaped: its group id may then belong to an unrelated process.
  // Safe to call from another thread while the owner waits or reads. A child
  // spawned with `end_descendants` is instead ended whole by its keeper
  // (killed, whatever `sig`), everything it started with it.
  void kill_group(int sig = SIGKILL);

  // For a child spawned with `end_descendants`, once it is reaped: whether
  // its keeper saw everything the program started end. False when the keeper
  // itself was killed first (by a program the assistant ran, say, or by this
  // handle when it did not end in time), or gave up on what it could not end
  // (`keeper_give_up_after`): what was left may still be running.
  bool descendants_ended() const { return descendants_ended_; }
  // For a child spawned with `end_descendants`: a descriptor that becomes
  // readable once the program has ended (what it started may still run
  // until the child is reaped). -1 for any other child.
  int program_end_fd() const { return report_; }

  // What `kill_on_stop` registers: the group kill, run by the thread that
  // requests the stop.
  struct GroupKiller {
    Child* child;
    void operator()() const noexcept { child->kill_group(SIGKILL); }
  };
  using StopGuard = std::stop_callback<GroupKiller>;
  // While the returned guard lives, a stop requested on `stop` kills the
  // child's group (at once when it was requested already). A reader of the
  // child's pipes then sees them close, which is how a read of its output
  // (`LineReader`, say) is stopped. The handle must stay where it is (not
  // moved, not dropped) while the guard lives.
  [[nodiscard]] StopGuard kill_on_stop(std::stop_token stop);

private:
  Child(pid_t pid, bool group, int in, int out, int err)
      : pid_(pid), group_(group), in_(in), out_(out), err_(err) {}
  static Child spawn_kept(const SpawnOptions& options, const std::string& program,
                          const std::vector<std::string>& env);
  void release() noexcept;
  bool reap(int flags);
  bool reap_kept(int flags);
  bool program_ended(int timeout_ms);
  // Continues the keeper should anything have stopped it, gives it ovrin's
  // scheduling back, and asks again for the end once it was asked: a request
  // can be lost while a forged one is pending.
  void nudge_keeper();
  void read_reports();
  // Whether the keeper was asked for the end longer ago than it may take.
  bool keeper_overdue() const;
  // SIGKILL to the keeper (still this handle's unreaped child), which then
  // vouches for nothing.
  void kill_keeper();

  pid_t pid_ = -1;
  bool group_ = true;
  int in_ = -1, out_ = -1, err_ = -1;
  // With a keeper: the program's pid, the socket whose closing asks the
  // keeper to end everything, the socket it reports on, and what it reported.
  pid_t program_pid_ = -1;
  int control_ = -1, report_ = -1;
  bool program_ended_ = false;
  bool descendants_ended_ = false;
  // How long the keeper may take once asked for the end, and when that runs
  // out (steady clock ticks, 0 until asked; set under the lock, read by the
  // waiting thread without it).
  std::chrono::milliseconds keeper_end_wait_{0};
  std::atomic<std::chrono::steady_clock::rep> keeper_end_deadline_{0};
  std::atomic<bool> keeper_killed_{false};
  std::optional<ExitStatus> status_;
  // Guards the step from "ended" to "reaped" against a concurrent kill; not
  // moved with the handle (a handle is never moved while another thread
  // uses it).
  mutable std::mutex lock_;
};

// Kills the process group of every child not yet reaped. Called when ovrin is
// about to end by a signal, so nothing it started outlives it.
void kill_all_child_groups();

} // namespace ovrin::process
