#include "run/assistant/claude_stream.hpp"

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/secret_values.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/assistant/stream_event.hpp"
#include "workspace/model_usage.hpp"
#include "workspace/run_log.hpp"

#include <array>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace ovrin::run {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStderrLines = 200;
constexpr std::size_t kTextTraceChars = 300;
constexpr std::size_t kToolTraceChars = 100;

using stream_event::content_blocks;
using stream_event::has_type;
using stream_event::member;
using stream_event::text_member;

// A tool call as one trace entry: its name and the argument that says what
// it works on.
std::optional<std::string> tool_entry(const Json& block) {
  const std::string* name = text_member(block, "name");
  if (!name) return std::nullopt;
  // The name is the assistant's text like any other: no line breaks of its
  // own in the run log.
  std::string entry = one_line_summary(*name, name->size());
  if (const Json* input = member(block, "input")) {
    for (const char* key : {"file_path", "path", "command", "pattern"}) {
      if (const std::string* argument = text_member(*input, key)) {
        entry += ' ';
        entry += one_line_summary(*argument, kToolTraceChars);
        break;
      }
    }
  }
  return entry;
}

std::optional<std::string> assistant_trace(const Json& event) {
  const Json* blocks = content_blocks(event);
  if (!blocks) return std::nullopt;
  std::string said;
  bool first = true;
  for (const Json& block : *blocks) {
    if (!has_type(block, "text")) continue;
    const std::string* piece = text_member(block, "text");
    if (!piece) continue;
    if (!first) said += ' ';
    said += *piece;
    first = false;
  }
  // What the model says is the better trace; its tool calls only when it
  // said nothing.
  if (!text::is_blank(said)) return "· " + one_line_summary(said, kTextTraceChars);
  std::vector<std::string> entries;
  for (const Json& block : *blocks) {
    if (!has_type(block, "tool_use")) continue;
    if (auto entry = tool_entry(block)) entries.push_back(std::move(*entry));
  }
  if (entries.empty()) return std::nullopt;
  return "  " + text::join(entries, ", ");
}

std::optional<std::string> user_trace(const Json& event) {
  const Json* blocks = content_blocks(event);
  if (!blocks) return std::nullopt;
  for (const Json& block : *blocks) {
    if (!has_type(block, "tool_result")) continue;
    const Json* failed = member(block, "is_error");
    if (failed && failed->is_boolean() && failed->get<bool>()) return "  ! a tool call failed";
  }
  return std::nullopt;
}

// The cost a `result` event reports. `total_cost_usd` when present, even
// when it is not a number; the older `cost_usd` only without it.
double cost_of(const Json& event) {
  const Json* cost = member(event, "total_cost_usd");
  if (!cost) cost = member(event, "cost_usd");
  return cost && cost->is_number() ? cost->get<double>() : 0.0;
}

// Appends `parts` to the transcript in one call, without copying a long
// line into a new buffer first. Failures are ignored.
template <std::size_t N>
void append_to_transcript(const fs::path& transcript,
                          const std::array<std::string_view, N>& parts) {
  // Beside the assistant's checkout: never written through whatever it
  // planted under the transcript's name.
  fd::UniqueFd file;
  try {
    file = files::open_own_file_for_append(transcript);
  } catch (const Error&) {
    return;
  }
  const int fd = file.get();
  std::array<iovec, N> left;
  for (std::size_t i = 0; i < N; ++i)
    left[i] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
  std::size_t first = 0;
  while (first < N) {
    const ssize_t n = ::writev(fd, left.data() + first, static_cast<int>(N - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto written = static_cast<std::size_t>(n);
    while (first < N && written >= left[first].iov_len) {
      written -= left[first].iov_len;
      ++first;
    }
    if (first < N) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + written;
      left[first].iov_len -= written;
    }
  }
}

Error not_utf8(std::uint64_t line) {
  return Error(fmt::format("line {} is not valid UTF-8", line), EILSEQ);
}

// `line`, or, when it holds a known secret value, a masked copy of it kept
// in `copy`. The assistant keeps its own login and can read whatever the
// person's files hold: what it prints is masked before the transcript, the
// run log, the final message and all that is made of them see it, and
// before anything is cut from it.
std::string_view masked(std::string_view line, std::string& copy) {
  if (!secrets::first_secret_in(line)) return line;
  copy = secrets::mask(line);
  return copy;
}

} // namespace

ClaudeStream::ClaudeStream(fs::path transcript, fs::path run_dir)
    : transcript_(std::move(transcript)), run_dir_(std::move(run_dir)) {}

void ClaudeStream::take_line(std::string_view line) {
  ++lines_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!text::is_valid_utf8(line)) throw not_utf8(lines_);
  if (text::is_blank(line)) return;
  std::string copy;
  line = masked(line, copy);
  append_transcript_line(transcript_, line);
  // A line that is not JSON carries nothing the run uses.
  const std::optional<Json> event = json::parse_strict_or_none(line);
  if (!event || !event->is_object()) return;
  const std::string* type = text_member(*event, "type");
  if (!type) return;
  if (*type == "assistant" || *type == "user") {
    if (auto trace = trace_line(*event)) workspace::append_run_log(run_dir_, *trace);
  } else if (*type == "result") {
    outputs_.cost_usd = cost_of(*event);
    const std::string* said = text_member(*event, "result");
    outputs_.text = said ? *said : std::string();
    outputs_.usage = workspace::read_model_usage(*event);
  }
}

void ClaudeStream::take_cut_line(std::string_view start) {
  ++lines_;
  const std::size_t read = start.size();
  // Cut at a byte count, the start may end inside a character: that one
  // goes with the rest, so good UTF-8 stays good.
  start = start.substr(0, text::whole_characters_length(start));
  if (!text::is_valid_utf8(start)) throw not_utf8(lines_);
  // The cut may go through a value, whose beginning alone is then no match.
  std::string copy(start);
  secrets::mask_cut_in_place(copy, secrets::CutEnd::end);
  append_to_transcript(transcript_, std::array<std::string_view, 2>{copy, "…\n"});
  workspace::append_run_log(
      run_dir_, fmt::format("line {} of claude's output ran past {} bytes — the transcript keeps "
                            "its start, and the run does not read it",
                            lines_, read));
}

StreamEnd read_claude_stream(process::LineReader& reader, Clock::time_point deadline,
                             const fs::path& transcript, const fs::path& run_dir,
                             StreamOutputs& outputs) {
  return with_context("reading claude's output", [&] {
    ClaudeStream stream(transcript, run_dir);
    // Each line is read where the reader holds it, never copied whole.
    std::string_view line;
    StreamEnd end = StreamEnd::finished;
    try {
      for (bool more = true; more;) {
        switch (reader.read_line(line, deadline)) {
        case process::LineReader::Result::Line:
          if (reader.cut()) {
            stream.take_cut_line(line);
          } else {
            stream.take_line(line);
          }
          break;
        case process::LineReader::Result::Eof:
          more = false;
          break;
        case process::LineReader::Result::Timeout:
          end = StreamEnd::timed_out;
          more = false;
          break;
        case process::LineReader::Result::Woken:
          end = StreamEnd::woken;
          more = false;
          break;
        }
      }
    } catch (...) {
      // What was read before the failure still counts: a `result` event
      // that arrived is the turn's cost, whatever came after it.
      outputs = stream.outputs();
      throw;
    }
    outputs = stream.outputs();
    return end;
  });
}

std::vector<std::string> collect_claude_stderr(process::LineReader& reader,
                                               Clock::time_point deadline) {
  std::deque<std::string> kept;
  std::string line;
  try {
    while (reader.read_line(line, deadline) == process::LineReader::Result::Line) {
      if (reader.cut()) {
        line.resize(text::whole_characters_length(line));
      } else if (line.ends_with('\r')) {
        line.pop_back();
      }
      if (!text::is_valid_utf8(line)) break;
      if (kept.size() == kStderrLines) kept.pop_front();
      if (reader.cut())
        secrets::mask_cut_in_place(line, secrets::CutEnd::end);
      else
        secrets::mask_in_place(line);
      kept.push_back(std::move(line));
    }
  } catch (const Error&) {
    // A broken pipe ends the story; what it told so far is still the story.
  }
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

std::optional<std::string> trace_line(const Json& event) {
  if (has_type(event, "assistant")) return assistant_trace(event);
  if (has_type(event, "user")) return user_trace(event);
  return std::nullopt;
}

void append_transcript_line(const fs::path& transcript, std::string_view line) {
  append_to_transcript(transcript, std::array<std::string_view, 2>{line, "\n"});
}

std::string one_line_summary(std::string_view text, std::size_t n) {
  return text::truncate_one_line(text, n);
}

bool is_transient_api_error(std::string_view text) {
  static constexpr std::string_view phrases[] = {
      "api error",
      "enotfound",
      "connection refused",
      "connection reset",
      "connection timed out",
      "network unreachable",
      "can't reach the api",
      "no route to host",
  };
  const std::string lower = text::to_lower(text);
  for (const std::string_view phrase : phrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

} // namespace ovrin::run
