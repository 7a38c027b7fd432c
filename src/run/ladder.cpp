/*
 * Decides which model each turn of a run uses. ladder_for_run turns the settings, effort and pin
 * into a Ladder that carries its own copy of the config; ladder_step then changes that value,
 * counting unproductive turns and climbing one rung at a time. The rung is an index into
 * config.rungs, held down by ceiling_rung, and current_model turns it back into a name. A start or
 * ceiling that matches no rung resolves to the last one, while such a floor is ignored.
 */
#include "run/ladder.hpp"

#include "base/text.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/vocabulary.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace ovrin::run {

namespace {

// Without any rung there is still a model to name.
constexpr std::string_view fallback_model = "sonnet";

// An empty list gives 0, since size() - 1 would wrap to the largest size_t. That 0 is no valid
// index, so current_model checks for an empty list itself.
std::size_t last_rung(const LadderConfig& config) {
  return config.rungs.empty() ? 0 : config.rungs.size() - 1;
}

std::optional<std::size_t> find_rung(const LadderConfig& config, std::string_view name) {
  const auto found = std::find(config.rungs.begin(), config.rungs.end(), name);
  if (found == config.rungs.end()) return std::nullopt;
  return static_cast<std::size_t>(found - config.rungs.begin());
}

} // namespace

LadderConfig default_ladder_config() {
  LadderConfig config;
  config.rungs = workspace::default_ladder();
  config.start = "sonnet";
  config.ceiling = "";
  config.floor = "";
  config.patience = 2;
  return config;
}

std::size_t rung_index(const LadderConfig& config, std::string_view name) {
  return find_rung(config, text::trim(name)).value_or(last_rung(config));
}

std::size_t ceiling_rung(const LadderConfig& config) {
  const std::string_view ceiling = text::trim(config.ceiling);
  // A ceiling that names no rung resolves to the last rung, so it limits nothing.
  return ceiling.empty() ? last_rung(config) : rung_index(config, ceiling);
}

Ladder ladder_for_run(const LadderConfig& config, std::string_view effort,
                      std::string_view pinned) {
  Ladder ladder;
  ladder.config = config;
  ladder.pinned = text::trim(pinned);
  if (!ladder.pinned.empty()) return ladder;

  const std::size_t start = rung_index(config, config.start);
  // The effort is read ignoring ASCII case here: a hand-edited `Large` still
  // means a large task to the ladder.
  const std::optional<workspace::TaskEffort> size =
      workspace::parse_task_effort(text::to_lower_ascii(text::trim(effort)));
  std::size_t rung = start;
  if (size == workspace::TaskEffort::small) rung = 0;
  // With three rungs, no ceiling and start at 1, small gives 0 and large gives 2; with start at 2,
  // large gives 3 and the final min brings it back to 2.
  if (size == workspace::TaskEffort::large) rung = start + 1;
  // Applied after the effort, so that a small task does not start below the floor.
  const std::string_view floor = text::trim(config.floor);
  if (!floor.empty())
    if (const auto floor_rung = find_rung(config, floor)) rung = std::max(rung, *floor_rung);
  // Last, so that "large" on the top rung cannot point past it either.
  ladder.rung = std::min(rung, ceiling_rung(config));
  return ladder;
}

std::string current_model(const Ladder& ladder) {
  if (!ladder.pinned.empty()) return ladder.pinned;
  const auto& rungs = ladder.config.rungs;
  if (rungs.empty()) return std::string(fallback_model);
  return rungs[std::min(ladder.rung, rungs.size() - 1)];
}

std::optional<std::string> ladder_step(Ladder& ladder, bool progress) {
  if (progress) {
    ladder.unproductive = 0;
    return current_model(ladder);
  }
  ++ladder.unproductive;
  // With patience 2 the first unproductive turn keeps the model and the second climbs. At the
  // ceiling the count is not reset, so a further unproductive turn returns nothing again.
  if (ladder.unproductive < std::max<std::uint32_t>(ladder.config.patience, 1))
    return current_model(ladder);
  if (!ladder.pinned.empty() || ladder.rung >= ceiling_rung(ladder.config)) return std::nullopt;
  ++ladder.rung;
  ++ladder.escalations;
  ladder.unproductive = 0;
  return current_model(ladder);
}

std::string describe_ladder(const Ladder& ladder) {
  const std::string model = current_model(ladder);
  if (!ladder.pinned.empty()) return fmt::format("model {} (pinned — the ladder is off)", model);
  const auto& rungs = ladder.config.rungs;
  // A ladder without rungs runs on the fallback model; that is what it shows.
  std::vector<std::string> shown{model};
  if (!rungs.empty())
    shown.assign(rungs.begin(),
                 rungs.begin() + static_cast<std::ptrdiff_t>(ceiling_rung(ladder.config)) + 1);
  return fmt::format("model {} (ladder {}, patience {})", model, text::join(shown, " → "),
                     ladder.config.patience);
}

std::string escalating_message(std::string_view from, std::string_view to) {
  return fmt::format("no progress on {} — escalating to {}", from, to);
}

std::string escalated_fragment(std::uint32_t escalations) {
  return fmt::format(", escalated {}×", escalations);
}

} // namespace ovrin::run
