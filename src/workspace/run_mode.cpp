/*
 * Maps mode words to `RunMode`, and each `RunMode` to the `RecordMode` whose name stands for it.
 */
#include "workspace/run_mode.hpp"

namespace ovrin::workspace {

std::optional<RunMode> parse_run_mode(std::string_view text) {
  if (text == "prompt") return RunMode::prompt;
  if (text == "task") return RunMode::task;
  // Which word was given is lost here: a "scout" run is recorded just as a "triage" one.
  if (text == "triage" || text == "scout") return RunMode::triage;
  if (text == "fix") return RunMode::fix;
  if (text == "incident") return RunMode::incident;
  return std::nullopt;
}

std::string_view run_mode_name(RunMode mode) {
  return name_of(record_mode_of(mode));
}

RecordMode record_mode_of(RunMode mode) {
  switch (mode) {
  case RunMode::prompt:
    return RecordMode::prompt;
  case RunMode::task:
    return RecordMode::task;
  case RunMode::triage:
    return RecordMode::triage;
  case RunMode::fix:
    return RecordMode::fix;
  case RunMode::incident:
    return RecordMode::incident;
  }
  // Reached only by a value without a case above, so a mode added to the enum but not here would
  // be recorded as a prompt run.
  return RecordMode::prompt;
}

} // namespace ovrin::workspace
