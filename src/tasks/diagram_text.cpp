#include "tasks/diagram_text.hpp"

#include "base/escapes.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace ovrin::tasks {

namespace {

// Both renderers draw a control character as nothing, or as a box, and the
// terminal that prints the diagram would show it escaped: a space is what
// the title meant. A format character draws nothing but can turn the text
// around it (a right-to-left override reverses the rest of the line), so it
// is left out. Line feeds are kept when `keep_line_feeds` says the caller
// places them.
std::string plain_characters(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Decoded d = text::decode_at(text, pos);
    if (d.valid && text::is_format(d.code_point)) {
      // left out
    } else if (d.valid && text::is_control(d.code_point) &&
               !(keep_line_feeds && d.code_point == U'\n')) {
      out += ' ';
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

void append_mermaid_char(std::string& out, char c) {
  if (const std::string_view entity = text::markup_entity(c); !entity.empty()) {
    out += entity;
    return;
  }
  switch (c) {
  // Mermaid reads `#name;` and `#123;` as its own spelling of an entity and
  // turns it into `&#123;` for the page: the way to show a character its
  // node syntax would take (quotes end the label, brackets and braces open
  // shapes, `@{` opens a kanban card's metadata) as itself.
  case '#':
    out += "#35;";
    break;
  case '"':
    out += "#34;";
    break;
  case '[':
    out += "#91;";
    break;
  case ']':
    out += "#93;";
    break;
  case '{':
    out += "#123;";
    break;
  case '}':
    out += "#125;";
    break;
  case '@':
    out += "#64;";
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

std::string mermaid_label(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : plain_characters(text, false))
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
  for (const char c : plain_characters(text, true)) {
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
