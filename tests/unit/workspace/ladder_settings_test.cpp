/*
 * Checks how the models for a run are settled from operator TOML and the defaults behind it. The
 * ladder cases parse literals and compare the whole LadderConfig at once, while the plan model is
 * resolved against a file that the test rewrites step by step. Blank values matter throughout:
 * they mostly count as unset, but not for every key.
 */
#include "support/temp_dir.hpp"
#include "workspace/ladder_settings.hpp"
#include "workspace/vocabulary.hpp"
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>

namespace ovrin::workspace {
namespace {

TEST(LadderSettings, FromModelsAndStanza) {
  struct Case {
    const char* label;
    const char* config;
    RunMode mode;
    LadderConfig expected;
  };
  // Expected values go by position: ladder, starting model, ceiling, a string that is empty in all
  // these cases, and patience. A stanza model fills the first three and sets patience back to 2
  // even where `[models]` says 5. Ladder duplicates are kept, and the start need not be on the
  // ladder.
  const std::vector<std::string> standard = {"haiku", "sonnet", "opus"};
  const Case cases[] = {
      {"defaults, prompt", "", RunMode::prompt, {standard, "sonnet", "", "", 2}},
      {"defaults, triage", "", RunMode::triage, {standard, "haiku", "", "", 2}},
      {"pinned by the stanza",
       "[models]\npatience = 5\n[repos.web]\nmodel = \"  opus \"\n",
       RunMode::task,
       {{"opus"}, "opus", "opus", "", 2}},
      {"blank stanza model is no pin",
       "[repos.web]\nmodel = \"   \"\n",
       RunMode::task,
       {standard, "sonnet", "", "", 2}},
      {"ladder entries trimmed, blanks dropped",
       "[models]\nladder = [\" haiku \", \"\", \"opus\", \"opus\"]\n",
       RunMode::task,
       {{"haiku", "opus", "opus"}, "sonnet", "", "", 2}},
      {"empty ladder", "[models]\nladder = []\n", RunMode::task, {standard, "sonnet", "", "", 2}},
      {"blank ladder",
       "[models]\nladder = [\" \", \"\"]\n",
       RunMode::task,
       {standard, "sonnet", "", "", 2}},
      {"mode key wins",
       "[models]\nincident = \"opus\"\n",
       RunMode::incident,
       {standard, "opus", "", "", 2}},
      {"blank mode key falls back",
       "[models]\nfix = \"  \"\n",
       RunMode::fix,
       {standard, "sonnet", "", "", 2}},
      {"no start at all", "[models]\ndefault = \" \"\n", RunMode::task, {standard, "", "", "", 2}},
      {"ceiling trimmed, patience at least 1",
       "[models]\nceiling = \" opus \"\npatience = 0\n",
       RunMode::task,
       {standard, "sonnet", "opus", "", 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ladder_config_for_run(parse_operator(c.config), "web", c.mode), c.expected)
        << c.label;
}

TEST(LadderSettings, EffortRank) {
  // Surrounding blanks are trimmed but case counts: " large " ranks 2, while "Large" falls to 3
  // with the empty and unknown words.
  const std::pair<const char*, unsigned> cases[] = {{"small", 0},  {" large ", 2}, {"Large", 3},
                                                    {"medium", 1}, {"", 3},        {"unknown", 3}};
  for (const auto& [effort, rank] : cases)
    EXPECT_EQ(workspace::effort_rank(effort), rank) << effort;
}

TEST(LadderSettings, PlanModel) {
  testing::TempDir dir;
  EXPECT_EQ(resolve_plan_model(dir.path(), "  opus "), "opus");
  EXPECT_EQ(resolve_plan_model(dir.path(), ""), "fable");
  testing::write_text(operator_toml_path(dir.path()), "[models]\nplan = \"\"\n");
  // A blank `plan` in the file is taken at its word and gives no model; `fable` stands in only
  // when the file is absent or does not parse.
  EXPECT_EQ(resolve_plan_model(dir.path(), ""), "");
  testing::write_text(operator_toml_path(dir.path()), "[models]\nplan = \" haiku \"\n");
  EXPECT_EQ(resolve_plan_model(dir.path(), " "), "haiku");
  testing::write_text(operator_toml_path(dir.path()), "not toml");
  EXPECT_EQ(resolve_plan_model(dir.path(), ""), "fable");
}

} // namespace
} // namespace ovrin::workspace
