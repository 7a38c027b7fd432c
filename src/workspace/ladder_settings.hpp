#pragma once
// The model ladder settings of one run, from `[models]` and the repository's
// stanza, and the model of the attended `plan` session. Climbing the ladder
// during a run is the run engine's; this only fills the settings.

#include "workspace/operator_config.hpp"
#include "workspace/run_mode.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

struct LadderConfig {
  std::vector<std::string> rungs; // cheapest first; never empty when built here
  std::string start;              // may be empty when `[models].default` is blank
  std::string ceiling;            // empty: no ceiling
  std::string floor;              // the loop sets it from the task's last model
  std::uint32_t patience = 2;     // unproductive turns allowed on one rung, at least 1
  bool operator==(const LadderConfig&) const = default;
};

// A stanza `model` (trimmed, not blank) pins the ladder to that one model with
// patience 2; otherwise the rungs, start, ceiling and patience come from
// `[models]`.
LadderConfig ladder_config_for_run(const Operator& config, std::string_view repo, RunMode mode);

// The `plan` session's model: the option when not blank, else `[models].plan`
// from `operator.toml` (or from the defaults when it does not load), trimmed.
std::string resolve_plan_model(const std::filesystem::path& home, std::string_view option);

} // namespace ovrin::workspace
