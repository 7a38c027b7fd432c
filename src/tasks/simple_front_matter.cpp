#include "tasks/simple_front_matter.hpp"

#include "base/text.hpp"
#include "tasks/front_matter_fields.hpp"

#include <array>
#include <limits>
#include <vector>

namespace ovrin::tasks {

namespace {

// A value as read: nothing (blank, `~`, `null`), one text, or a list.
struct Value {
  enum class Kind { null, scalar, sequence };
  Kind kind = Kind::null;
  bool plain = false; // unquoted: only then can it be an integer
  std::string text;
  std::vector<std::string> items;
};

// Characters a scalar of the simple form may hold: printable ASCII, and
// non-ASCII UTF-8 outside the C1 controls, the line and paragraph separators
// and the byte-order mark, which YAML readers treat apart.
bool printable_from(std::string_view s, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) {
    ++i;
    return byte >= 0x20 && byte != 0x7F;
  }
  const text::Decoded d = text::decode_at(s, i);
  i += d.length;
  const char32_t c = d.code_point;
  return d.valid && c >= 0xA0 && c != 0x2028 && c != 0x2029 && c != 0xFEFF && c != 0xFFFE &&
         c != 0xFFFF;
}

bool all_printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!printable_from(s, i)) return false;
  return true;
}

bool edge_is_space(std::string_view s) {
  return text::trim(s).size() != s.size();
}

// A one-line plain scalar that reads as its own text, whatever YAML reader
// takes it: no indicator first, nothing a comment or a mapping could start.
bool is_simple_plain(std::string_view s) {
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`.";
  if (s.empty() || indicators.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ':' || s.find(": ") != std::string_view::npos ||
      s.find(" #") != std::string_view::npos)
    return false;
  return all_printable(s) && !edge_is_space(s);
}

bool is_null_word(std::string_view s) {
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// `'…'` filling the rest of the line, `''` standing for one quote.
std::optional<std::string> single_quoted(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return std::nullopt;
  const std::string_view inner = s.substr(1, s.size() - 2);
  if (!all_printable(inner)) return std::nullopt;
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] != '\'') continue;
    if (i + 1 == inner.size() || inner[i + 1] != '\'') return std::nullopt; // closes early
    ++i;
  }
  return out;
}

// A scalar standing alone after "key: " or "- ".
std::optional<Value> scalar(std::string_view s) {
  if (!s.empty() && s.front() == '\'') {
    std::optional<std::string> text = single_quoted(s);
    if (!text) return std::nullopt;
    return Value{Value::Kind::scalar, false, std::move(*text), {}};
  }
  if (!is_simple_plain(s)) return std::nullopt;
  if (is_null_word(s)) return Value{};
  return Value{Value::Kind::scalar, true, std::string(s), {}};
}

class Reader {
public:
  explicit Reader(std::string_view yaml) : rest_(yaml) {}

  bool at_end() const { return rest_.empty(); }

  // The next line without its '\n'; the text ends with one, so every line has
  // it.
  std::string_view take_line() {
    const std::size_t end = rest_.find('\n');
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return line;
  }
  std::string_view peek_line() const { return rest_.substr(0, rest_.find('\n')); }

  // Block sequence items at column 0 after a `key:` with nothing after it.
  std::optional<Value> items() {
    Value value;
    while (!at_end() && peek_line().starts_with("- ")) {
      std::optional<Value> item = scalar(take_line().substr(2));
      if (!item) return std::nullopt;
      value.kind = Value::Kind::sequence;
      value.items.push_back(std::move(item->text)); // a null item reads as ""
    }
    return value;
  }

  // The lines of a literal block after its header.
  std::optional<Value> literal(std::string_view header) {
    std::vector<std::string_view> lines;
    while (!at_end()) {
      const std::string_view line = peek_line();
      if (line.empty()) {
        if (lines.empty()) return std::nullopt; // the indentation would be guessed further on
        lines.push_back(line);
      } else if (line.starts_with("  ")) {
        const std::string_view content = line.substr(2);
        if (content.empty() || content.back() == ' ' || !all_printable(content))
          return std::nullopt;
        if (lines.empty() && content.front() == ' ') return std::nullopt;
        lines.push_back(content);
      } else if (line.front() == ' ') {
        return std::nullopt;
      } else {
        break;
      }
      take_line();
    }
    std::size_t trailing = 0;
    while (trailing < lines.size() && lines[lines.size() - 1 - trailing].empty())
      ++trailing;
    if (trailing == lines.size()) return std::nullopt;
    Value value{Value::Kind::scalar, false, {}, {}};
    for (std::size_t i = 0; i + trailing < lines.size(); ++i) {
      if (i != 0) value.text += '\n';
      value.text.append(lines[i]);
    }
    if (header == "|") value.text += '\n';
    if (header == "|+") value.text.append(trailing + 1, '\n');
    return value;
  }

private:
  std::string_view rest_;
};

using front_matter_fields::Field;
using front_matter_fields::FieldKind;
using front_matter_fields::fields;

// The text of a text field: a blank value is the empty text, a list is wrong.
std::optional<std::string> text_of(Value& value) {
  if (value.kind == Value::Kind::sequence) return std::nullopt;
  return std::move(value.text);
}

std::optional<std::uint64_t> integer_of(const Value& value, std::uint64_t max) {
  if (value.kind != Value::Kind::scalar || !value.plain || value.text.size() > 10)
    return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value.text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// Stores `value` in its field; false when the general reader would refuse it.
bool assign(FrontMatter& read, const Field& field, Value& value) {
  Task& task = read.task;
  switch (field.kind) {
  case FieldKind::list:
    if (value.kind == Value::Kind::scalar) return false;
    task.*field.list = std::move(value.items);
    return true;
  case FieldKind::u8: {
    const auto n = integer_of(value, 255);
    if (!n) return false;
    task.priority = static_cast<std::uint8_t>(*n);
    return true;
  }
  case FieldKind::u32: {
    const auto n = integer_of(value, std::numeric_limits<std::uint32_t>::max());
    if (!n) return false;
    task.attempts = static_cast<std::uint32_t>(*n);
    return true;
  }
  default:
    break;
  }
  std::optional<std::string> text = text_of(value);
  if (!text) return false;
  switch (field.kind) {
  case FieldKind::status:
    read.status = std::move(*text);
    task.status = parse_task_status(read.status).value_or(TaskStatus::open);
    break;
  case FieldKind::kind:
    task.kind = StoredTaskKind::from_word(*text);
    break;
  case FieldKind::effort:
    task.effort = StoredTaskEffort::from_word(*text);
    break;
  default:
    task.*field.text = std::move(*text);
  }
  return true;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

} // namespace

std::optional<FrontMatter> read_simple_front_matter(std::string_view yaml) {
  if (yaml.empty() || yaml.back() != '\n' || yaml.find('\r') != std::string_view::npos)
    return std::nullopt;
  Reader reader(yaml);
  FrontMatter read;
  std::array<bool, fields.size()> seen{};
  while (!reader.at_end()) {
    const std::string_view line = reader.take_line();
    std::size_t colon = 0;
    while (colon < line.size() && is_key_char(line[colon]))
      ++colon;
    if (colon == 0 || colon == line.size() || line[colon] != ':') return std::nullopt;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    std::optional<Value> value;
    if (rest.empty()) {
      value = reader.items();
    } else if (rest.front() != ' ') {
      return std::nullopt;
    } else {
      rest.remove_prefix(1);
      if (rest == "[]") {
        value = Value{Value::Kind::sequence, false, {}, {}};
      } else if (rest == "|-" || rest == "|" || rest == "|+") {
        value = reader.literal(rest);
      } else {
        value = scalar(rest);
      }
    }
    if (!value) return std::nullopt;

    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key)
      ++index;
    if (index == fields.size()) continue; // an unknown key is skipped, as the general reader does
    if (seen[index]) return std::nullopt;
    seen[index] = true;
    if (!assign(read, fields[index], *value)) return std::nullopt;
  }
  return read;
}

} // namespace ovrin::tasks
