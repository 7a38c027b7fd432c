#pragma once
// The escapes that several of the formats ovrin writes share, for the
// writers of each to build on.

#include <string_view>

namespace ovrin::text {

// The two-character escape that C, JSON, TOML and YAML strings all give a
// double quote, a backslash, a line feed, a carriage return and a tab (`\"`,
// `\\`, `\n`, `\r`, `\t`); empty for any other character.
std::string_view short_escape(char32_t c);

// The entity XML and HTML both read as `&`, `<` or `>` itself (`&amp;`,
// `&lt;`, `&gt;`); empty for any other character.
std::string_view markup_entity(char c);

} // namespace ovrin::text
