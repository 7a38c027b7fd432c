#pragma once
// Making task texts safe inside diagram sources. Both renderers the diagrams
// are written for read their own syntax out of a label: Mermaid takes
// brackets, braces and `@` as node syntax, reads labels as Markdown and
// sanitises them as HTML; d2 reads `${…}` inside a string as a variable. A
// title must come out whole, so every text taken from a task or the
// configuration passes through one of these before it is written.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::tasks {

// The text made safe for Mermaid's node syntax: a newline, any other
// control character but tab, `@`, `{` and `}` become a space, `"` becomes
// `'`, `[` and `]` become `(` and `)`. Every other character is kept.
std::string diagram_label(std::string_view text);

// `diagram_label`, then, in one pass over its result, the characters Mermaid
// would read as Markdown or HTML written so they show as themselves: `&` as
// `&amp;`, `<` and `>` as `&lt;` and `&gt;`, `\` as `\\`, `_` and `*` as
// `\_` and `\*`, and `#` as `#35;`, Mermaid's own spelling of an entity
// (it decodes `#name;` and `#123;` itself when it renders, before the page
// decodes HTML's: `&#35;` would show as `&#`).
std::string mermaid_label(std::string_view text);

// `mermaid_label` for a value inside single quotes (a kanban card's
// metadata): a `'` is doubled.
std::string mermaid_quoted_value(std::string_view text);

// The text as a double-quoted d2 string: backslash as `\\`, `"` as `\"`, a
// newline as `\n`, `$` as `\$` (so `${HOME}` is not read as a variable) and
// any other control character but tab as a space; nothing else changes.
std::string d2_escape(std::string_view text);

// The d2 title block both diagrams open with: `title: "{title} — {what}"`,
// placed at the top centre as plain text.
std::string d2_title_block(std::string_view title, std::string_view what);

// Two spaces per level.
std::string indent_text(std::size_t level);

} // namespace ovrin::tasks
