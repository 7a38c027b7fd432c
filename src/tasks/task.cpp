#include "tasks/task.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "workspace/vocabulary.hpp"

#include <fmt/format.h>

namespace ovrin::tasks {

namespace {

// Every run of white space becomes one space and the ends go. Bytes that are not
// valid UTF-8 are kept as they are: a title typed on a broken terminal should
// still file.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    if (d.valid && text::is_unicode_space(d.code_point)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

} // namespace

Task new_task(std::string_view id, std::string_view title, std::string_view body) {
  Task task;
  task.id = id;
  task.title = collapse_white_space(title);
  // A cut title says so: every list and diagram shows the title as stored,
  // and without the mark a cut one reads as if it were whole.
  if (text::char_count(task.title) > max_title_chars)
    task.title = std::string(text::cut_chars(task.title, max_title_chars)) + "…";
  task.body = trim_newlines(body);
  task.created = time::format_utc_seconds_z(time::now());
  task.updated = task.created;
  return task;
}

std::string_view trim_newlines(std::string_view s) {
  const auto first = s.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of('\n') - first + 1);
}

bool is_settled_status(TaskStatus status) {
  return status == TaskStatus::done || status == TaskStatus::wontfix;
}

bool is_claimable_status(TaskStatus status) {
  return status == TaskStatus::open || status == TaskStatus::doing;
}

bool is_loop_work(const Task& task) {
  if (!is_claimable_status(task.status)) return false;
  const std::string who = text::to_lower_ascii(text::trim(task.assignee));
  return who.empty() || who == "ovrin" || who == "skav";
}

std::optional<std::string> hold_note(std::string_view word, const Task& task) {
  const TaskStatus status = task.status;
  if (status == TaskStatus::blocked)
    return fmt::format("{} {} is blocked — needs a human", word, task.id);
  if (status == TaskStatus::paused)
    return fmt::format("{} {} is paused — needs a human answer", word, task.id);
  return std::nullopt;
}

} // namespace ovrin::tasks
