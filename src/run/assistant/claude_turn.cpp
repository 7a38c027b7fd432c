#include "run/assistant/claude_turn.hpp"

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "run/child_env.hpp"
#include "run/guard/guard.hpp"
#include "run/prompts.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <fmt/format.h>
#include <future>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace ovrin::run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long the prompt writer and the standard-error reader get to finish
// once the child has been reaped (its group killed with it). Only a process
// that left the group can still hold the pipes then; it must not hold the
// run.
constexpr auto kAfterExitGrace = std::chrono::seconds(10);
constexpr std::size_t kStderrReportChars = 500;

Clock::time_point deadline_after(std::uint64_t seconds) {
  // A configured timeout can be absurdly large; a century is as good as
  // none, and no clock arithmetic overflows on it.
  constexpr std::uint64_t century = 100ULL * 365 * 24 * 3600;
  return Clock::now() + std::chrono::seconds(std::min(seconds, century));
}

// Makes `wake_fd` readable for good: every wait that polls it ends.
void wake_all(int wake_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
}

// What a stop request does, in the requesting thread: kill the child's
// group, then wake every wait of the turn.
struct StopTurn {
  process::Child* child;
  int wake_fd;
  std::atomic<bool>* fired;
  void operator()() const noexcept {
    fired->store(true);
    child->kill_group(SIGKILL);
    wake_all(wake_fd);
  }
};

// The three helpers of a turn, each on its own thread beside the reading of
// standard output: the prompt writer, the standard-error collector and the
// reaper, whose wait for the child's exit kills what the child left in its
// group, so a background process holding the pipes cannot keep the turn
// open. Leaving the scope kills the child's group and wakes every helper
// before joining them, so no path waits for a child that is not ending.
class Helpers {
public:
  Helpers(process::Child& child, int wake_fd, std::string_view prompt, Clock::time_point deadline)
      : child_(child), wake_fd_(wake_fd) {
    written_ = write_promise_.get_future();
    stderr_lines_ = stderr_promise_.get_future();
    exited_ = exit_promise_.get_future();
    try {
      start(prompt, deadline);
    } catch (...) {
      // A thread that could not start leaves the others running: end them
      // before they are joined.
      child_.kill_group(SIGKILL);
      wake_all(wake_fd_);
      throw;
    }
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    child_.kill_group(SIGKILL);
    wake_all(wake_fd_);
  }

  // The child's exit status once it has ended and been reaped, or nothing
  // at the deadline.
  std::optional<process::ExitStatus> exit_by(Clock::time_point deadline) {
    if (exited_.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return exited_.get();
  }
  // After a kill: the reaper returns as soon as the kernel has ended the
  // child.
  process::ExitStatus exit_after_kill() {
    child_.kill_group(SIGKILL);
    return exited_.get();
  }

  // 0 when the prompt went out whole, else the errno of the write; waits
  // for the writer until `limit`.
  int prompt_written(Clock::time_point limit) {
    if (written_.wait_until(limit) != std::future_status::ready) wake_all(wake_fd_);
    return written_.get();
  }
  // The collector's lines; waits for the end of standard error until
  // `limit`, then takes what was read by then.
  std::vector<std::string> stderr_lines(Clock::time_point limit) {
    if (stderr_lines_.wait_until(limit) != std::future_status::ready) wake_all(wake_fd_);
    return stderr_lines_.get();
  }

private:
  void start(std::string_view prompt, Clock::time_point deadline) {
    writer_ = std::jthread([this, prompt, deadline] {
      const int err = child_.write_stdin_until(prompt, deadline, wake_fd_);
      // The end of the prompt: the assistant starts only once it has it all.
      child_.close_stdin();
      write_promise_.set_value(err);
    });
    collector_ = std::jthread([this] {
      process::LineReader reader(child_.stderr_fd(), wake_fd_, claude_stderr_line_cap);
      stderr_promise_.set_value(collect_claude_stderr(reader, Clock::time_point::max()));
    });
    reaper_ = std::jthread([this] {
      try {
        exit_promise_.set_value(child_.wait());
      } catch (...) {
        exit_promise_.set_exception(std::current_exception());
      }
    });
  }

  process::Child& child_;
  int wake_fd_;
  std::promise<int> write_promise_;
  std::promise<std::vector<std::string>> stderr_promise_;
  std::promise<process::ExitStatus> exit_promise_;
  std::future<int> written_;
  std::future<std::vector<std::string>> stderr_lines_;
  std::future<process::ExitStatus> exited_;
  // Last, so they are joined (after the destructor's wake-up) before the
  // promises they fulfil go away.
  std::jthread writer_, collector_, reaper_;
};

// "claude stderr: ..." for a turn that went wrong, and whether what it says
// passes.
bool report_stderr(const fs::path& run_dir, const std::vector<std::string>& lines) {
  if (lines.empty()) return false;
  const std::string joined = text::join(lines, " | ");
  workspace::append_run_log(run_dir,
                            "claude stderr: " + one_line_summary(joined, kStderrReportChars));
  return is_transient_api_error(joined);
}

Error stopped_error() {
  return Error(ErrorKind::cancelled,
               "the turn was stopped — claude and everything it started were killed");
}

// The keeper that holds everything the turn started could not vouch that it
// all ended: it was killed first, or what it killed did not end. Something
// may still be writing in the checkout, so the run ends here, publishing
// nothing.
Error escaped_error() {
  return Error("the turn's keeper could not end everything the turn started — "
               "something may still be writing in the work checkout, so nothing is published");
}

} // namespace

std::string fixed_claude_path(std::string_view claude_bin) {
  const std::string name(claude_bin);
  if (name.empty()) return name;
  std::error_code ec;
  if (name.find('/') != std::string::npos) {
    const fs::path absolute = fs::absolute(name, ec);
    return ec ? name : absolute.native();
  }
  const std::vector<fs::path> found = env::executables_on_path(name);
  if (!found.empty()) return found.front().native();
  return name;
}

std::string remaining_budget(double budget_usd, double spent_usd) {
  double remaining = budget_usd - spent_usd;
  if (std::isnan(remaining) || remaining < 0.0) remaining = 0.0;
  return fmt::format("{:.2f}", remaining);
}

std::vector<std::string> claude_argv(const TurnSetup& setup, std::string_view model) {
  // A file is named absolutely: the child runs in the checkout, where a
  // relative path would name nothing. The run's own text is passed as it
  // is: the assistant watches a settings file and takes what a turn writes
  // into it, which could switch the guard off for the rest of the turn.
  const std::string settings =
      !setup.settings.empty()
          ? setup.settings
          : text::decode_lossy(fs::absolute(guard_settings_path(setup.run_dir)).native());
  return {
      setup.claude_bin,
      "-p",
      "--output-format",
      "stream-json",
      "--verbose",
      "--permission-mode",
      "bypassPermissions",
      "--settings",
      settings,
      // An empty list of sources: of the settings files only the run's own
      // (and the machine's managed ones, which no flag turns off) apply.
      "--setting-sources",
      "",
      "--strict-mcp-config",
      // Takes one or more directories: an option must follow it.
      "--add-dir",
      text::decode_lossy(fs::absolute(setup.checkout).native()),
      "--append-system-prompt",
      std::string(system_prompt()),
      "--model",
      std::string(model),
      "--max-budget-usd",
      remaining_budget(setup.budget_usd, setup.spent_usd),
      "--disallowed-tools",
      "AskUserQuestion",
      "ExitPlanMode",
  };
}

const std::vector<std::pair<std::string, std::string>>& claude_env_set() {
  static const std::vector<std::pair<std::string, std::string>> set = {
      {"CLAUDE_CODE_ADDITIONAL_DIRECTORIES_CLAUDE_MD", "1"},
      // The program a run fixed at its start is the one every turn runs,
      // and the run watches it: it must not replace itself mid-run.
      {"DISABLE_AUTOUPDATER", "1"}};
  return set;
}

TurnOutput run_claude_turn(const TurnSetup& setup, std::string_view prompt,
                           std::string_view model) {
  process::SpawnOptions options;
  options.argv = claude_argv(setup, model);
  options.cwd = setup.checkout;
  options.env_remove = run_child_env_remove();
  options.env_set = claude_env_set();
  options.in = options.out = options.err = process::Stdio::Pipe;
  // What the turn leaves running could change the checkout after the run
  // has looked at it for the last time: the turn is over only once nothing
  // it started runs.
  options.end_descendants = true;

  // Not even started: nothing to spend or kill.
  if (setup.stop.stop_requested()) throw stopped_error();
  fd::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) throw os_error(errno);
  process::Child child = with_context(fmt::format("spawning {}", setup.claude_bin),
                                      [&] { return process::Child::spawn(options); });
  const Clock::time_point deadline = deadline_after(setup.turn_timeout_secs);
  if (setup.on_started) {
    const auto pid = static_cast<std::uint32_t>(child.program_pid());
    setup.on_started(pid, workspace::process_start_time(pid));
  }

  std::atomic<bool> stopped{false};
  std::optional<std::stop_callback<StopTurn>> on_stop;
  if (setup.stop.stop_possible()) {
    on_stop.emplace(setup.stop, StopTurn{&child, wake.get(), &stopped});
  }
  Helpers helpers(child, wake.get(), prompt, deadline);

  process::LineReader reader(child.stdout_fd(), wake.get(), setup.line_cap);
  StreamOutputs outputs;
  const StreamEnd end = read_claude_stream(reader, deadline, setup.run_dir / "transcript.jsonl",
                                           setup.run_dir, outputs);
  TurnOutput turn;
  turn.text = std::move(outputs.text);
  turn.cost_usd = outputs.cost_usd;
  turn.usage = outputs.usage;

  // Standard output can end while the child runs on; its exit is still
  // owed within the turn's time.
  std::optional<process::ExitStatus> status;
  if (end == StreamEnd::finished) status = helpers.exit_by(deadline);
  if (!status && end != StreamEnd::woken && !stopped.load()) {
    workspace::append_run_log(
        setup.run_dir, fmt::format("turn killed after {}s — a hung stream must not wedge the run",
                                   setup.turn_timeout_secs));
    turn.timed_out = true;
  }
  if (!status) status = helpers.exit_after_kill();
  if (!child.descendants_ended()) throw escaped_error();
  if (stopped.load()) throw stopped_error();
  const Clock::time_point limit = Clock::now() + kAfterExitGrace;

  if (!turn.timed_out) {
    if (const int err = helpers.prompt_written(limit)) {
      // Woken or out of time: the child is gone and the prompt was not
      // taken whole, which is what a broken pipe says.
      const int cause = err == ECANCELED || err == ETIMEDOUT ? EPIPE : err;
      throw Error("writing the prompt to claude", os_error(cause));
    }
  }
  turn.ok = !turn.timed_out && status->success();
  if (!turn.ok) turn.transient = report_stderr(setup.run_dir, helpers.stderr_lines(limit));
  return turn;
}

} // namespace ovrin::run
