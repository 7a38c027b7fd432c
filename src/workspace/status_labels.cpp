/*
 * Turns stored run data into short display strings without keeping any state; run_state_label
 * takes its age from format_age.
 */
#include "workspace/status_labels.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "workspace/stale_runs.hpp"

#include <chrono>
#include <fmt/format.h>

namespace ovrin::workspace {

std::string format_age(std::string_view at) {
  const std::optional<time::TimePoint> then = time::parse_rfc3339(at);
  if (!then) return "?";
  // The cast drops fractions toward zero, so a time half a second ahead counts as 0 and prints
  // "0s".
  const long long age =
      std::chrono::duration_cast<std::chrono::seconds>(time::now() - *then).count();
  if (age < 0) return "now";
  if (age < 60) return fmt::format("{}s", age);
  // Each test relies on the ones above it: 3599 seconds gives "59m", 7200 gives "2h".
  if (age < 3600) return fmt::format("{}m", age / 60);
  if (age < 86400) return fmt::format("{}h", age / 3600);
  return fmt::format("{}d", age / 86400);
}

std::string held_note(std::string_view first, std::size_t held) {
  std::string_view subject, reason = first;
  // Only the first separator splits, so "web: gate: red" gives the subject "web" and the reason
  // "gate: red".
  if (const std::size_t colon = first.find(": "); colon != std::string_view::npos) {
    subject = first.substr(0, colon);
    reason = first.substr(colon + 2);
  }
  // The count includes the first item, so 3 gives "(+2 more held)"; the test also keeps 0 from
  // wrapping around.
  const std::string tail = held >= 2 ? fmt::format(" (+{} more held)", held - 1) : "";
  return fmt::format("{} held — {}{}", text::printable(subject), text::printable(reason), tail);
}

std::string run_label(const RunRecord& record) {
  if (record.task.empty()) return text::printable(text::truncate_one_line(record.prompt, 32));
  return text::printable(
      fmt::format("#{} {}", record.task, text::truncate_one_line(record.prompt, 26)));
}

std::string run_state_label(const RunRecord& record) {
  const std::string_view state = record.status == RunStatus::running && !is_live_run(record)
                                     ? std::string_view("stale")
                                     : record.status.word();
  return fmt::format("{} {}", text::printable(state), format_age(record.created_at));
}

} // namespace ovrin::workspace
