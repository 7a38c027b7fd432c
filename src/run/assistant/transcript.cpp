#include "run/assistant/transcript.hpp"

#include "base/files.hpp"
#include "base/line_splitter.hpp"
#include "base/load.hpp"
#include "base/read_ahead.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "base/text_into.hpp"
#include "run/assistant/compact_input.hpp"
#include "run/assistant/event_scan.hpp"
#include "run/assistant/scanned_piece.hpp"
#include "run/assistant/stream_event.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ovrin::run {

namespace {

using event_scan::Type;
using json::Json;
// Pieces of text are appended with their lengths known, not measured.
using namespace std::string_view_literals;

constexpr std::size_t kInputChars = 120;
constexpr std::size_t kErrorChars = 160;
// Rendered text is handed on in pieces of about this size, so a transcript
// of many small turns is not written a turn at a time.
constexpr std::size_t kOutputBatch = 64 * 1024;

// One tool call, kept as it is shown: its line, and that of a failed
// result, are written when they arrive, so a call of a large file's content
// costs no more than one of a short command.
struct ToolCall {
  std::string id;
  std::string shown;     // its line (its name and its input cut at kInputChars), then
                         // that of a failed result (its first line cut at kErrorChars)
  bool answered = false; // a result arrived for it
};

// The person's or the model's text of one turn: its paragraphs joined by a
// blank line. A turn may hold the whole of a long session's prose, so only
// `held` bytes of it are kept; past that only where its lines lie in the file
// is, and the text is read again from there, a paragraph at a time, when the
// turn is shown.
struct Section {
  std::string text;
  std::uint64_t from = 0; // where the first line that gave text starts
  std::uint64_t to = 0;   // just past the line feed of the last one
  bool reread = false;    // `text` was let go: read it again from the file

  bool empty() const { return text.empty() && !reread; }

  void clear() {
    if (reread) std::string().swap(text);
    text.clear();
    reread = false;
  }
};

// The file offsets of the line being read: its start and just past its line
// feed.
struct LineSpan {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// One assistant invocation, closed by its `result` event. Two are kept and
// used in turn, so their texts keep their room from turn to turn.
struct Turn {
  std::uint64_t number = 1;
  std::string cost; // as shown, with four decimals; empty when the turn gave none
  Section user_text;
  Section assistant_text;
  std::vector<ToolCall> tool_calls; // the first `calls` of them are this turn's
  std::size_t calls = 0;
  bool has_result = false;
  std::string result; // its line as shown; empty when its text is blank
  bool unfinished = false;

  bool has_content() const {
    return !user_text.empty() || !assistant_text.empty() || calls > 0 || has_result;
  }

  // Starts turn `n` afresh, keeping the room its texts had.
  void reset(std::uint64_t n) {
    number = n;
    cost.clear();
    user_text.clear();
    assistant_text.clear();
    calls = 0;
    has_result = false;
    result.clear();
    unfinished = false;
  }

  ToolCall& add_call() {
    if (calls == tool_calls.size()) tool_calls.emplace_back();
    ToolCall& call = tool_calls[calls++];
    call.id.clear();
    call.shown.clear();
    call.answered = false;
    return call;
  }
};

using stream_event::text_member;

// Appends the trimmed text of a `text` block, when it has any, after a
// blank line; past `held` bytes the section is left to be read again.
void add_paragraph(Section& to, std::optional<std::string_view> said, LineSpan line,
                   std::size_t held) {
  if (!said) return;
  const std::string_view trimmed = text::trim(*said);
  if (trimmed.empty()) return;
  if (to.empty()) to.from = line.from;
  to.to = line.to;
  if (to.reread) return;
  if (!to.text.empty()) to.text += "\n\n"sv;
  to.text += trimmed;
  if (to.text.size() > held) {
    to.reread = true;
    std::string().swap(to.text);
  }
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

// The newest call of `turn` with `id` that has no result yet.
ToolCall* unanswered(Turn& turn, std::string_view id) {
  for (std::size_t i = turn.calls; i-- > 0;) {
    ToolCall& call = turn.tool_calls[i];
    if (!call.answered && call.id == id) return &call;
  }
  return nullptr;
}

// The run of digits that starts at `at`, no further than `last`.
const char* digits_end(const char* at, const char* last) {
  while (at != last && *at >= '0' && *at <= '9')
    ++at;
  return at;
}

// Appends `number`, a number the scan accepted, as `{:.4f}` writes the
// double it reads as, when it is written with at most eleven whole digits
// and four decimals, as costs are: that double lies within a hundred
// thousandth of it, so its four decimals are its own digits, padded with
// zeros. False, and nothing appended, for any other; and for -0, which
// reads as the integer 0.
bool append_short_decimal(std::string& to, std::string_view number) {
  const char* const last = number.data() + number.size();
  const char* const whole = number.data() + (number.front() == '-' ? 1 : 0);
  const char* const point = digits_end(whole, last);
  if (point - whole > 11 || number == "-0") return false;
  if (point == last) {
    to.append(number);
    to += ".0000"sv;
    return true;
  }
  const char* const end = digits_end(point + 1, last);
  if (*point != '.' || end != last || end - point > 5) return false;
  to.append(number);
  to.append(static_cast<std::size_t>(5 - (end - point)), '0');
  return true;
}

// Writes the cost of a turn's `result` event into `to` as it is shown;
// leaves it empty when the event gives no number.
void write_cost(std::string& to, const event_scan::TopMembers& event) {
  const event_scan::Value cost =
      event.total_cost_usd.present() ? event.total_cost_usd : event.cost_usd;
  const char first = cost.present() ? cost.text().front() : ' ';
  if (first != '-' && (first < '0' || first > '9')) return;
  if (append_short_decimal(to, cost.text())) return;
  // Room for any double written out in full with four decimals, the
  // largest some 310 digits: the same digits as `{:.4f}` would give.
  char number[400];
  to.append(number, std::to_chars(number, number + sizeof number,
                                  event_scan::Scanner::number_of(cost), std::chars_format::fixed, 4)
                        .ptr);
}

// Writes `turn` into `out`; `show_section` writes a section's text there.
// The texts are trimmed as each paragraph is added, so they are shown as
// they are.
template <class ShowSection>
void append_turn(std::string& out, const Turn& turn, ShowSection&& show_section) {
  out += "── turn "sv;
  char number[std::numeric_limits<std::uint64_t>::digits10 + 1];
  out.append(number, std::to_chars(number, number + sizeof number, turn.number).ptr);
  if (!turn.cost.empty()) {
    out += " · $"sv;
    out += turn.cost;
  }
  if (turn.unfinished) out += " · unfinished"sv;
  out += '\n';
  if (!turn.user_text.empty()) {
    out += "› "sv;
    show_section(turn.user_text, "user");
    out += '\n';
  }
  if (!turn.assistant_text.empty()) {
    show_section(turn.assistant_text, "assistant");
    out += '\n';
  }
  for (std::size_t i = 0; i < turn.calls; ++i)
    out += turn.tool_calls[i].shown;
  out += turn.result;
  out += '\n';
}

// The lines were scanned on another processor, so the start of each, where
// the members the rendering looks at usually are, is asked for a few lines
// before it is needed instead of waited for.
constexpr std::size_t kLinesAhead = 6;

void fetch_ahead(const ScannedLine& line) {
  const std::size_t length = static_cast<std::size_t>(line.end - line.start);
  for (std::size_t at = 0; at < std::min<std::size_t>(length, 192); at += 64)
    __builtin_prefetch(line.start + at);
}

enum class CutLine { blank, unreadable, read };

// Reads a line cut out of its buffer into `event`. A line the scan accepts is
// well-formed UTF-8 throughout, so the usual line is checked once; only one
// it refuses may read differently once its invalid bytes show as U+FFFD.
// `decoded` holds the decoded line then, which `event` points into.
CutLine read_cut_line(event_scan::Scanner& scanner, event_scan::Event& event, std::string_view raw,
                      std::string& decoded) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return CutLine::blank;
  if (scanner.scan(line, event)) return CutLine::read;
  if (text::is_valid_utf8(raw)) return CutLine::unreadable;
  decoded = text::decode_lossy(raw);
  return scanner.scan(text::trim(decoded), event) ? CutLine::read : CutLine::unreadable;
}

// The blocks of one event, and the list their inputs' members lie in.
struct EventBlocks {
  std::span<const event_scan::Block> blocks;
  std::span<const event_scan::InputMember> input_members;
};

EventBlocks blocks_of(const event_scan::Event& event) {
  return {event.blocks, event.input_members};
}

// Takes the transcript in pieces of any size, cuts it into lines and
// renders each turn once the turn after it has closed.
class Renderer {
public:
  // `source`, the open file the pieces come from, is read again for a
  // section past `held_text` bytes, in reads of `read_size` scanned ahead on
  // `reread_threads` more threads; -1 when the text is all in memory
  // anyway, and every section is then held.
  Renderer(const std::function<void(std::string_view)>& sink, std::size_t line_cap, int source = -1,
           std::size_t held_text = std::numeric_limits<std::size_t>::max(),
           std::size_t reread_threads = 0, std::size_t read_size = 64 * 1024)
      : sink_(sink), line_cap_(line_cap), source_(source),
        held_text_(source < 0 ? std::numeric_limits<std::size_t>::max() : held_text),
        lines_(line_cap), reread_threads_(reread_threads), read_size_(read_size) {}

  // Most lines lie whole inside a piece: each is read where it lies, in
  // one pass that also finds its end. Only a line the pass refuses is cut
  // out first and read again the careful way, and only the line a piece
  // ends inside is gathered.
  void feed(std::string_view piece) {
    piece_ = piece.data();
    std::string_view bytes = piece;
    const auto take = [this](std::optional<std::string_view> line) { take_cut(line); };
    if (lines_.holding()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        lines_.feed(bytes, take);
        piece_at_ += piece.size();
        return;
      }
      cut_end_ = offset_of(bytes.data() + end) + 1;
      lines_.feed(bytes.substr(0, end + 1), take);
      bytes.remove_prefix(end + 1);
    }
    read_lines(bytes.data(), bytes.data() + bytes.size());
    piece_at_ += piece.size();
  }

  // The same for a piece whose whole lines after its first line feed were
  // read ahead into `scanned`: only the first line, and whatever the reading
  // ahead left, are read here.
  void feed(std::string_view piece, const ScannedPiece& scanned) {
    piece_ = piece.data();
    read_scanned(piece, scanned);
    piece_at_ += piece.size();
  }

  // Renders what is left: the last closed turn, a turn that never got its
  // `result`, and the notice when a line could not be read. A last line
  // without its line feed is never read; a run killed while writing it left
  // it, whole or not.
  void finish() {
    lines_.finish([this](std::optional<std::string_view>) { unreadable_ = true; });
    if (has_previous_) show_turn(previous_);
    if (current_.has_content()) {
      current_.unfinished = true;
      show_turn(current_);
    }
    if (unreadable_) out_ += transcript_cut_notice;
    flush();
  }

private:
  std::uint64_t offset_of(const char* at) const {
    return piece_at_ + static_cast<std::uint64_t>(at - piece_);
  }

  void read_scanned(std::string_view piece, const ScannedPiece& scanned) {
    const char* const last = piece.data() + piece.size();
    if (scanned.first_feed == nullptr) {
      lines_.feed(piece, [this](std::optional<std::string_view> line) { take_cut(line); });
      return;
    }
    if (lines_.holding()) {
      const std::size_t head = static_cast<std::size_t>(scanned.first_feed - piece.data()) + 1;
      cut_end_ = offset_of(scanned.first_feed) + 1;
      lines_.feed(piece.substr(0, head),
                  [this](std::optional<std::string_view> line) { take_cut(line); });
    } else {
      read_line(piece.data(), last);
    }
    const std::span<const ScannedLine> lines = scanned.lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i + kLinesAhead < lines.size()) fetch_ahead(lines[i + kLinesAhead]);
      const ScannedLine& line = lines[i];
      take_read_line(line.start, line.end, line.read ? &line.members : nullptr,
                     {scanned.blocks_of(line), scanned.input_members()});
    }
    read_lines(scanned.rest, last);
  }

  // Reads each line from `at` on where it lies, and hands the splitter the
  // unfinished line the buffer ends inside.
  void read_lines(const char* at, const char* last) {
    while (at != last) {
      const char* const next = read_line(at, last);
      if (next == nullptr) {
        lines_.feed(std::string_view(at, static_cast<std::size_t>(last - at)),
                    [this](std::optional<std::string_view> line) { take_cut(line); });
        return;
      }
      at = next;
    }
  }

  // Reads and renders the line at `at`: where the next line starts, or
  // nullptr when the buffer ends before this one does.
  const char* read_line(const char* at, const char* last) {
    const LineEnd end = read_through(scanner_, at, last, event_);
    if (end.at == nullptr) return nullptr;
    take_read_line(at, end.at, end.read ? &event_ : nullptr, blocks_of(event_));
    return end.at + 1;
  }

  // Renders the line from `start` to its line feed at `end`: `read` is what
  // the scan found of it, or null when the scan refused it.
  void take_read_line(const char* start, const char* end, const event_scan::TopMembers* read,
                      const EventBlocks& blocks) {
    const std::string_view line(start, static_cast<std::size_t>(end - start));
    line_ = {offset_of(start), offset_of(end) + 1};
    if (line.size() > line_cap_) {
      unreadable_ = true;
    } else if (read != nullptr) {
      take_event(*read, blocks);
    } else {
      take_line(line);
    }
  }

  // A line the splitter cut out: nullopt for one past the cap.
  void take_cut(std::optional<std::string_view> line) {
    if (line) {
      line_ = {cut_end_ - 1 - line->size(), cut_end_};
      take_line(*line);
    } else {
      unreadable_ = true;
    }
  }

  void take_line(std::string_view raw) {
    switch (read_cut_line(scanner_, event_, raw, decoded_)) {
    case CutLine::blank:
      return;
    case CutLine::unreadable:
      unreadable_ = true;
      return;
    case CutLine::read:
      take_event(event_, blocks_of(event_));
      return;
    }
  }

  // Renders what was read of a line: its own members and its blocks.
  void take_event(const event_scan::TopMembers& event, const EventBlocks& blocks) {
    // Values without a text `type`, and events of types not read here
    // ("system", "rate_limit_event" and any the assistant adds later), are
    // passed over without a word.
    if (reads_as(event.type, Type::assistant)) {
      take_assistant(blocks);
    } else if (reads_as(event.type, Type::user)) {
      take_user(blocks.blocks);
    } else if (reads_as(event.type, Type::result)) {
      close_turn(event);
    }
  }

  // Whether `value` is a string that reads as `type` is spelled. The scan
  // tells the usual types where they stand; any other value is compared
  // here: its bytes between the quotes in place, and only a value holding
  // an escape unescaped first.
  [[gnu::always_inline]] bool reads_as(event_scan::Value value, Type type) {
    if (value.told() != Type::untold) return value.told() == type;
    return reads_as_written(value, type);
  }

  bool reads_as_written(event_scan::Value value, Type type) {
    const std::string_view word = event_scan::spelling(type);
    const std::string_view written = value.text();
    if (written.size() == word.size() + 2 && written.front() == '"' &&
        written.substr(1, word.size()) == word)
      return true;
    if (!value.is_string() || value.plain() || written.find('\\') == std::string_view::npos)
      return false;
    return event_scan::Scanner::string_of(value, scratch_) == word;
  }

  // The text of a block's member when it is a string.
  std::optional<std::string_view> text_of(event_scan::Value value) {
    if (!value.is_string()) return std::nullopt;
    // A text known to hold no escape is the bytes between its quotes.
    if (value.plain()) return value.text().substr(1, value.text().size() - 2);
    return event_scan::Scanner::string_of(value, scratch_);
  }

  [[gnu::always_inline]] bool block_is(const event_scan::Block& block, Type type) {
    return reads_as(block.type, type);
  }

  void take_assistant(const EventBlocks& blocks) {
    for (const event_scan::Block& block : blocks.blocks) {
      if (block_is(block, Type::text)) {
        add_paragraph(current_.assistant_text, text_of(block.text), line_, held_text_);
      } else if (block_is(block, Type::tool_use)) {
        ToolCall& call = current_.add_call();
        if (const auto id = text_of(block.id)) call.id = *id;
        call.shown += "  ⏺ "sv;
        // A name is one line like the input after it, as the live trace
        // shows it: a tab or line separator in it would open a line that
        // looks like a call of the assistant's choosing.
        if (const auto name = text_of(block.name))
          text::append_printable_one_line(call.shown, *name, name->size());
        call.shown += ' ';
        if (block.input.present()) {
          bool written = true;
          if (block.input_as_written) {
            text::append_printable_one_line(call.shown, block.input.text(), kInputChars);
          } else if (block.input_members.listed) {
            written = compact_input_.append_one_line(block.input, block.input_members,
                                                     blocks.input_members, call.shown, kInputChars);
          } else {
            written = compact_input_.append_one_line(block.input, call.shown, kInputChars);
          }
          if (!written) {
            compact_ = json::dump_json(*json::parse_strict_or_none(block.input.text()));
            text::append_printable_one_line(call.shown, compact_, kInputChars);
          }
        }
        call.shown += '\n';
      }
    }
  }

  void take_user(std::span<const event_scan::Block> blocks) {
    for (const event_scan::Block& block : blocks) {
      if (block_is(block, Type::text)) {
        add_paragraph(current_.user_text, text_of(block.text), line_, held_text_);
      } else if (block_is(block, Type::tool_result)) {
        const std::string_view wanted = text_of(block.tool_use_id).value_or(std::string_view());
        ToolCall* call = unanswered(current_, wanted);
        if (!call && has_previous_) call = unanswered(previous_, wanted);
        if (!call) continue;
        call->answered = true;
        // Only a failed result is shown; only then is its content read.
        if (!block.is_error.is_true()) continue;
        // A text content, the usual kind, is unescaped without a document.
        std::string_view content;
        if (block.content.is_string()) {
          content = event_scan::Scanner::first_line_of(block.content, scratch_);
        } else if (block.content.present()) {
          const std::optional<Json> value = json::parse_strict_or_none(block.content.text());
          content = content_ = result_content(&*value);
        }
        call->shown += "    ✗ "sv;
        text::append_printable_one_line(call->shown, content.substr(0, content.find('\n')),
                                        kErrorChars);
        call->shown += '\n';
      }
    }
  }

  void close_turn(const event_scan::TopMembers& event) {
    write_cost(current_.cost, event);
    if (const auto said = text_of(event.result)) {
      current_.has_result = true;
      if (const std::string_view shown = text::trim(*said); !shown.empty()) {
        current_.result += "⇒ "sv;
        text::append_printable(current_.result, shown, text::Breaks::keep);
        current_.result += '\n';
      }
    }
    if (has_previous_) show_turn(previous_);
    const std::uint64_t next = current_.number + 1;
    std::swap(previous_, current_);
    has_previous_ = true;
    current_.reset(next);
    if (out_.size() >= kOutputBatch) flush();
  }

  void show_turn(const Turn& turn) {
    append_turn(out_, turn, [this](const Section& section, std::string_view type) {
      show_section(section, type);
    });
  }

  void show_section(const Section& section, std::string_view type) {
    if (!section.reread) {
      text::append_printable(out_, section.text, text::Breaks::keep);
      return;
    }
    bool first = true;
    reread_paragraphs(section, type, [&](std::string_view paragraph) {
      if (!first) out_ += "\n\n"sv;
      first = false;
      text::append_printable(out_, paragraph, text::Breaks::keep);
      if (out_.size() >= kOutputBatch) flush();
    });
  }

  // Reads the lines of `section` again from the file and hands on, in order,
  // the trimmed text of each `text` block of its events of `type` that has
  // any: the paragraphs the first reading found. The lines are read and
  // scanned ahead as the first reading's are, on as many threads of their
  // own (the first reading's wait meanwhile), in a ring of pieces as
  // large as the first reading's.
  template <class Take>
  void reread_paragraphs(const Section& section, std::string_view type, Take&& take) {
    text::LineSplitter lines(line_cap_);
    const auto cut = [&](std::optional<std::string_view> line) {
      if (!line || line->size() > line_cap_) return;
      if (read_cut_line(reread_scanner_, reread_event_, *line, reread_decoded_) == CutLine::read)
        take_paragraphs(reread_event_, reread_event_.blocks, type, take);
    };
    const std::size_t slots = 2 * reread_threads_ + 4;
    if (rescanned_.size() < slots) rescanned_.resize(slots);
    files::read_range_ahead_in_pieces(
        source_, section.from, section.to - section.from,
        files::PieceWork{
            [&](std::size_t slot, std::string_view piece) { rescanned_[slot].scan(piece); },
            [&](std::size_t slot, std::string_view piece) {
              const ScannedPiece& scanned = rescanned_[slot];
              if (scanned.first_feed == nullptr) {
                lines.feed(piece, cut);
                return;
              }
              lines.feed(
                  piece.substr(0, static_cast<std::size_t>(scanned.first_feed + 1 - piece.data())),
                  cut);
              for (const ScannedLine& line : scanned.lines) {
                const std::string_view raw(line.start,
                                           static_cast<std::size_t>(line.end - line.start));
                if (!line.read) {
                  cut(raw); // read the careful way, as the first reading did
                } else if (raw.size() <= line_cap_) {
                  take_paragraphs(line.members, scanned.blocks_of(line), type, take);
                }
              }
              lines.feed(piece.substr(static_cast<std::size_t>(scanned.rest - piece.data())), cut);
            }},
        files::RingShape{read_size_, slots, reread_threads_});
  }

  // Hands on the trimmed text of each `text` block of `event`, when it is
  // of `type`, that has any.
  template <class Take>
  void take_paragraphs(const event_scan::TopMembers& event,
                       std::span<const event_scan::Block> blocks, std::string_view type,
                       Take& take) {
    if (!event.type.is_string() ||
        event_scan::Scanner::string_of(event.type, reread_scratch_) != type)
      return;
    for (const event_scan::Block& block : blocks) {
      if (!block.type.is_string() ||
          event_scan::Scanner::string_of(block.type, reread_scratch_) != "text" ||
          !block.text.is_string())
        continue;
      const std::string_view said =
          text::trim(event_scan::Scanner::string_of(block.text, reread_scratch_));
      if (!said.empty()) take(said);
    }
  }

  void flush() {
    if (out_.empty()) return;
    sink_(out_);
    out_.clear();
  }

  const std::function<void(std::string_view)>& sink_;
  const std::size_t line_cap_;
  const int source_;
  const std::size_t held_text_;
  text::LineSplitter lines_;    // the line a piece ends inside
  const char* piece_ = nullptr; // the piece being read
  std::uint64_t piece_at_ = 0;  // its offset in the file
  std::uint64_t cut_end_ = 0;   // past the line feed of the line the splitter completes
  LineSpan line_;               // the line being read
  bool unreadable_ = false;
  bool has_previous_ = false;
  Turn previous_;
  Turn current_;
  std::string out_;
  event_scan::Scanner scanner_;
  event_scan::Event event_; // the line being read, its buffers kept from line to line
  std::string scratch_;     // an unescaped string of it
  std::string compact_;     // a tool call's input as compact JSON
  std::string content_;     // a failed result's content that is not a text
  CompactInput compact_input_;
  std::string decoded_; // a line with invalid UTF-8, decoded
  // Reading a section again, with buffers of its own: it is shown while a
  // line of the first reading is still being taken.
  const std::size_t reread_threads_; // the threads a section is read again on
  const std::size_t read_size_;      // and the size of its reads
  std::vector<ScannedPiece> rescanned_;
  event_scan::Scanner reread_scanner_;
  event_scan::Event reread_event_;
  std::string reread_scratch_;
  std::string reread_decoded_;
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

std::size_t spare_scanning_threads() {
  const std::size_t cpus = load::available_cpus();
  return cpus <= 1 ? 0 : std::min<std::size_t>(cpus - 1, 3);
}

void render_transcript(int fd, const std::function<void(std::string_view)>& sink,
                       const TranscriptReading& reading) {
  Renderer renderer(sink, reading.line_cap, fd, reading.held_text, reading.scanning_threads,
                    reading.read_size);
  const auto taken = [&] {
    if (reading.after_piece) reading.after_piece();
  };
  if (reading.scanning_threads == 0) {
    files::read_ahead_in_pieces(
        fd,
        [&](std::string_view piece) {
          renderer.feed(piece);
          taken();
        },
        reading.read_size);
  } else {
    // Enough pieces in the ring that every scanning thread has one while
    // the rendering takes the one before. Small pieces keep the ring in the
    // processors' caches while it goes round: its bytes are read and
    // scanned on one and rendered on another.
    const std::size_t slots = 2 * reading.scanning_threads + 4;
    std::vector<ScannedPiece> scanned(slots);
    files::read_ahead_in_pieces(
        fd,
        files::PieceWork{
            [&](std::size_t slot, std::string_view piece) { scanned[slot].scan(piece); },
            [&](std::size_t slot, std::string_view piece) {
              renderer.feed(piece, scanned[slot]);
              taken();
            }},
        files::RingShape{reading.read_size, slots, reading.scanning_threads});
  }
  renderer.finish();
}

} // namespace ovrin::run
