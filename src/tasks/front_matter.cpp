#include "tasks/front_matter.hpp"

#include "base/error.hpp"
#include "base/escapes.hpp"
#include "base/text.hpp"
#include "tasks/front_matter_fields.hpp"
#include "tasks/simple_front_matter.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace ovrin::tasks {

namespace {

// ---- reading ----

// One node of the document as the parser reported it. Aliases are resolved by
// pointing at the anchored node, never by copying it, so a document full of
// aliases costs no more than its text.
struct Node {
  enum class Kind { null, scalar, sequence, map };
  Kind kind = Kind::null;
  // Written without quotes or a string tag: only such a scalar can be a
  // number or a boolean.
  bool plain = false;
  std::string value;
  YAML::Mark mark;
  // Sequence items; for a mapping, keys and values alternating.
  std::vector<std::size_t> children;
};

// Where a message points: " at line L column C" in the file's numbering.
struct Position {
  int first_line;
  std::string operator()(const YAML::Mark& mark) const {
    if (mark.is_null() || mark.line < 0) return {};
    return fmt::format(" at line {} column {}", first_line + mark.line, mark.column + 1);
  }
};

// Collects one document's events into a flat list of nodes. The nesting
// guard throws on the way down, before yaml-cpp's recursive descent goes any
// deeper.
class TreeBuilder : public YAML::EventHandler {
public:
  TreeBuilder(std::vector<Node>& nodes, Position position) : nodes_(nodes), position_(position) {}

  std::optional<std::size_t> root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(Node{Node::Kind::null, false, {}, mark, {}}, anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // yaml-cpp has already refused an alias to an undefined anchor.
    const auto it = anchors_.find(anchor);
    if (it != anchors_.end()) attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const bool plain = tag != "!" && tag != "tag:yaml.org,2002:str";
    add(Node{Node::Kind::scalar, plain, value, mark, {}}, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node{Node::Kind::sequence, false, {}, mark, {}}, anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node{Node::Kind::map, false, {}, mark, {}}, anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

private:
  std::size_t add(Node node, YAML::anchor_t anchor) {
    const std::size_t index = nodes_.size();
    nodes_.push_back(std::move(node));
    if (anchor != 0) anchors_[anchor] = index;
    attach(index);
    return index;
  }
  void attach(std::size_t index) {
    if (open_.empty()) {
      if (!root_) root_ = index;
    } else {
      nodes_[open_.back()].children.push_back(index);
    }
  }
  void open(Node node, YAML::anchor_t anchor) {
    if (open_.size() >= max_front_matter_depth)
      throw Error(fmt::format("nesting deeper than {} levels{}", max_front_matter_depth,
                              position_(node.mark)));
    open_.push_back(add(std::move(node), anchor));
  }

  std::vector<Node>& nodes_;
  Position position_;
  std::vector<std::size_t> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
  std::optional<std::size_t> root_;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}

// YAML 1.2 core schema resolution of a plain scalar, used to read integers
// and to describe a value in a type error.
bool is_core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool is_core_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
    return all_of(s.substr(2), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o')
    return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

bool is_core_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i]))
    ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i]))
      ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    while (i < s.size() && is_digit(s[i]))
      ++i;
  }
  return i == s.size();
}

std::string describe(const Node& node) {
  switch (node.kind) {
  case Node::Kind::null:
    return "unit value";
  case Node::Kind::sequence:
    return "sequence";
  case Node::Kind::map:
    return "map";
  case Node::Kind::scalar:
    break;
  }
  if (node.plain) {
    if (is_core_bool(node.value)) return fmt::format("boolean `{}`", node.value);
    if (is_core_int(node.value)) return fmt::format("integer `{}`", node.value);
    if (is_core_float(node.value)) return fmt::format("floating point `{}`", node.value);
  }
  return "string " + text::debug_quote(node.value);
}

// Reads the nodes of one front matter into a Task.
class FieldReader {
public:
  FieldReader(const std::vector<Node>& nodes, Position position)
      : nodes_(nodes), position_(position) {}

  [[noreturn]] void wrong_type(const Node& node, std::string_view expected,
                               const YAML::Mark& where) const {
    throw Error(
        fmt::format("invalid type: {}, expected {}{}", describe(node), expected, position_(where)));
  }

  // A null's mark is not reliable in yaml-cpp (it may point past the line),
  // so problems with a blank value point at its key.
  const YAML::Mark& mark_of(const Node& node, const YAML::Mark& key_mark) const {
    return node.kind == Node::Kind::null ? key_mark : node.mark;
  }

  std::string text(std::size_t index, const YAML::Mark& key_mark) const {
    const Node& node = nodes_[index];
    switch (node.kind) {
    case Node::Kind::null:
      return {};
    case Node::Kind::scalar:
      return node.value;
    default:
      wrong_type(node, "a string", mark_of(node, key_mark));
    }
  }

  std::vector<std::string> list(std::size_t index) const {
    const Node& node = nodes_[index];
    if (node.kind == Node::Kind::null) return {};
    if (node.kind != Node::Kind::sequence) wrong_type(node, "a sequence", node.mark);
    std::vector<std::string> items;
    items.reserve(node.children.size());
    for (const std::size_t child : node.children)
      items.push_back(text(child, node.mark));
    return items;
  }

  std::uint64_t integer(std::size_t index, const YAML::Mark& key_mark, std::uint64_t max,
                        std::string_view expected) const {
    const Node& node = nodes_[index];
    const YAML::Mark& where = mark_of(node, key_mark);
    if (node.kind != Node::Kind::scalar || !node.plain || !is_core_int(node.value))
      wrong_type(node, expected, where);
    std::string_view digits = node.value;
    int base = 10;
    bool negative = false;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
      base = digits[1] == 'x' ? 16 : 8;
      digits.remove_prefix(2);
    } else if (digits[0] == '+' || digits[0] == '-') {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : digits) {
      const unsigned d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
        overflow = true;
        break;
      }
      value = value * base + d;
    }
    if (overflow || value > max || (negative && value != 0))
      throw Error(fmt::format("invalid value: integer `{}`, expected {}{}", node.value, expected,
                              position_(where)));
    return value;
  }

private:
  const std::vector<Node>& nodes_;
  Position position_;
};

using front_matter_fields::Field;
using front_matter_fields::FieldKind;
using front_matter_fields::fields;

// Parses one document with `builder`; false when there was none.
bool next_document(YAML::Parser& parser, TreeBuilder& builder, Position position) {
  try {
    return parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    throw Error(fmt::format("{}{}", e.msg, position(e.mark)));
  }
}

// One field's value into `read`; throws the reader's message when the
// value is not of the field's type or out of its range.
void read_field(const FieldReader& reader, const Field& field, std::size_t value,
                const YAML::Mark& key_mark, FrontMatter& read) {
  Task& task = read.task;
  switch (field.kind) {
  case FieldKind::text:
    task.*field.text = reader.text(value, key_mark);
    break;
  case FieldKind::kind:
    task.kind = StoredTaskKind::from_word(reader.text(value, key_mark));
    break;
  case FieldKind::effort:
    task.effort = StoredTaskEffort::from_word(reader.text(value, key_mark));
    break;
  case FieldKind::status:
    read.status = reader.text(value, key_mark);
    task.status = parse_task_status(read.status).value_or(TaskStatus::open);
    break;
  case FieldKind::list:
    task.*field.list = reader.list(value);
    break;
  case FieldKind::u8:
    task.priority = static_cast<std::uint8_t>(reader.integer(value, key_mark, 255, "u8"));
    break;
  case FieldKind::u32:
    task.attempts = static_cast<std::uint32_t>(reader.integer(value, key_mark, 0xFFFFFFFFu, "u32"));
    break;
  }
}

// What a field takes, as the message for a wrong value says it.
std::string_view what_it_takes(FieldKind kind) {
  switch (kind) {
  case FieldKind::list:
    return "a list of texts";
  case FieldKind::u8:
    return "a whole number, 1 highest … 4 lowest";
  case FieldKind::u32:
    return "a whole number";
  default:
    return "a text";
  }
}

FrontMatter read_mapping(const std::vector<Node>& nodes, const Node& root, Position position) {
  FrontMatter read;
  const FieldReader reader(nodes, position);
  std::array<bool, 19> seen{};
  for (std::size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const Node& key = nodes[root.children[i]];
    const std::size_t value = root.children[i + 1];
    if (key.kind != Node::Kind::scalar) continue; // not a field name: skipped like any unknown key
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key.value)
      ++index;
    if (index == fields.size()) continue;
    if (seen[index])
      throw Error(fmt::format("duplicate field `{}`{}", key.value, position(key.mark)));
    seen[index] = true;
    const Field& field = fields[index];
    try {
      read_field(reader, field, value, key.mark, read);
    } catch (const Error& e) {
      throw Error(
          ErrorKind::other,
          fmt::format("`{}` must be {} — {}", key.value, what_it_takes(field.kind), e.render()),
          WrongFieldValue{});
    }
  }
  return read;
}

// ---- writing ----

// Characters YAML does not allow as they are (outside its printable set), or
// that a reader might take for a line break: written as escapes.
bool needs_escape(char32_t c) {
  if (c == '\t' || c == '\n') return false;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    const char32_t c = d.code_point; // U+FFFD for bytes that are not UTF-8
    if (const std::string_view escape = text::short_escape(c); !escape.empty())
      out += escape;
    else if (c < 0x100 && needs_escape(c))
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    else if (needs_escape(c))
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    else if (d.valid)
      out.append(s.substr(i, d.length));
    else
      text::append_utf8(out, c);
    i += d.length;
  }
  return out + '"';
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + '\'';
}

// Plain scalars that a YAML 1.1 or 1.2 reader would resolve to something other
// than a string. Numbers are matched broadly: quoting a text that did not need
// it costs nothing, leaving a number plain changes what it reads as.
bool resolves_to_non_string(std::string_view s) {
  static constexpr std::string_view words[] = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",
      "no", "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
      "ON", "off",  "Off",  "OFF",  ".nan", ".NaN", ".NAN",  "=",     "<<"};
  for (const std::string_view w : words)
    if (s == w) return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b'))
    return all_of(s.substr(2), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
  bool digit = false;
  for (const char c : s) {
    if (is_digit(c)) {
      digit = true;
    } else if (c != '_' && c != '.' && c != ':' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return false;
    }
  }
  return digit;
}

bool starts_with_indicator(std::string_view s) {
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  return indicators.find(s.front()) != std::string_view::npos;
}

bool starts_with_space(std::string_view s) {
  const text::Decoded d = text::decode_at(s, 0);
  return d.valid && text::is_unicode_space(d.code_point);
}

bool ends_with_space(std::string_view s) {
  return text::trim_end(s).size() != s.size();
}

// Text that is single-line and printable but cannot stand plain.
bool needs_single_quotes(std::string_view s) {
  return resolves_to_non_string(s) || starts_with_indicator(s) || starts_with_space(s) ||
         ends_with_space(s) || s.back() == ':' || s.find(": ") != std::string_view::npos ||
         s.find(" #") != std::string_view::npos || s.substr(0, 3) == "---" ||
         s.substr(0, 3) == "...";
}

// A block keeps text exactly only when no line has white space at its end
// (YAML would keep it, but editors strip it, and a blank line of spaces would
// change the indentation) and the first line starts with a character that
// shows.
bool fits_literal_block(std::string_view s) {
  if (s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return false;
  if (s.find('\t') != std::string_view::npos) return false;
  if (s.back() == ' ') return false;
  return s.find(" \n") == std::string_view::npos;
}

std::string literal_block(std::string_view s) {
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n')
    ++trailing;
  std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  // Every line break of the text but the last ends a written line; with "|+"
  // the extra ones become empty lines.
  std::string_view content = trailing == 0 ? s : s.substr(0, s.size() - 1);
  for (;;) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    out += '\n';
    if (!line.empty()) {
      out += "  ";
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return out;
}

void write_text(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out += ": ";
  out += yaml_text_value(value);
  out += '\n';
}

void write_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out.append(key);
  if (items.empty()) {
    out += ": []\n";
    return;
  }
  out += ":\n";
  for (const std::string& item : items) {
    out += "- ";
    out += yaml_text_value(item);
    out += '\n';
  }
}

} // namespace

FrontMatter read_front_matter(std::string_view yaml, int first_line) {
  if (std::optional<FrontMatter> simple = read_simple_front_matter(yaml)) return std::move(*simple);
  return read_general_front_matter(yaml, first_line);
}

FrontMatter read_general_front_matter(std::string_view yaml, int first_line) {
  const Position position{first_line};
  std::istringstream in{std::string(yaml)};
  YAML::Parser parser(in);
  std::vector<Node> nodes;
  TreeBuilder builder(nodes, position);
  if (!next_document(parser, builder, position))
    throw Error("no YAML document (the block holds only white space or comments)");
  std::vector<Node> ignored;
  TreeBuilder second(ignored, position);
  if (next_document(parser, second, position))
    throw Error(fmt::format("more than one YAML document{}",
                            position(ignored.empty() ? YAML::Mark::null_mark() : ignored[0].mark)));

  if (!builder.root()) return FrontMatter{}; // a document always has a node; be safe all the same
  const Node& root = nodes[*builder.root()];
  switch (root.kind) {
  case Node::Kind::null:
    return FrontMatter{};
  case Node::Kind::map:
    return read_mapping(nodes, root, position);
  default:
    throw Error(fmt::format("invalid type: {}, expected struct Task{}", describe(root),
                            position(root.mark)));
  }
}

std::string write_front_matter(const Task& task) {
  std::string out;
  out.reserve(512 + task.title.size() + task.note.size());
  write_text(out, "id", task.id);
  write_text(out, "title", task.title);
  write_text(out, "status", name_of(task.status));
  write_text(out, "kind", task.kind.word());
  out += fmt::format("priority: {}\n", static_cast<unsigned>(task.priority));
  write_text(out, "effort", task.effort.word());
  write_text(out, "author", task.author);
  write_text(out, "assignee", task.assignee);
  if (!task.parent.empty()) write_text(out, "parent", task.parent);
  if (!task.after.empty()) write_list(out, "after", task.after);
  write_text(out, "created", task.created);
  write_text(out, "updated", task.updated);
  write_list(out, "labels", task.labels);
  write_text(out, "gate", task.gate);
  write_text(out, "model", task.model);
  out += fmt::format("attempts: {}\n", task.attempts);
  write_text(out, "run", task.run);
  write_text(out, "branch", task.branch);
  write_text(out, "note", task.note);
  return out;
}

std::string yaml_text_value(std::string_view s) {
  if (s.empty()) return "''";
  bool escape = false, newline = false, tab = false;
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    if (!d.valid || needs_escape(d.code_point)) escape = true;
    newline = newline || d.code_point == '\n';
    tab = tab || d.code_point == '\t';
    i += d.length;
  }
  if (escape) return double_quoted(s);
  if (newline) return fits_literal_block(s) ? literal_block(s) : double_quoted(s);
  // A tab next to '#' or ':' would start a comment or a mapping; quoting every
  // tab is simpler than telling those apart.
  if (tab) return double_quoted(s);
  if (needs_single_quotes(s)) return single_quoted(s);
  return std::string(s);
}

} // namespace ovrin::tasks
