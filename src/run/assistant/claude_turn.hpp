#pragma once
// One turn of a run: one `claude` process in the run's work checkout, given
// the prompt on its standard input, its event stream read under the turn
// timeout (see claude_stream.hpp). Nothing it does can wedge or kill the
// runner: every write and wait has the turn's deadline or a short bound, a
// timed-out or stopped turn kills the child's whole process group, and a
// child that stops reading its prompt gives an error, never a SIGPIPE.

#include "run/assistant/claude_stream.hpp"
#include "workspace/run_record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::run {

// The value of one finished turn, for the turn loop.
struct TurnOutput {
  // The last `result` event's text, cost and usage; empty and zero without
  // one (a timed-out turn keeps what it read before the timeout).
  std::string text;
  double cost_usd = 0.0;
  workspace::Usage usage;
  // The child exited with status 0 within the turn timeout.
  bool ok = false;
  // The turn ran past its timeout and the child's group was killed.
  bool timed_out = false;
  // The child failed and its standard error tells of an API or network
  // failure that passes.
  bool transient = false;

  bool operator==(const TurnOutput&) const = default;
};

// What a turn needs to know of its run.
struct TurnSetup {
  // The assistant's program; a bare name is looked up on the PATH.
  std::string claude_bin = "claude";
  // The work checkout: the child's working directory.
  std::filesystem::path checkout;
  // The run's directory: the assistant's settings file
  // (`guard_settings_path`), `transcript.jsonl` and the run log live there.
  std::filesystem::path run_dir;
  // The text of the run's settings, as the run built them: given to the
  // assistant on its command line, where nothing a turn writes can change
  // it. Empty: the settings file in `run_dir` is named instead.
  std::string settings;
  double budget_usd = 0.0;
  double spent_usd = 0.0;
  std::uint64_t turn_timeout_secs = 3600;
  // The longest line of the assistant's output read whole; a longer one is
  // cut (see claude_stream.hpp).
  std::size_t line_cap = claude_line_cap;
  // Called once the child runs, before it gets its prompt, with its pid and
  // its start time (`workspace::process_start_time`; nullopt when it cannot
  // be read): the run records both in `run.json` so the stale-run sweep can
  // kill a child whose run died. An Error it throws ends the turn, the child
  // killed.
  std::function<void(std::uint32_t pid, const std::optional<std::string>& started)> on_started;
  // A stop requested here (Ctrl-C, the cancel flag) kills the child's whole
  // group at once, and the turn fails with a `cancelled` error. The child is
  // in a group of its own, so the terminal's Ctrl-C never reaches it itself.
  std::stop_token stop;
};

// The budget left for the turn in dollars with two decimals ("3.77"); a
// negative or NaN remainder gives "0.00".
std::string remaining_budget(double budget_usd, double spent_usd);

// The child's whole argv, `claude_bin` first: -p, stream-json output, verbose,
// permissions bypassed, the run's settings file and no other (no setting
// source named, no MCP server but the ones the argv names, which are none),
// the checkout named as a directory of its own so that its `CLAUDE.md` is
// read as one (see `claude_env_set`), the system prompt of unattended turns,
// the model, the remaining budget, and the interactive tools taken away.
//
// The checkout and the home are the assistant's to write, and the assistant
// reads its settings from both and watches them: a `.claude/settings.json`,
// `.claude/settings.local.json` or `~/.claude/settings.json` written at any
// time could switch every hook off (the guard's with them) or add hooks of
// its own, which run commands no guard has looked at, and a `.mcp.json` in
// the checkout starts the command it names. So the turn reads none of them.
std::vector<std::string> claude_argv(const TurnSetup& setup, std::string_view model);

// The assistant's program as every turn of a run runs it, fixed once when
// the run starts: a name without a slash is looked up in the absolute
// directories of PATH (a `claude` planted later in a directory earlier on
// PATH, or in the work checkout through a relative one, is not the one a
// later turn runs), a relative path is made absolute. Unchanged when
// nothing is found: the turn then fails to start it, saying so.
std::string fixed_claude_path(std::string_view claude_bin);

// The variables a turn sets for the child, over what it inherits: the one
// that has the assistant read `CLAUDE.md` in a directory the argv adds. With
// no setting source, the checkout's `CLAUDE.md` would otherwise go unread,
// and a repository's notes to the assistant belong in every turn; its
// settings, agents, skills and commands stay unread.
const std::vector<std::pair<std::string, std::string>>& claude_env_set();

// Runs one turn. Log lines: the trace of the stream; "turn killed after {}s
// — a hung stream must not wedge the run" at the timeout; "claude stderr:
// {}" (its last lines joined by " | ", cut at 500) after a turn that was
// not ok. Errors, each ending the run: "spawning {claude_bin}: ..."; "writing
// the prompt to claude: ..." when the child stopped reading before it had
// the whole prompt; "reading claude's output: ..." (a read error, or a line
// that is not valid UTF-8: the lines before it stay in the transcript);
// a `cancelled` error when `stop` was requested.
TurnOutput run_claude_turn(const TurnSetup& setup, std::string_view prompt, std::string_view model);

} // namespace ovrin::run
