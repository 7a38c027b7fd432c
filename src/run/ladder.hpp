#pragma once
// The model ladder of one run: a short list of models, cheapest first, that a
// run climbs only when its turns stop making progress. Built once when the run
// starts (from the settings, the task's effort and an optional pinned model),
// stepped by the turn loop after every failing turn, read at the end for the
// record. Nothing here fails or touches a file.

#include "workspace/ladder_settings.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::run {

using workspace::LadderConfig;

// The state of one run's ladder.
struct Ladder {
  LadderConfig config;
  std::string pinned;             // a pinned model turns climbing off; "" = not pinned
  std::size_t rung = 0;           // the current rung among `config.rungs`
  std::uint32_t unproductive = 0; // failing turns in a row on this rung without progress
  std::uint32_t escalations = 0;  // climbs made so far

  bool operator==(const Ladder&) const = default;
};

// Rungs haiku, sonnet, opus; start sonnet; no ceiling, no floor; patience 2.
LadderConfig default_ladder_config();

// The index of the first rung equal to the trimmed `name`; the last rung's
// when none is (0 without rungs).
std::size_t rung_index(const LadderConfig& config, std::string_view name);
// The rung of the trimmed `ceiling`, or the last rung when it is empty.
std::size_t ceiling_rung(const LadderConfig& config);

// A trimmed, non-empty `pinned` pins the run to that model. Otherwise the run
// starts on the `start` rung; effort "small" (trimmed, ASCII case ignored)
// starts on the bottom rung and "large" one above `start`; a `floor` that
// names a rung raises the start to it; the ceiling, applied last, lowers it.
Ladder ladder_for_run(const LadderConfig& config, std::string_view effort, std::string_view pinned);

// The pinned model; else the current rung (the last when it points past the
// end); "sonnet" when there are no rungs.
std::string current_model(const Ladder& ladder);

// One failing turn, with or without progress: the model for the next turn, or
// nothing when the ladder is out of rungs (pinned, or at the ceiling, after
// `patience` unproductive turns; a patience of 0 acts as 1).
std::optional<std::string> ladder_step(Ladder& ladder, bool progress);

// The run log's line about the ladder: "model {} (pinned — the ladder is
// off)", or "model {} (ladder {}, patience {})" with the rungs up to the
// ceiling joined by " → ".
std::string describe_ladder(const Ladder& ladder);

// What the turn loop says about the ladder.
inline constexpr std::string_view out_of_rungs_message =
    "no progress, and the ladder is out of rungs — stopping rather than spending the iteration "
    "cap on a loop";
std::string escalating_message(std::string_view from, std::string_view to);
// The run summary's fragment for a run that climbed: ", escalated {}×".
std::string escalated_fragment(std::uint32_t escalations);

} // namespace ovrin::run
