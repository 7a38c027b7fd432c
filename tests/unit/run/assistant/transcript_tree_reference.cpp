// The transcript's rendering as it was first written: every line parsed into
// a whole nlohmann document and read from the tree. Kept beside the tests as
// the reference the single-pass reading must match, line for line.

#include "transcript_tree_reference.hpp"

#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/assistant/claude_stream.hpp"
#include "run/assistant/stream_event.hpp"
#include "workspace/model_usage.hpp"
#include "workspace/run_record.hpp"

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ovrin::run::tree_reference {

namespace {

using json::Json;
using ::ovrin::run::transcript_cut_notice;

constexpr std::size_t kInputChars = 120;
constexpr std::size_t kErrorChars = 160;
// Rendered text is handed on in pieces of about this size, so a transcript
// of many small turns is not written a turn at a time.
constexpr std::size_t kOutputBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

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
  workspace::Usage usage; // kept with the turn, not shown
  std::string user_text;
  std::string assistant_text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> result;
  bool unfinished = false;

  bool has_content() const {
    return !user_text.empty() || !assistant_text.empty() || !tool_calls.empty() || result;
  }
};

using stream_event::content_blocks;
using stream_event::has_type;
using stream_event::member;
using stream_event::text_member;

// Appends the trimmed text of a `text` block, when it has any, after a
// blank line.
void add_paragraph(std::string& to, const Json& block) {
  const std::string* said = text_member(block, "text");
  if (!said) return;
  const std::string_view trimmed = text::trim(*said);
  if (trimmed.empty()) return;
  if (!to.empty()) to += "\n\n";
  to += trimmed;
}

// The text of a tool result: its `content` as a text, the `text` of each of
// its blocks on a line of its own, or its JSON.
std::string result_content(const Json& block) {
  const Json* content = member(block, "content");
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

std::optional<double> cost_of(const Json& event) {
  const Json* cost = member(event, "total_cost_usd");
  if (!cost) cost = member(event, "cost_usd");
  if (!cost || !cost->is_number()) return std::nullopt;
  return cost->get<double>();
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
    out += fmt::format("  ⏺ {} {}\n",
                       text::printable(text::truncate_one_line(call.name, call.name.size())),
                       text::printable(call.input));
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
      : sink_(sink), line_cap_(line_cap) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        hold(bytes);
        return;
      }
      const std::string_view piece = bytes.substr(0, end);
      bytes.remove_prefix(end + 1);
      if (skipping_) {
        skipping_ = false;
        unreadable_ = true;
      } else if (held_.empty()) {
        // Most lines lie whole inside one piece: read them where they are.
        take_line(piece);
      } else {
        hold(piece);
        if (skipping_) {
          skipping_ = false;
          unreadable_ = true;
        } else {
          take_line(held_);
        }
        held_.clear();
      }
    }
  }

  // Renders what is left: the last closed turn, a turn that never got its
  // `result`, and the notice when a line could not be read. A last line
  // without its line feed is never read; a run killed while writing it left
  // it, whole or not.
  void finish() {
    if (skipping_ || !held_.empty()) unreadable_ = true;
    if (previous_) append_turn(out_, *previous_);
    if (current_.has_content()) {
      current_.unfinished = true;
      append_turn(out_, current_);
    }
    if (unreadable_) out_ += transcript_cut_notice;
    flush();
  }

private:
  // Keeps part of a line until its end arrives; a line that outgrows the cap
  // is dropped and its end awaited.
  void hold(std::string_view part) {
    if (skipping_) return;
    if (held_.size() + part.size() > line_cap_) {
      held_.clear();
      skipping_ = true;
      return;
    }
    held_ += part;
  }

  void take_line(std::string_view raw) {
    if (raw.size() > line_cap_) {
      unreadable_ = true;
      return;
    }
    std::string decoded;
    std::string_view line = raw;
    if (!text::is_valid_utf8(line)) {
      decoded = text::decode_lossy(line);
      line = decoded;
    }
    line = text::trim(line);
    if (line.empty()) return;
    const std::optional<Json> event = json::parse_strict_or_none(line);
    if (!event) {
      unreadable_ = true;
      return;
    }
    // Values without a text `type`, and events of types not read here
    // ("system", "rate_limit_event" and any the assistant adds later), are
    // passed over without a word.
    const std::string* type = text_member(*event, "type");
    if (!type) return;
    if (*type == "assistant") {
      take_assistant(*event);
    } else if (*type == "user") {
      take_user(*event);
    } else if (*type == "result") {
      close_turn(*event);
    }
  }

  void take_assistant(const Json& event) {
    const Json* blocks = content_blocks(event);
    if (!blocks) return;
    for (const Json& block : *blocks) {
      if (has_type(block, "text")) {
        add_paragraph(current_.assistant_text, block);
      } else if (has_type(block, "tool_use")) {
        ToolCall call;
        if (const std::string* id = text_member(block, "id")) call.id = *id;
        if (const std::string* name = text_member(block, "name")) call.name = *name;
        if (const Json* input = member(block, "input"))
          call.input = one_line_summary(json::dump_json(*input), kInputChars);
        current_.tool_calls.push_back(std::move(call));
      }
    }
  }

  void take_user(const Json& event) {
    const Json* blocks = content_blocks(event);
    if (!blocks) return;
    for (const Json& block : *blocks) {
      if (has_type(block, "text")) {
        add_paragraph(current_.user_text, block);
      } else if (has_type(block, "tool_result")) {
        const std::string* id = text_member(block, "tool_use_id");
        const std::string_view wanted = id ? std::string_view(*id) : std::string_view();
        ToolCall* call = unanswered(current_.tool_calls, wanted);
        if (!call && previous_) call = unanswered(previous_->tool_calls, wanted);
        if (!call) continue;
        call->answered = true;
        const Json* failed = member(block, "is_error");
        if (!failed || !failed->is_boolean() || !failed->get<bool>()) continue;
        const std::string content = result_content(block);
        call->error =
            one_line_summary(std::string_view(content).substr(0, content.find('\n')), kErrorChars);
      }
    }
  }

  void close_turn(const Json& event) {
    current_.cost_usd = cost_of(event);
    current_.usage = workspace::read_model_usage(event);
    if (const std::string* said = text_member(event, "result")) current_.result = *said;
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
  const std::size_t line_cap_;
  std::string held_;      // the start of a line whose end has not arrived
  bool skipping_ = false; // inside a line longer than the cap
  bool unreadable_ = false;
  std::optional<Turn> previous_;
  Turn current_;
  std::string out_;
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

} // namespace ovrin::run::tree_reference
