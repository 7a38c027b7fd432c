#include "base/strict_toml.hpp"

#include "base/escapes.hpp"
#include "base/text.hpp"
#include "base/toml_cursor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace ovrin::strict_toml {

namespace {

// Line `number` (1-based) of `text`, without its line break. A position past
// the end (toml++ reports some errors at the end of the input) gives "".
std::string_view line_of(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < number; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view line = text.substr(start);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Characters `from` (0-based) to `from + count` of `s`, counted as
// characters; fewer at the end of `s`.
std::string_view chars_between(std::string_view s, std::size_t from, std::size_t count) {
  const std::size_t begin = text::cut_chars(s, from).size();
  return text::cut_chars(s.substr(begin), count);
}

// Quoted lines are cut to this many characters around the marked column.
constexpr std::size_t quoted_line_chars = 100;

// `line` as the error quotes it: whole, or the part around `column` with "…"
// where it was cut.
std::string quoted_line(std::string_view line, std::size_t column) {
  const std::size_t chars = text::char_count(line);
  if (chars <= quoted_line_chars) return std::string(text::trim(line));
  const std::size_t from =
      std::min(column > quoted_line_chars / 2 ? column - quoted_line_chars / 2 : 0,
               chars - quoted_line_chars);
  std::string out = from > 0 ? "…" : "";
  out += chars_between(line, from, quoted_line_chars);
  if (from + quoted_line_chars < chars) out += "…";
  return out;
}

// The whole error text, on one line: the position, what stands there in the
// file (the marked text and the line around it), and the message. Columns
// count characters, as toml++ counts them.
std::string render(std::string_view text, const toml::source_region& where,
                   std::string_view message) {
  const std::size_t line_no = std::max<std::size_t>(where.begin.line, 1);
  const std::size_t column = std::max<std::size_t>(where.begin.column, 1);

  std::string_view raw = line_of(text, line_no);
  // toml++ skips a byte order mark without counting it as a column.
  if (line_no == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  // The file may not be valid UTF-8 (that is one of the syntax errors), but
  // the message must be.
  const std::string line = text::decode_lossy(raw);
  const std::size_t line_chars = text::char_count(line);

  std::size_t span = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    span = where.end.column - where.begin.column;
  } else if (where.end.line > where.begin.line && line_chars >= column) {
    // A value running over several lines is marked to the end of its first.
    span = line_chars - column + 1;
  }
  span = std::max<std::size_t>(span, 1);

  std::string out =
      "TOML parse error at line " + std::to_string(line_no) + ", column " + std::to_string(column);
  const std::string_view marked = text::trim(chars_between(line, column - 1, span));
  if (text::is_blank(line)) {
    // Nothing on the line to show.
  } else if (marked.empty()) {
    out += ", in `" + quoted_line(line, column) + "`";
  } else if (marked == text::trim(line)) {
    out += ", at `" + quoted_line(line, column) + "`";
  } else {
    out += ", at `" + quoted_line(marked, 1) + "` in `" + quoted_line(line, column) + "`";
  }
  out += ": ";
  out += message;
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), ec == std::errc() ? end : buf.data());
  // A whole number still reads as a float: "1.0", not "1".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::int64_t integer_of(const Document& doc, const toml::node& node, std::string_view expected) {
  const auto* v = node.as_integer();
  if (v == nullptr) fail_invalid_type(doc, node, expected);
  return v->get();
}

// An integer that must lie in [0, max].
template <class U>
U unsigned_of(const Document& doc, const toml::node& node, std::string_view expected) {
  const std::int64_t v = integer_of(doc, node, expected);
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    fail_invalid_value(doc, node, expected);
  }
  return static_cast<U>(v);
}

// ---- Key path ----

// The keys from the root down to the value being read, so that a value of
// the wrong type or range is named by its full key: the excerpt alone does
// not show it when the value stands on a line of its own (an array written
// over several lines) or in an inline table.
thread_local std::vector<std::string> reading_keys;

class ReadingKey {
public:
  explicit ReadingKey(std::string_view key) { reading_keys.push_back(quote_key(key)); }
  ~ReadingKey() { reading_keys.pop_back(); }
  ReadingKey(const ReadingKey&) = delete;
  ReadingKey& operator=(const ReadingKey&) = delete;
};

// ", for `daemon.interval_secs`", or nothing at the root.
std::string key_being_read() {
  if (reading_keys.empty()) return "";
  return ", for `" + text::join(reading_keys, ".") + "`";
}

// ---- Nesting guard ----

// Deepest nesting of tables and arrays a file may reach, and most keys it
// may hold. No configuration comes near either; a hostile one would otherwise
// take toml++ down: it builds and tears down nested tables recursively, so a
// header like `[a.a.a.…]` a few tens of kilobytes long overflows the stack,
// and every key costs a node of its own.
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxKeys = 100000;

// Measures how deep each key and value of a text reaches, and counts the
// keys, before toml++ sees the text. The scan follows just enough of the grammar for that (strings,
// comments, keys, brackets) and leaves every syntax error to toml++: where the text stops making
// sense it resumes at the next line, which can only misjudge a text that toml++ refuses anyway.
// Depth counts containers: each part of a table header, each part of a key but its last (which
// names the value), and each array or inline table.
class DepthScan : toml_cursor::Cursor {
public:
  explicit DepthScan(std::string_view text) : Cursor(text) {}

  // Where the text first goes past a limit, and which.
  struct Refusal {
    std::size_t offset;
    std::string message;
  };

  std::optional<Refusal> refusal() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    std::size_t table_depth = 0;
    for (;;) {
      skip_space(true);
      if (at_end()) return std::nullopt;
      try {
        if (peek() == '[') {
          ++pos_;
          if (peek() == '[') ++pos_;
          table_depth = key(0, true);
        } else {
          const std::size_t depth = key(table_depth, false);
          skip_space(false);
          if (peek() != '=') throw Lost{};
          ++pos_;
          value(depth);
        }
      } catch (const Refusal& refusal) {
        return refusal;
      } catch (const Lost&) {
      }
      // The rest of the line: a closing bracket, a comment, or what toml++
      // will refuse.
      while (!at_end() && peek() != '\n')
        ++pos_;
    }
  }

private:
  struct Lost {};

  static void deeper(std::size_t& depth, std::size_t offset) {
    if (++depth > kMaxDepth)
      throw Refusal{offset, fmt::format("nesting deeper than {} levels", kMaxDepth)};
  }

  // Spaces and tabs; with `lines`, also line breaks and comments.
  void skip_space(bool lines) {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (lines && (c == '\n' || c == '\r')) {
        ++pos_;
      } else if (lines && c == '#') {
        while (!at_end() && peek() != '\n')
          ++pos_;
      } else {
        return;
      }
    }
  }

  // A one-line string opened by `quote`, escapes only in basic strings.
  void short_string(char quote) {
    ++pos_;
    while (!at_end() && peek() != '\n') {
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return;
      }
      pos_ += (c == '\\' && quote == '"') ? 2 : 1;
    }
    throw Lost{};
  }

  void long_string(char quote) {
    if (!skip_multi_line_string(quote)) throw Lost{};
  }

  // A key of one or more dotted parts; returns the depth its value sits at.
  // Every part of a table header is a table; in a key-value pair the last
  // part names the value.
  std::size_t key(std::size_t depth, bool header) {
    skip_space(false);
    if (++keys_ > kMaxKeys) throw Refusal{pos_, fmt::format("more than {} keys", kMaxKeys)};
    for (;;) {
      skip_space(false);
      const std::size_t start = pos_;
      const char c = peek();
      if (c == '"' || c == '\'') {
        short_string(c);
      } else {
        while (!at_end() &&
               std::string_view(" \t.=[]{},#\"'\r\n").find(peek()) == std::string_view::npos)
          ++pos_;
        if (pos_ == start) throw Lost{};
      }
      skip_space(false);
      if (peek() != '.') {
        if (header) deeper(depth, start);
        return depth;
      }
      deeper(depth, start);
      ++pos_;
    }
  }

  void value(std::size_t depth) {
    skip_space(false);
    const char c = peek();
    if (c == '[') {
      deeper(depth, pos_);
      ++pos_;
      for (;;) {
        skip_space(true);
        if (peek() == ']') break;
        value(depth);
        skip_space(true);
        if (peek() == ']') break;
        if (peek() != ',') throw Lost{};
        ++pos_;
      }
      ++pos_;
    } else if (c == '{') {
      deeper(depth, pos_);
      ++pos_;
      skip_space(true);
      if (peek() == '}') {
        ++pos_;
        return;
      }
      // Line breaks are not TOML inside an inline table, but skipping them
      // keeps the scan on track should toml++ ever take them.
      for (;;) {
        skip_space(true);
        const std::size_t member = key(depth, false);
        skip_space(false);
        if (peek() != '=') throw Lost{};
        ++pos_;
        value(member);
        skip_space(true);
        if (peek() == '}') break;
        if (peek() != ',') throw Lost{};
        ++pos_;
      }
      ++pos_;
    } else if (c == '"' || c == '\'') {
      if (next_is(std::string(3, c))) {
        long_string(c);
      } else {
        short_string(c);
      }
    } else {
      // A number, date, time or boolean; a date and a time may hold a space.
      const std::size_t start = pos_;
      while (!at_end() && std::string_view(",]}#\r\n").find(peek()) == std::string_view::npos)
        ++pos_;
      if (pos_ == start) throw Lost{};
    }
  }

  std::size_t keys_ = 0;
};

// The position toml++ would give the byte at `offset`: lines from 1, columns
// in characters from 1, a byte order mark not counted.
toml::source_region region_at(std::string_view text, std::size_t offset) {
  const std::size_t newline = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  std::string_view before = text.substr(begin, offset - begin);
  if (begin == 0 && before.substr(0, 3) == "\xEF\xBB\xBF") before.remove_prefix(3);
  toml::source_region where;
  where.begin.line = static_cast<toml::source_index>(
      1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  where.begin.column = static_cast<toml::source_index>(1 + text::char_count(before));
  where.end = where.begin;
  return where;
}

} // namespace

// ---- Document ----

Document::Document(std::string text, toml::table root)
    : text_(std::move(text)), root_(std::move(root)) {}

Document Document::parse(std::string_view text) {
  if (const auto refusal = DepthScan(text).refusal())
    throw Error(render(text, region_at(text, refusal->offset), refusal->message));
  try {
    toml::table root = toml::parse(text);
    return Document(std::string(text), std::move(root));
  } catch (const toml::parse_error& e) {
    throw Error(render(text, e.source(), e.description()));
  }
}

Error Document::error_at(const toml::source_region& where, std::string_view message) const {
  return Error(render(text_, where, message));
}

void Document::fail_at(const toml::source_region& where, std::string_view message) const {
  throw error_at(where, message);
}

// ---- File order ----

std::vector<std::pair<const toml::key*, const toml::node*>>
entries_in_file_order(const toml::table& table) {
  // toml++ keeps keys sorted; the file's order decides which fault is
  // reported first, so a person fixes them top to bottom.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (auto&& [key, value] : table)
    entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

void read_map(const Document& doc, const toml::node& node, std::string_view expected,
              const std::function<void(const std::string&, const toml::node&)>& read_entry) {
  const toml::table* table = node.as_table();
  if (table == nullptr) fail_invalid_type(doc, node, expected);
  for (const auto& [key, value] : entries_in_file_order(*table)) {
    const ReadingKey reading(key->str());
    read_entry(std::string(key->str()), *value);
  }
}

// ---- TableReader ----

TableReader::TableReader(const Document& doc, std::string struct_name)
    : doc_(&doc), struct_name_(std::move(struct_name)) {}

TableReader& TableReader::field(std::vector<std::string> names, ReadFn read) {
  fields_.push_back(Field{std::move(names), std::move(read)});
  return *this;
}

TableReader& TableReader::expected_order(std::vector<std::string> names) {
  expected_ = std::move(names);
  expected_set_ = true;
  return *this;
}

void TableReader::read(const toml::node& node) const {
  const toml::table* table = node.as_table();
  if (table == nullptr) fail_invalid_type(*doc_, node, struct_name_);

  const auto entries = entries_in_file_order(*table);

  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, value] : entries) {
    const std::string_view name = key->str();
    const auto field = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) {
      return std::find(f.names.begin(), f.names.end(), name) != f.names.end();
    });
    if (field == fields_.end()) {
      std::vector<std::string> accepted = expected_;
      if (!expected_set_) {
        for (const Field& f : fields_)
          accepted.insert(accepted.end(), f.names.begin(), f.names.end());
      }
      std::string message = "unknown field `" + std::string(name) + "`, ";
      message += accepted.empty() ? "there are no fields" : "expected " + expected_names(accepted);
      doc_->fail_at(key->source(), message);
    }
    const auto index = static_cast<std::size_t>(field - fields_.begin());
    if (seen[index]) doc_->fail_at(key->source(), "duplicate field `" + field->names.front() + "`");
    seen[index] = true;
    const ReadingKey reading(name);
    field->read(*value);
  }
}

// ---- AnyValue ----

AnyValue::AnyValue(const toml::node& node)
    : node_(node.visit([](const auto& n) -> std::shared_ptr<const toml::node> {
        return std::make_shared<std::remove_cvref_t<decltype(n)>>(n);
      })) {}

bool operator==(const AnyValue& a, const AnyValue& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  const toml::node& x = a.node();
  const toml::node& y = b.node();
  if (x.type() != y.type()) return false;
  return x.visit([&](const auto& n) -> bool {
    using T = std::remove_cvref_t<decltype(n)>;
    return n == *y.as<T>();
  });
}

// ---- value readers ----

std::uint64_t read_u64(const Document& doc, const toml::node& node) {
  return unsigned_of<std::uint64_t>(doc, node, "u64");
}

std::uint32_t read_u32(const Document& doc, const toml::node& node) {
  return unsigned_of<std::uint32_t>(doc, node, "u32");
}

std::int64_t read_i64(const Document& doc, const toml::node& node) {
  return integer_of(doc, node, "i64");
}

std::size_t read_usize(const Document& doc, const toml::node& node) {
  return unsigned_of<std::size_t>(doc, node, "usize");
}

double read_f64(const Document& doc, const toml::node& node) {
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  fail_invalid_type(doc, node, "f64");
}

bool read_bool(const Document& doc, const toml::node& node) {
  const auto* v = node.as_boolean();
  if (v == nullptr) fail_invalid_type(doc, node, "a boolean");
  return v->get();
}

std::string read_string(const Document& doc, const toml::node& node) {
  const auto* v = node.as_string();
  if (v == nullptr) fail_invalid_type(doc, node, "a string");
  return v->get();
}

std::vector<std::string> read_string_list(const Document& doc, const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) fail_invalid_type(doc, node, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& item : *array)
    out.push_back(read_string(doc, item));
  return out;
}

AnyValue read_any(const toml::node& node) {
  return AnyValue(node);
}

// ---- message pieces ----

std::string describe(const toml::node& node) {
  switch (node.type()) {
  case toml::node_type::string:
    return "string " + quote_string(node.as_string()->get());
  case toml::node_type::integer:
    return "integer `" + std::to_string(node.as_integer()->get()) + "`";
  case toml::node_type::floating_point:
    return "floating point `" + format_float(node.as_floating_point()->get()) + "`";
  case toml::node_type::boolean:
    return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
  case toml::node_type::table:
    return "map";
  case toml::node_type::array:
    return "sequence";
  case toml::node_type::date:
  case toml::node_type::time:
  case toml::node_type::date_time:
    return "datetime";
  case toml::node_type::none:
    break;
  }
  return "nothing";
}

std::string expected_names(const std::vector<std::string>& names) {
  const auto tick = [](const std::string& n) { return "`" + n + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

void fail_invalid_type(const Document& doc, const toml::node& node, std::string_view expected) {
  doc.fail_at(node.source(), "invalid type: " + describe(node) + ", expected " +
                                 std::string(expected) + key_being_read());
}

void fail_invalid_value(const Document& doc, const toml::node& node, std::string_view expected) {
  doc.fail_at(node.source(), "invalid value: " + describe(node) + ", expected " +
                                 std::string(expected) + key_being_read());
}

// ---- quoting ----

std::string quote_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : quote_string(key);
}

std::string quote_string(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const text::Decoded d = text::decode_at(s, pos);
    pos += d.length;
    const char32_t c = d.code_point; // U+FFFD for an invalid sequence
    if (const std::string_view escape = text::short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c == U'\b') {
      out += "\\b";
    } else if (c == U'\f') {
      out += "\\f";
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += hex[(c >> 4) & 0xF];
      out += hex[c & 0xF];
    } else {
      text::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

} // namespace ovrin::strict_toml
