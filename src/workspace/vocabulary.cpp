#include "workspace/vocabulary.hpp"

#include "base/text.hpp"

namespace ovrin::workspace {

namespace {

// The value of `values` whose name is `word`.
template <class Enum, std::size_t N>
std::optional<Enum> parse_word(const std::array<Enum, N>& values, std::string_view word) {
  for (const Enum value : values)
    if (name_of(value) == word) return value;
  return std::nullopt;
}

template <class Enum, std::size_t N> std::string joined(const std::array<Enum, N>& values) {
  std::string out;
  for (const Enum value : values) {
    if (!out.empty()) out += ", ";
    out += name_of(value);
  }
  return out;
}

constexpr std::array<Verdict, 4> verdicts = {Verdict::none, Verdict::blocked, Verdict::wontfix,
                                             Verdict::needs};
constexpr std::array<RecordMode, 6> record_modes = {RecordMode::prompt,   RecordMode::task,
                                                    RecordMode::triage,   RecordMode::fix,
                                                    RecordMode::incident, RecordMode::plan};

} // namespace

// The name tables. No `default:`, so that a value added to a set without its
// word is a compiler warning here.

std::string_view name_of(TaskStatus status) {
  switch (status) {
  case TaskStatus::open:
    return "open";
  case TaskStatus::doing:
    return "doing";
  case TaskStatus::review:
    return "review";
  case TaskStatus::done:
    return "done";
  case TaskStatus::blocked:
    return "blocked";
  case TaskStatus::wontfix:
    return "wontfix";
  case TaskStatus::paused:
    return "paused";
  }
  return "";
}

std::string_view name_of(TaskKind kind) {
  switch (kind) {
  case TaskKind::bug:
    return "bug";
  case TaskKind::feature:
    return "feature";
  case TaskKind::chore:
    return "chore";
  case TaskKind::refactor:
    return "refactor";
  case TaskKind::docs:
    return "docs";
  case TaskKind::test:
    return "test";
  case TaskKind::incident:
    return "incident";
  }
  return "";
}

std::string_view name_of(TaskEffort effort) {
  switch (effort) {
  case TaskEffort::small:
    return "small";
  case TaskEffort::medium:
    return "medium";
  case TaskEffort::large:
    return "large";
  case TaskEffort::unknown:
    return "unknown";
  }
  return "";
}

std::string_view name_of(RunStatus status) {
  switch (status) {
  case RunStatus::running:
    return "running";
  case RunStatus::passed:
    return "passed";
  case RunStatus::exhausted:
    return "exhausted";
  case RunStatus::failed:
    return "failed";
  case RunStatus::cancelled:
    return "cancelled";
  case RunStatus::misconfigured:
    return "misconfigured";
  }
  return "";
}

std::string_view name_of(Verdict verdict) {
  switch (verdict) {
  case Verdict::blocked:
    return "blocked";
  case Verdict::wontfix:
    return "wontfix";
  case Verdict::needs:
    return "needs";
  case Verdict::none:
    return "";
  }
  return "";
}

std::string_view name_of(RecordMode mode) {
  switch (mode) {
  case RecordMode::prompt:
    return "prompt";
  case RecordMode::task:
    return "task";
  case RecordMode::triage:
    return "triage";
  case RecordMode::fix:
    return "fix";
  case RecordMode::incident:
    return "incident";
  case RecordMode::plan:
    return "plan";
  }
  return "";
}

std::optional<TaskStatus> parse_task_status(std::string_view word) {
  return parse_word(task_statuses, word);
}
std::optional<TaskKind> parse_task_kind(std::string_view word) {
  return parse_word(task_kinds, word);
}
std::optional<TaskEffort> parse_task_effort(std::string_view word) {
  return parse_word(task_efforts, word);
}
std::optional<RunStatus> parse_run_status(std::string_view word) {
  return parse_word(run_statuses, word);
}
std::optional<Verdict> parse_verdict(std::string_view word) {
  return parse_word(verdicts, word);
}
std::optional<RecordMode> parse_record_mode(std::string_view word) {
  return parse_word(record_modes, word);
}

std::string joined_task_statuses() {
  return joined(task_statuses);
}
std::string joined_task_kinds() {
  return joined(task_kinds);
}
std::string joined_task_efforts() {
  return joined(task_efforts);
}

bool is_task_status(std::string_view word) {
  return parse_task_status(word).has_value();
}
bool is_task_kind(std::string_view word) {
  return parse_task_kind(word).has_value();
}
bool is_task_effort(std::string_view word) {
  return parse_task_effort(word).has_value();
}

unsigned effort_rank(std::string_view effort) {
  const std::optional<TaskEffort> parsed = parse_task_effort(text::trim(effort));
  if (!parsed) return 3;
  switch (*parsed) {
  case TaskEffort::small:
    return 0;
  case TaskEffort::medium:
    return 1;
  case TaskEffort::large:
    return 2;
  case TaskEffort::unknown:
    return 3;
  }
  return 3;
}

} // namespace ovrin::workspace
