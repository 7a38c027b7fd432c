/*
 * Checks how a run picks its model and moves to the next one when turns bring no progress.
 * ladder_for_run turns a config, an effort and a pin into a Ladder; current_model and
 * describe_ladder read it, while ladder_step updates it after a failing turn and answers the model
 * for the next one, or nullopt when the run should end. All state sits in the Ladder value, so
 * each case builds its own. Expected texts are compared whole, so their punctuation counts too.
 */
#include "run/ladder.hpp"

#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

// Changes four fields over the defaults, so the rungs stay haiku, sonnet, opus wherever this
// helper is used. An empty ceiling or floor sets no bound.
LadderConfig config_with(std::string start = "sonnet", std::string ceiling = "",
                         std::string floor = "", std::uint32_t patience = 2) {
  LadderConfig config = default_ladder_config();
  config.start = std::move(start);
  config.ceiling = std::move(ceiling);
  config.floor = std::move(floor);
  config.patience = patience;
  return config;
}

TEST(Ladder, Defaults) {
  const LadderConfig config = default_ladder_config();
  // The order carries meaning: a climb goes to the next element, and a rung is a zero-based index
  // into this list, so haiku is 0 and opus is 2.
  EXPECT_EQ(config.rungs, (std::vector<std::string>{"haiku", "sonnet", "opus"}));
  EXPECT_EQ(config.start, "sonnet");
  EXPECT_EQ(config.ceiling, "");
  EXPECT_EQ(config.floor, "");
  EXPECT_EQ(config.patience, 2u);
}

TEST(Ladder, StartRungAndDescription) {
  struct Case {
    LadderConfig config;
    std::string_view effort;
    std::string_view pinned;
    std::string_view model;
    std::string_view description;
  };
  // With start sonnet (rung 1), small gives haiku (0) and large gives opus (2), while medium,
  // unknown or empty effort keeps the start. Effort is matched after trimming and in either case.
  // With ceiling sonnet and floor opus, small goes from 1 to 0, the floor lifts it to 2 and the
  // ceiling brings it back to 1. A floor that matches no rung, such as Opus, changes nothing, and
  // a pin of blanks counts as no pin.
  const Case cases[] = {
      {config_with(), "small", "", "haiku",
       "model haiku (ladder haiku → sonnet → opus, patience 2)"},
      {config_with(), "medium", "", "sonnet",
       "model sonnet (ladder haiku → sonnet → opus, patience 2)"},
      {config_with(), "unknown", "", "sonnet",
       "model sonnet (ladder haiku → sonnet → opus, patience 2)"},
      {config_with(), "", "", "sonnet", "model sonnet (ladder haiku → sonnet → opus, patience 2)"},
      {config_with(), "large", "", "opus", "model opus (ladder haiku → sonnet → opus, patience 2)"},
      {config_with(), " LARGE ", "", "opus",
       "model opus (ladder haiku → sonnet → opus, patience 2)"},
      {config_with(), "\tSmall\n", "", "haiku",
       "model haiku (ladder haiku → sonnet → opus, patience 2)"},
      // The ceiling caps the start and the description.
      {config_with("sonnet", "sonnet"), "large", "", "sonnet",
       "model sonnet (ladder haiku → sonnet, patience 2)"},
      {config_with("sonnet", " haiku "), "medium", "", "haiku",
       "model haiku (ladder haiku, patience 2)"},
      // "large" on the top rung stays there.
      {config_with("opus"), "large", "", "opus",
       "model opus (ladder haiku → sonnet → opus, patience 2)"},
      // A start or a ceiling that names no rung means the last rung.
      {config_with("gpt"), "medium", "", "opus",
       "model opus (ladder haiku → sonnet → opus, patience 2)"},
      {config_with("sonnet", "gpt"), "large", "", "opus",
       "model opus (ladder haiku → sonnet → opus, patience 2)"},
      {config_with(" haiku "), "medium", "", "haiku",
       "model haiku (ladder haiku → sonnet → opus, patience 2)"},
      // Floors raise the start when they name a rung exactly.
      {config_with("sonnet", "", "opus"), "small", "", "opus",
       "model opus (ladder haiku → sonnet → opus, patience 2)"},
      {config_with("sonnet", "", "haiku"), "medium", "", "sonnet",
       "model sonnet (ladder haiku → sonnet → opus, patience 2)"},
      {config_with("sonnet", "", "Opus"), "small", "", "haiku",
       "model haiku (ladder haiku → sonnet → opus, patience 2)"},
      // The ceiling is applied after the floor.
      {config_with("sonnet", "sonnet", "opus"), "small", "", "sonnet",
       "model sonnet (ladder haiku → sonnet, patience 2)"},
      {config_with("sonnet", "", "", 5), "medium", "", "sonnet",
       "model sonnet (ladder haiku → sonnet → opus, patience 5)"},
      // A pin turns the ladder off.
      {config_with(), "large", "  fable ", "fable", "model fable (pinned — the ladder is off)"},
      {config_with(), "small", " \t", "haiku",
       "model haiku (ladder haiku → sonnet → opus, patience 2)"},
  };
  for (const auto& c : cases) {
    const Ladder ladder = ladder_for_run(c.config, c.effort, c.pinned);
    const std::string label = "start " + c.config.start + ", ceiling " + c.config.ceiling +
                              ", floor " + c.config.floor + ", effort " + std::string(c.effort);
    EXPECT_EQ(current_model(ladder), c.model) << label;
    EXPECT_EQ(describe_ladder(ladder), c.description) << label;
    // Effort, floor and ceiling may move the start, but that is not an escalation: a fresh ladder
    // has both counters at zero.
    EXPECT_EQ(ladder.unproductive, 0u);
    EXPECT_EQ(ladder.escalations, 0u);
  }
}

TEST(Ladder, WithoutRungsItStillNamesAModel) {
  LadderConfig config;
  config.patience = 1;
  // The ladder falls back to the single rung sonnet, so large has nothing above it to move to, and
  // with patience 1 the first unproductive turn already ends the run.
  Ladder ladder = ladder_for_run(config, "large", "");
  EXPECT_EQ(current_model(ladder), "sonnet");
  EXPECT_EQ(describe_ladder(ladder), "model sonnet (ladder sonnet, patience 1)");
  EXPECT_EQ(ladder_step(ladder, false), std::nullopt);
}

TEST(Ladder, CurrentModelClampsARungPastTheEnd) {
  Ladder ladder = ladder_for_run(default_ladder_config(), "medium", "");
  // The rung is set by hand past the last index, 2; current_model has to clamp it instead of
  // indexing with it.
  ladder.rung = 7;
  EXPECT_EQ(current_model(ladder), "opus");
}

// One step per character: 'p' a failing turn with progress, 'n' one without.
// The result lists each step's answer, "-" for none.
std::vector<std::string> steps(Ladder& ladder, std::string_view turns) {
  std::vector<std::string> models;
  // Stepping goes on after a nullopt, which lets a case check that a ladder that has run out keeps
  // answering none. The caller's ladder is changed, so its counters can be read afterwards.
  for (const char turn : turns)
    models.push_back(ladder_step(ladder, turn == 'p').value_or("-"));
  return models;
}

TEST(Ladder, StepsClimbAfterPatienceUnproductiveTurns) {
  struct Case {
    LadderConfig config;
    std::string_view effort;
    std::string_view pinned;
    std::string_view turns;
    std::vector<std::string> models;
    std::uint32_t escalations;
  };
  // With patience 2, the first n counts 1 and keeps the model; the second reaches 2, climbs and
  // sets the count back to 0. So nnnn from sonnet gives sonnet, opus, then opus again at count 1,
  // and none at count 2, with one escalation. Running out is not counted as an escalation.
  const Case cases[] = {
      // Two unproductive turns climb on the second.
      {config_with(), "medium", "", "nn", {"sonnet", "opus"}, 1},
      // Progress in between resets the count.
      {config_with(), "medium", "", "npnn", {"sonnet", "sonnet", "sonnet", "opus"}, 1},
      // At the ceiling the patience-th unproductive turn is the end.
      {config_with(), "medium", "", "nnnn", {"sonnet", "opus", "opus", "-"}, 1},
      {config_with("sonnet", "sonnet"), "large", "", "nn", {"sonnet", "-"}, 0},
      // Climbs never exceed the rungs between the start and the ceiling.
      {config_with(), "small", "", "nnnnnn", {"haiku", "sonnet", "sonnet", "opus", "opus", "-"}, 2},
      {config_with("haiku", "sonnet"),
       "medium",
       "",
       "nnnnnn",
       {"haiku", "sonnet", "sonnet", "-", "-", "-"},
       1},
      // A pinned run stops after `patience` unproductive turns.
      {config_with(), "small", "fable", "pnn", {"fable", "fable", "-"}, 0},
      {config_with("sonnet", "", "", 3), "medium", "fable", "nnn", {"fable", "fable", "-"}, 0},
      // Patience 0 acts as 1.
      {config_with("sonnet", "", "", 0), "small", "", "nnn", {"sonnet", "opus", "-"}, 2},
      {config_with("sonnet", "", "", 1),
       "small",
       "",
       "pnpn",
       {"haiku", "sonnet", "sonnet", "opus"},
       2},
  };
  for (const auto& c : cases) {
    Ladder ladder = ladder_for_run(c.config, c.effort, c.pinned);
    // The steps have to run before the next check, since they are what raises the escalation
    // count.
    EXPECT_EQ(steps(ladder, c.turns), c.models) << c.turns << " from " << c.effort;
    EXPECT_EQ(ladder.escalations, c.escalations) << c.turns;
  }
}

TEST(Ladder, OutOfRungsLeavesTheCountersAsTheyAre) {
  Ladder ladder = ladder_for_run(config_with("opus"), "medium", "");
  EXPECT_EQ(ladder_step(ladder, false), "opus");
  EXPECT_EQ(ladder_step(ladder, false), std::nullopt);
  // The count stays at the patience of 2 instead of going back to 0 as it does after a climb, and
  // the rung still points at opus.
  EXPECT_EQ(ladder.unproductive, 2u);
  EXPECT_EQ(ladder.rung, 2u);
}

TEST(Ladder, TurnLoopTexts) {
  EXPECT_EQ(out_of_rungs_message, "no progress, and the ladder is out of rungs — stopping rather "
                                  "than spending the iteration cap on a loop");
  EXPECT_EQ(escalating_message("haiku", "sonnet"), "no progress on haiku — escalating to sonnet");
  // The fragment brings its own leading comma and space, so it can be appended to a text.
  EXPECT_EQ(escalated_fragment(2), ", escalated 2×");
}

} // namespace
} // namespace ovrin::run
