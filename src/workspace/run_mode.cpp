#include "workspace/run_mode.hpp"

namespace ovrin::workspace {

std::optional<RunMode> parse_run_mode(std::string_view text) {
  if (text == "prompt") return RunMode::prompt;
  if (text == "task") return RunMode::task;
  if (text == "triage" || text == "scout") return RunMode::triage;
  if (text == "fix") return RunMode::fix;
  if (text == "incident") return RunMode::incident;
  return std::nullopt;
}

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
  case RunMode::prompt:
    return "prompt";
  case RunMode::task:
    return "task";
  case RunMode::triage:
    return "triage";
  case RunMode::fix:
    return "fix";
  case RunMode::incident:
    return "incident";
  }
  return "prompt";
}

} // namespace ovrin::workspace
