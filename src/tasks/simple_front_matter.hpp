#pragma once
// The front matter in the form ovrin itself writes it, read in one pass
// without a general YAML parser. Loading a store reads thousands of such
// blocks, and the general parser spent most of the load building and
// scanning tokens for YAML features these blocks never use.

#include "tasks/front_matter.hpp"

#include <optional>
#include <string_view>

namespace ovrin::tasks {

// Reads `yaml` when it keeps to the simple form: every line '\n'-terminated,
// no '\r', each top-level line `key: value` or `key:` at column 0 with a
// lower-case key, no key of the 19 given twice, and each value one of
//  - a one-line plain scalar that cannot be taken for YAML syntax (no leading
//    indicator, no ": ", " #", tab, control character or edge white space),
//  - a one-line single-quoted scalar,
//  - `[]`, or nothing followed by `- item` lines at column 0 whose items are
//    such scalars,
//  - a literal block (`|-`, `|`, `|+`) indented by two spaces, without tabs,
//    trailing spaces or lines of white space,
// and each of the 19 fields gets a value of its type (an integer as plain
// decimal digits within range). Returns exactly what `read_general_front_matter`
// returns for the same text; nothing for any other text, which the general
// reader then reads and, where it is wrong, names the fault.
std::optional<FrontMatter> read_simple_front_matter(std::string_view yaml);

} // namespace ovrin::tasks
