/*
 * Turns operator settings into the models one run may use. A repository stanza with a model
 * settles everything at once; otherwise each setting is read from the shared model table, trimmed,
 * with a fallback for blank rungs and a blank start. The floor is left empty on both paths. The
 * plan model is resolved separately and loads the operator file itself.
 */
#include "workspace/ladder_settings.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace ovrin::workspace {

namespace {

const std::string& start_key(const Models& models, RunMode mode) {
  switch (mode) {
  case RunMode::prompt:
    return models.prompt;
  case RunMode::task:
    return models.task;
  case RunMode::triage:
    return models.triage;
  case RunMode::fix:
    return models.fix;
  case RunMode::incident:
    return models.incident;
  }
  // Reached only by a mode value outside the cases above.
  return models.prompt;
}

} // namespace

LadderConfig ladder_config_for_run(const Operator& config, std::string_view repo, RunMode mode) {
  LadderConfig ladder;
  if (const RepoSettings* stanza = config.stanza(repo)) {
    const std::string pinned(text::trim(stanza->model));
    if (!pinned.empty()) {
      ladder.rungs = {pinned};
      ladder.start = pinned;
      ladder.ceiling = pinned;
      ladder.patience = 2;
      return ladder;
    }
  }
  const Models& models = config.models;
  for (const auto& rung : models.ladder) {
    const std::string_view trimmed = text::trim(rung);
    // Blank rungs are dropped, so " a ", "" and "b" leave the two rungs "a" and "b".
    if (!trimmed.empty()) ladder.rungs.emplace_back(trimmed);
  }
  if (ladder.rungs.empty()) ladder.rungs = default_ladder();
  ladder.start = std::string(text::trim(start_key(models, mode)));
  if (ladder.start.empty()) ladder.start = std::string(text::trim(models.default_model));
  ladder.ceiling = std::string(text::trim(models.ceiling));
  // A patience of 0 becomes 1.
  ladder.patience = std::max<std::uint32_t>(models.patience, 1);
  return ladder;
}

std::string resolve_plan_model(const std::filesystem::path& home, std::string_view option) {
  const std::string_view chosen = text::trim(option);
  if (!chosen.empty()) return std::string(chosen);
  try {
    // A file that loads with a blank plan gives an empty string; the defaults step in only when
    // loading throws Error.
    return std::string(text::trim(load_operator(home).models.plan));
  } catch (const Error&) {
    return std::string(text::trim(default_operator().models.plan));
  }
}

} // namespace ovrin::workspace
