#include "tasks/diagram_text.hpp"

#include "base/escapes.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace ovrin::tasks {

namespace {

// Both renderers draw a control character as nothing, or as a box, and the
// terminal that prints the diagram would show it escaped: a space is what
// the title meant. Line feeds are the callers' to place.
std::string controls_as_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Decoded d = text::decode_at(text, pos);
    if (d.valid && d.code_point != U'\n' && text::is_control(d.code_point))
      out += ' ';
    else
      out.append(text.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

char label_char(char c) {
  switch (c) {
  case '\n':
  case '@':
  case '{':
  case '}':
    return ' ';
  case '"':
    return '\'';
  case '[':
    return '(';
  case ']':
    return ')';
  default:
    return c;
  }
}

void append_mermaid_char(std::string& out, char c) {
  if (const std::string_view entity = text::markup_entity(c); !entity.empty()) {
    out += entity;
    return;
  }
  switch (c) {
  case '#':
    // Mermaid reads `#35;` as its own spelling of an entity and turns it into
    // `&#35;` for the page; an `&` before it would show.
    out += "#35;";
    break;
  case '\\':
  case '_':
  case '*':
    out += '\\';
    out += c;
    break;
  default:
    out += c;
  }
}

} // namespace

std::string diagram_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : controls_as_spaces(text))
    out += label_char(c);
  return out;
}

std::string mermaid_label(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : diagram_label(text))
    append_mermaid_char(out, c);
  return out;
}

std::string mermaid_quoted_value(std::string_view text) {
  std::string out;
  for (const char c : mermaid_label(text)) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

std::string d2_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : controls_as_spaces(text)) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\n':
      out += "\\n";
      break;
    case '$':
      out += "\\$";
      break;
    default:
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string d2_title_block(std::string_view title, std::string_view what) {
  return fmt::format("title: {} {{\n  near: top-center\n  shape: text\n}}\n",
                     d2_escape(fmt::format("{} — {}", title, what)));
}

std::string indent_text(std::size_t level) {
  return std::string(2 * level, ' ');
}

} // namespace ovrin::tasks
