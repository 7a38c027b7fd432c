#pragma once
// Strict reading of TOML configuration files on top of toml++. A file with a
// misspelt key, a key given twice under two of its names, or a value of the
// wrong type or range is refused with a one-line error that points at the
// offending text (and names the key of a value it refuses):
//
//   TOML parse error at line 1, column 1, at `roots` in `roots = "x"`: unknown
//   field `roots`, expected `root` or `repos`
//
// The schemas themselves live with their readers (the registry, the operator
// configuration); this layer gives them a table reader and typed value readers.

#include "base/error.hpp"
#include "base/toml_value.hpp" // AnyValue

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

namespace ovrin::strict_toml {

// A parsed TOML text together with the text itself, which error excerpts quote.
// Nodes reached through root() live as long as the Document (moving it keeps
// them where they are). Not copyable: toml++ drops source positions when it
// copies nodes, and errors need them.
class Document {
public:
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Throws Error when the text is not TOML, in the same shape as every other
  // error here, with toml++'s position and description.
  static Document parse(std::string_view text);

  const toml::table& root() const { return root_; }

  // The full error text for `message` at `where`, on one line: the position,
  // the text marked there and its line (cut around the column when long),
  // then the message.
  Error error_at(const toml::source_region& where, std::string_view message) const;
  [[noreturn]] void fail_at(const toml::source_region& where, std::string_view message) const;

private:
  Document(std::string text, toml::table root);

  std::string text_;
  toml::table root_;
};

// Reads one table strictly. Declare the fields, then call read(): every key, in
// the order it appears in the file, is matched against the fields' names;
// unknown keys and a field given twice are refused, and the field's reader is
// called with the value. The first offending key in the file is the one
// reported. Readers of nested tables build their own TableReader.
class TableReader {
public:
  using ReadFn = std::function<void(const toml::node&)>;

  // `struct_name` is what a non-table value is told it should have been, e.g.
  // "struct Daemon".
  TableReader(const Document& doc, std::string struct_name);

  // A field accepted under any of `names`; names[0] is its own name (the one a
  // "duplicate field" error names), the rest are older names still accepted.
  TableReader& field(std::vector<std::string> names, ReadFn read);

  // The accepted names as an "unknown field" error lists them, when that is not
  // simply every name in declaration order.
  TableReader& expected_order(std::vector<std::string> names);

  // Reads `node`, which must be a table ("invalid type: ..., expected
  // {struct_name}" otherwise).
  void read(const toml::node& node) const;

private:
  struct Field {
    std::vector<std::string> names;
    ReadFn read;
  };

  const Document* doc_;
  std::string struct_name_;
  std::vector<Field> fields_;
  std::vector<std::string> expected_;
  bool expected_set_ = false;
};

// The entries of `table` in the order they appear in the file.
std::vector<std::pair<const toml::key*, const toml::node*>>
entries_in_file_order(const toml::table& table);

// Reads a table whose keys are free names (such as repository names), calling
// `read_entry` for each in file order. A value that is not a table fails with
// "invalid type: ..., expected {expected}".
void read_map(const Document& doc, const toml::node& node, std::string_view expected,
              const std::function<void(const std::string&, const toml::node&)>& read_entry);

// Typed value readers. Each refuses a value of another type ("invalid type")
// or out of the type's range ("invalid value") at the value's position.
std::uint64_t read_u64(const Document& doc, const toml::node& node);
std::uint32_t read_u32(const Document& doc, const toml::node& node);
std::int64_t read_i64(const Document& doc, const toml::node& node);
std::size_t read_usize(const Document& doc, const toml::node& node);
// Integers are accepted and converted; nan and inf are valid.
double read_f64(const Document& doc, const toml::node& node);
bool read_bool(const Document& doc, const toml::node& node);
std::string read_string(const Document& doc, const toml::node& node);
// An array whose entries are all strings.
std::vector<std::string> read_string_list(const Document& doc, const toml::node& node);
AnyValue read_any(const toml::node& node);

// Building blocks for checks the schemas make themselves (e.g. a string that
// must name one of a few choices).

// What a value is, as errors describe it: "integer `5`", "floating point
// `1.5`", "string \"abc\"", "boolean `true`", "map", "sequence", "datetime".
std::string describe(const toml::node& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string>& names);
// "invalid type: {describe(node)}, expected {expected}, for `{key path}`" at
// the node; the key path is that of the value being read by a TableReader or
// read_map, and the clause is left out at the root.
[[noreturn]] void fail_invalid_type(const Document& doc, const toml::node& node,
                                    std::string_view expected);
// "invalid value: {describe(node)}, expected {expected}, for `{key path}`" at
// the node.
[[noreturn]] void fail_invalid_value(const Document& doc, const toml::node& node,
                                     std::string_view expected);

// For the writers: a key as TOML writes it, bare when it is non-empty and only
// [A-Za-z0-9_-], else quoted like quote_string.
std::string quote_key(std::string_view key);
// A TOML basic string: `"` and `\` escaped, \b \t \n \f \r for those controls
// and \uXXXX for the other control characters. Invalid UTF-8 is replaced with
// U+FFFD, because TOML files must be valid UTF-8.
std::string quote_string(std::string_view s);

} // namespace ovrin::strict_toml
