#include "base/escapes.hpp"

#include <cstddef>

namespace ovrin::text {

namespace {

// A character and the text that stands for it.
struct Replacement {
  char32_t from;
  std::string_view to;
};

constexpr Replacement short_escapes[] = {
    {U'"', "\\\""}, {U'\\', "\\\\"}, {U'\n', "\\n"}, {U'\r', "\\r"}, {U'\t', "\\t"}};
constexpr Replacement markup_entities[] = {{U'&', "&amp;"}, {U'<', "&lt;"}, {U'>', "&gt;"}};

// What `table` puts for `c`; empty when it names no such character.
template <std::size_t N> std::string_view replacement(const Replacement (&table)[N], char32_t c) {
  for (const Replacement& entry : table)
    if (entry.from == c) return entry.to;
  return {};
}

} // namespace

std::string_view short_escape(char32_t c) {
  return replacement(short_escapes, c);
}

std::string_view markup_entity(char c) {
  return replacement(markup_entities, static_cast<unsigned char>(c));
}

} // namespace ovrin::text
