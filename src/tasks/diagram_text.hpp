#pragma once
// Making task texts safe inside diagram sources. Both renderers the diagrams
// are written for read their own syntax out of a label: Mermaid takes
// brackets, braces, quotes and `@` as node syntax, reads labels as Markdown
// and sanitises them as HTML; d2 reads `${…}` inside a string as a variable.
// A title must come out whole and as written, so every text taken from a
// task or the configuration passes through one of these before it is
// written. Control characters show as a space; format characters (bidi
// overrides, zero-width characters) are left out, so a title cannot turn
// the text around it.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::tasks {

// The text made safe for a Mermaid label, in one pass: a control character
// but tab becomes a space, a format character is left out, and each
// character Mermaid would read as its syntax, Markdown or HTML is written so
// it shows as itself: `&`, `<` and `>` as `&amp;`, `&lt;` and `&gt;`; `\`,
// `_` and `*` as `\\`, `\_` and `\*`; and `#`, `"`, `[`, `]`, `{`, `}` and
// `@` as Mermaid's own entity codes (`#35;`, `#34;`, `#91;`, `#93;`, `#123;`,
// `#125;`, `#64;`), which it decodes itself when it renders, before the page
// decodes HTML's: `&#35;` would show as `&#`.
std::string mermaid_label(std::string_view text);

// `mermaid_label` for a value inside single quotes (a kanban card's
// metadata): a `'` is doubled.
std::string mermaid_quoted_value(std::string_view text);

// The text as a double-quoted d2 string: backslash as `\\`, `"` as `\"`, a
// newline as `\n`, `$` as `\$` (so `${HOME}` is not read as a variable), any
// other control character but tab as a space and a format character left
// out; nothing else changes.
std::string d2_escape(std::string_view text);

// The d2 title block both diagrams open with: `title: "{title} — {what}"`,
// placed at the top centre as plain text.
std::string d2_title_block(std::string_view title, std::string_view what);

// Two spaces per level.
std::string indent_text(std::size_t level);

} // namespace ovrin::tasks
