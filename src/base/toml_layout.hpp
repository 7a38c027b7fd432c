#pragma once
// Where each statement of a TOML text lies, in bytes. toml++ reads values but
// forgets the text around them, and every C++ TOML writer we know drops or
// moves comments; an editor that must keep every byte it was not asked to
// change works on the text instead, and needs to know which lines belong to
// which table and key. This scanner gives exactly that and nothing more.
//
// It follows the grammar only as far as locating statements needs (keys,
// strings, arrays, inline tables, comments) and expects a text that toml++
// has already accepted; on anything else it throws Error.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::toml_layout {

// Bytes [begin, end) of the text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

enum class StatementKind { table, array_table, key_value };

// One header or one key/value pair.
struct Statement {
  StatementKind kind = StatementKind::key_value;
  // The full dotted key, each part unquoted: a header's own key, or a pair's
  // key after the key of the header it stands under.
  std::vector<std::string> path;
  // For a pair, how many parts of `path` come from its header (0 at the top).
  std::size_t table_depth = 0;
  // From the start of the statement's first line (after a byte order mark)
  // to just past the line break ending its last line, or the end of the text:
  // a trailing comment, and the lines of a multi-line value, are inside.
  Span lines;
  // For a pair: the last part of its key as written, and its value as
  // written (quotes and brackets included).
  Span last_key;
  Span value;
};

// Every statement in text order.
std::vector<Statement> scan(std::string_view text);

// "\r\n" when the text's first line ends that way, else "\n".
std::string_view line_ending(std::string_view text);

} // namespace ovrin::toml_layout
