#include "workspace/vocabulary.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace ovrin::workspace {

namespace {
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}
} // namespace

bool is_task_status(std::string_view word) {
  return contains(task_statuses, word);
}
bool is_task_kind(std::string_view word) {
  return contains(task_kinds, word);
}
bool is_task_effort(std::string_view word) {
  return contains(task_efforts, word);
}

unsigned effort_rank(std::string_view effort) {
  const std::string_view word = text::trim(effort);
  if (word == "small") return 0;
  if (word == "medium") return 1;
  if (word == "large") return 2;
  return 3;
}

} // namespace ovrin::workspace
