#include "tasks/diagram_text.hpp"

#include <fmt/format.h>

namespace ovrin::tasks {

namespace {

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
  switch (c) {
  case '&':
    out += "&amp;";
    break;
  case '<':
    out += "&lt;";
    break;
  case '>':
    out += "&gt;";
    break;
  case '#':
    out += "&#35;";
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
  for (const char c : text)
    out += label_char(c);
  return out;
}

std::string mermaid_label(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text)
    append_mermaid_char(out, label_char(c));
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
  for (const char c : text) {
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
