#include "run/transcript.hpp"

#include "base/files.hpp"
#include "base/line_splitter.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/claude_stream.hpp"
#include "run/event_scan.hpp"
#include "run/stream_event.hpp"
#include "workspace/run_record.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <utility>
#include <vector>

namespace ovrin::run {

namespace {

using json::Json;

constexpr std::size_t kInputChars = 120;
constexpr std::size_t kErrorChars = 160;
// Rendered text is handed on in pieces of about this size, so a transcript
// of many small turns is not written a turn at a time.
constexpr std::size_t kOutputBatch = 64 * 1024;

// One tool call, kept as it is shown: the input and a failed result are cut
// to one line when they arrive, so a call of a large file's content costs
// no more than one of a short command.
struct ToolCall {
  std::string id;
  std::string name;
  std::string input;                // one line, cut at kInputChars
  bool answered = false;            // a result arrived for it
  std::optional<std::string> error; // the first line of a failed result, cut
};

// One assistant invocation, closed by its `result` event.
struct Turn {
  std::uint64_t number = 1;
  std::optional<double> cost_usd;
  std::string user_text;
  std::string assistant_text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> result;
  bool unfinished = false;

  bool has_content() const {
    return !user_text.empty() || !assistant_text.empty() || !tool_calls.empty() || result;
  }
};

using stream_event::text_member;

// Appends the trimmed text of a `text` block, when it has any, after a
// blank line.
void add_paragraph(std::string& to, std::optional<std::string_view> said) {
  if (!said) return;
  const std::string_view trimmed = text::trim(*said);
  if (trimmed.empty()) return;
  if (!to.empty()) to += "\n\n";
  to += trimmed;
}

// The text of a tool result: its `content` as a text, the `text` of each of
// its blocks on a line of its own, or its JSON.
std::string result_content(const Json* content) {
  if (!content || content->is_null()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return json::dump_json(*content);
  std::string joined;
  bool first = true;
  for (const Json& item : *content) {
    const std::string* piece = text_member(item, "text");
    if (!piece) continue;
    if (!first) joined += '\n';
    joined += *piece;
    first = false;
  }
  return joined;
}

// The newest call in `calls` with `id` that has no result yet.
ToolCall* unanswered(std::vector<ToolCall>& calls, std::string_view id) {
  for (auto call = calls.rbegin(); call != calls.rend(); ++call)
    if (!call->answered && call->id == id) return &*call;
  return nullptr;
}

std::optional<double> cost_of(const event_scan::Event& event) {
  const event_scan::Value cost =
      event.total_cost_usd.present() ? event.total_cost_usd : event.cost_usd;
  const char first = cost.present() ? cost.text.front() : ' ';
  if (first != '-' && (first < '0' || first > '9')) return std::nullopt;
  return event_scan::Scanner::number_of(cost);
}

void append_turn(std::string& out, const Turn& turn) {
  out += fmt::format("── turn {}{}{}\n", turn.number,
                     turn.cost_usd ? fmt::format(" · ${:.4f}", *turn.cost_usd) : "",
                     turn.unfinished ? " · unfinished" : "");
  if (!turn.user_text.empty()) {
    out += "› ";
    out += text::printable(text::trim(turn.user_text), text::Breaks::keep);
    out += '\n';
  }
  if (!turn.assistant_text.empty()) {
    out += text::printable(text::trim_end(turn.assistant_text), text::Breaks::keep);
    out += '\n';
  }
  for (const ToolCall& call : turn.tool_calls) {
    out += fmt::format("  ⏺ {} {}\n", text::printable(call.name), text::printable(call.input));
    if (call.error) out += fmt::format("    ✗ {}\n", text::printable(*call.error));
  }
  if (turn.result && !text::is_blank(*turn.result)) {
    out += "⇒ ";
    out += text::printable(text::trim(*turn.result), text::Breaks::keep);
    out += '\n';
  }
  out += '\n';
}

// Takes the transcript in pieces of any size, cuts it into lines and
// renders each turn once the turn after it has closed.
class Renderer {
public:
  Renderer(const std::function<void(std::string_view)>& sink, std::size_t line_cap)
      : sink_(sink), lines_(line_cap) {}

  void feed(std::string_view bytes) {
    lines_.feed(bytes, [this](std::optional<std::string_view> line) {
      if (line) {
        take_line(*line);
      } else {
        unreadable_ = true;
      }
    });
  }

  // Renders what is left: the last closed turn, a turn that never got its
  // `result`, and the notice when a line could not be read. A last line
  // without its line feed is never read; a run killed while writing it left
  // it, whole or not.
  void finish() {
    lines_.finish([this](std::optional<std::string_view>) { unreadable_ = true; });
    if (previous_) append_turn(out_, *previous_);
    if (current_.has_content()) {
      current_.unfinished = true;
      append_turn(out_, current_);
    }
    if (unreadable_) out_ += transcript_cut_notice;
    flush();
  }

private:
  void take_line(std::string_view raw) {
    // A line the scan accepts is well-formed UTF-8 throughout, so the usual
    // line is checked once; only one it refuses may read differently once
    // its invalid bytes show as U+FFFD.
    std::string_view line = text::trim(raw);
    if (line.empty()) return;
    bool readable = scanner_.scan(line, event_);
    std::string decoded;
    if (!readable && !text::is_valid_utf8(raw)) {
      decoded = text::decode_lossy(raw);
      line = text::trim(decoded);
      readable = scanner_.scan(line, event_);
    }
    if (!readable) {
      unreadable_ = true;
      return;
    }
    // Values without a text `type`, and events of types not read here
    // ("system", "rate_limit_event" and any the assistant adds later), are
    // passed over without a word.
    if (!event_.type.is_string()) return;
    const std::string_view type = event_scan::Scanner::string_of(event_.type, scratch_);
    if (type == "assistant") {
      take_assistant();
    } else if (type == "user") {
      take_user();
    } else if (type == "result") {
      close_turn();
    }
  }

  // The text of a block's member when it is a string.
  std::optional<std::string_view> text_of(event_scan::Value value) {
    if (!value.is_string()) return std::nullopt;
    return event_scan::Scanner::string_of(value, scratch_);
  }

  bool block_is(const event_scan::Block& block, std::string_view type) {
    const std::optional<std::string_view> found = text_of(block.type);
    return found && *found == type;
  }

  void take_assistant() {
    for (const event_scan::Block& block : event_.blocks) {
      if (block_is(block, "text")) {
        add_paragraph(current_.assistant_text, text_of(block.text));
      } else if (block_is(block, "tool_use")) {
        ToolCall call;
        if (const auto id = text_of(block.id)) call.id = *id;
        if (const auto name = text_of(block.name)) call.name = *name;
        if (block.input.present()) {
          if (!scanner_.compact_plain_object(block.input, compact_))
            compact_ = json::dump_json(*json::parse_strict_or_none(block.input.text));
          call.input = one_line_summary(compact_, kInputChars);
        }
        current_.tool_calls.push_back(std::move(call));
      }
    }
  }

  void take_user() {
    for (const event_scan::Block& block : event_.blocks) {
      if (block_is(block, "text")) {
        add_paragraph(current_.user_text, text_of(block.text));
      } else if (block_is(block, "tool_result")) {
        const std::string_view wanted = text_of(block.tool_use_id).value_or(std::string_view());
        ToolCall* call = unanswered(current_.tool_calls, wanted);
        if (!call && previous_) call = unanswered(previous_->tool_calls, wanted);
        if (!call) continue;
        call->answered = true;
        // Only a failed result is shown; only then is its content read.
        if (!block.is_error.is_true()) continue;
        // A text content, the usual kind, is unescaped without a document.
        std::string content;
        if (block.content.is_string()) {
          content = event_scan::Scanner::first_line_of(block.content, scratch_);
        } else if (block.content.present()) {
          const std::optional<Json> value = json::parse_strict_or_none(block.content.text);
          content = result_content(&*value);
        }
        call->error =
            one_line_summary(std::string_view(content).substr(0, content.find('\n')), kErrorChars);
      }
    }
  }

  void close_turn() {
    current_.cost_usd = cost_of(event_);
    if (const auto said = text_of(event_.result)) current_.result = *said;
    if (previous_) append_turn(out_, *previous_);
    const std::uint64_t next = current_.number + 1;
    previous_ = std::move(current_);
    current_ = Turn{};
    current_.number = next;
    if (out_.size() >= kOutputBatch) flush();
  }

  void flush() {
    if (out_.empty()) return;
    sink_(out_);
    out_.clear();
  }

  const std::function<void(std::string_view)>& sink_;
  text::LineSplitter lines_;
  bool unreadable_ = false;
  std::optional<Turn> previous_;
  Turn current_;
  std::string out_;
  event_scan::Scanner scanner_;
  event_scan::Event event_; // the line being read, its buffers kept from line to line
  std::string scratch_;     // an unescaped string of it
  std::string compact_;     // a tool call's input as compact JSON
};

} // namespace

std::string format_transcript(std::string_view transcript, std::size_t line_cap) {
  std::string rendered;
  const std::function<void(std::string_view)> sink = [&](std::string_view piece) {
    rendered += piece;
  };
  Renderer renderer(sink, line_cap);
  renderer.feed(transcript);
  renderer.finish();
  return rendered;
}

void render_transcript(int fd, const std::function<void(std::string_view)>& sink,
                       std::size_t line_cap) {
  Renderer renderer(sink, line_cap);
  files::read_in_pieces(fd, [&](std::string_view piece) { renderer.feed(piece); });
  renderer.finish();
}

} // namespace ovrin::run
