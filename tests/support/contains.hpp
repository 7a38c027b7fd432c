#pragma once
// Whether a command's output holds a piece or a whole line, for expectations
// that do not pin the rest of it.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::testing {

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

} // namespace ovrin::testing
