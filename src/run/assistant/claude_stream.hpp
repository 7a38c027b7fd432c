#pragma once
// Reading what the assistant prints during a turn. Its standard output is a
// stream of JSON events, one per line: every line is kept in the run's
// `transcript.jsonl`, what the model says and does is traced into the run
// log, and the closing `result` event gives the turn's final text, cost and
// token usage. Its standard error is only kept (the last lines) to explain a
// failed turn and to tell a passing network or API failure from a real one.
//
// `transcript.jsonl`, byte for byte: every standard-output line of every turn
// of the run in the order read, without its line ending (the '\n' and one
// '\r' before it), followed by one '\n'; lines that are empty or only white
// space are left out; nothing else, no separators, no time stamps. Each line
// is appended with its own open, write and close, so a runner killed
// mid-turn leaves no part of it in a buffer. The file is never truncated.
// A line longer than `claude_line_cap` is cut: its first bytes (ending on a
// whole character) and "…" are kept, which no JSON value ends with, so it is
// never read as an event, here or by any reader of the transcript. A known
// secret value in a line, as it is or as a JSON string holds it, is masked
// (base/secret_values.hpp) before the line is kept or read: the transcript,
// the trace and the final message never hold one.

#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "workspace/model_usage.hpp"
#include "workspace/run_record.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// The longest line of the assistant's standard output that is read whole;
// a reader of it is made with this as its longest line.
inline constexpr std::size_t claude_line_cap = workspace::transcript_line_cap;
// The longest line of its standard error that is kept: the report quotes
// 500 characters of all of them together.
inline constexpr std::size_t claude_stderr_line_cap = 4096;

// What the last `result` event of a stream said; zero and empty until one
// arrives. Each `result` event replaces all three.
struct StreamOutputs {
  std::string text;
  double cost_usd = 0.0;
  workspace::Usage usage;

  bool operator==(const StreamOutputs&) const = default;
};

// One turn's reading of the standard output, a line at a time: keeps the
// line in the transcript, writes its trace line to the run log and takes
// what a `result` event says.
class ClaudeStream {
public:
  ClaudeStream(std::filesystem::path transcript, std::filesystem::path run_dir);

  // Takes one line as read, without its '\n' (a '\r' before it is removed
  // here). A line that is not valid UTF-8 throws: the stream can no longer be
  // trusted, so the turn ends there, and the line is neither kept nor read.
  void take_line(std::string_view line);
  // Takes the start of a line that was longer than the reader's longest,
  // as the reader cut it: kept in the transcript as said above, noted in
  // the run log ("line {n} of claude's output ran past {bytes} bytes — ..."),
  // and never read, so a `result` it began adds nothing. Its start must be
  // valid UTF-8 as a line must (a character the cut went through aside);
  // the dropped rest is not looked at.
  void take_cut_line(std::string_view start);

  const StreamOutputs& outputs() const { return outputs_; }

private:
  std::filesystem::path transcript_;
  std::filesystem::path run_dir_;
  std::uint64_t lines_ = 0;
  StreamOutputs outputs_;
};

// How reading a stream ended.
enum class StreamEnd {
  finished,  // the end of the stream
  timed_out, // the deadline passed first
  woken,     // the reader's wake descriptor was made readable first
};

// Reads `reader` to its end through a `ClaudeStream`, leaving the outputs in
// `outputs`; a line the reader cut goes to `take_cut_line`. Errors: "reading claude's output: "
// over the read error, or over "line {n} is not valid UTF-8" (lines counted from 1, blank ones
// too); the lines before it are kept and traced.
StreamEnd read_claude_stream(process::LineReader& reader,
                             std::chrono::steady_clock::time_point deadline,
                             const std::filesystem::path& transcript,
                             const std::filesystem::path& run_dir, StreamOutputs& outputs);

// The last 200 lines of the assistant's standard error, each without its
// line ending; empty lines count. A line the reader cut (it is made with
// `claude_stderr_line_cap`) is kept as cut, ending on a whole character. Reads until the end of the
// stream, the deadline or a wake-up; a read error or a line that is not valid UTF-8 ends the
// reading too, and the lines read before it are returned. Never fails.
std::vector<std::string> collect_claude_stderr(process::LineReader& reader,
                                               std::chrono::steady_clock::time_point deadline);

// The run-log line that traces one event of the stream, if any:
// "· {text}" for what the model says (its text blocks joined by a space, cut
// at 300 characters); otherwise "  {tool} {argument}, ..." for its tool calls
// (the argument is the first text of `file_path`, `path`, `command` or
// `pattern` in the call's input, cut at 100); "  ! a tool call failed" for a
// user event whose first failed tool result is marked `is_error`: true.
std::optional<std::string> trace_line(const json::Json& event);

// Appends `line` and a '\n' to the transcript (opened for appending, created
// with mode 0666 before the umask, closed again). Failures are ignored: the
// transcript is a record, the turn does not depend on it.
void append_transcript_line(const std::filesystem::path& transcript, std::string_view line);

// White-space runs collapsed to one space, the ends trimmed, and a text
// longer than `n` characters cut to `n` followed by "…". Every run-log line
// that quotes the model or the assistant goes through it.
std::string one_line_summary(std::string_view text, std::size_t n);

// Whether the assistant's standard error tells of a failure that passes
// (the API or the network), not one in the work: lower-cased, it holds
// "api error", "enotfound", "connection refused", "connection reset",
// "connection timed out", "network unreachable", "can't reach the api" or
// "no route to host".
bool is_transient_api_error(std::string_view text);

} // namespace ovrin::run
