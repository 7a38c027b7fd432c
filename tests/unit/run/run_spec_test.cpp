/*
 * Pins the values a run starts from and how outside text becomes settings: a variable gives the
 * assistant's program, a word gives the run mode. An unusable program value falls back to a
 * default, while an unknown mode word yields no mode at all.
 */
#include "run/run_spec.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

using testing::ScopedEnv;

TEST(RunSpec, DefaultsAreThoseEveryBuilderStartsFrom) {
  ScopedEnv env;
  // A value left in the caller's environment would otherwise replace the default expected below.
  env.unset("OVRIN_CLAUDE_BIN");
  const RunSpec spec = default_run_spec();
  EXPECT_EQ(spec.prompt, "");
  EXPECT_EQ(spec.gate, "");
  EXPECT_EQ(spec.model, "");
  EXPECT_EQ(spec.ladder, default_ladder_config());
  EXPECT_EQ(spec.claude_bin, "claude");
  EXPECT_TRUE(spec.siblings.empty());
  EXPECT_FALSE(spec.task || spec.push_remote || spec.sync_remote || spec.run_id);
  EXPECT_EQ(spec.budget_usd, 5.0);
  EXPECT_EQ(spec.turn_timeout_secs, 3600u);
  EXPECT_EQ(spec.gate_timeout_secs, 1800u);
  EXPECT_EQ(spec.gate_slots, nullptr);
  EXPECT_EQ(spec.max_iterations, 12u);
  EXPECT_FALSE(spec.sandbox || spec.pr || spec.auto_merge);
  EXPECT_EQ(spec.forge, Forge::unset);
  EXPECT_EQ(spec.mode, RunMode::prompt);

  // The second call must see the new value, so the variable cannot be read once and remembered.
  // The space inside the path stays.
  env.set("OVRIN_CLAUDE_BIN", "/opt/fake claude");
  EXPECT_EQ(default_run_spec().claude_bin, "/opt/fake claude");
}

TEST(RunSpec, TheAssistantIsClaudeUnlessTheVariableNamesAnother) {
  const struct {
    // A pointer, so that nullptr can stand for an unset variable beside the empty string.
    const char* value;
    std::string bin;
  } cases[] = {
      {nullptr, "claude"},
      {"", "claude"},
      {" \t\n", "claude"},
      {"\xe3\x80\x80", "claude"}, // ideographic space only
      {"/opt/c\xff", "claude"},   // not UTF-8
      {"/usr/local/bin/claude", "/usr/local/bin/claude"},
      {"  fake-claude \n", "  fake-claude \n"}, // used as written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_bin_from(c.value), c.bin) << (c.value ? c.value : "(unset)");
  }
}

// Matching minds case and blanks: "Task" and " fix" give nullopt. "scout" is a second word for
// triage.
TEST(RunMode, ParsesTheModeWordsExactly) {
  const struct {
    const char* word;
    std::optional<RunMode> mode;
  } cases[] = {
      {"prompt", RunMode::prompt}, {"task", RunMode::task}, {"triage", RunMode::triage},
      {"scout", RunMode::triage},  {"fix", RunMode::fix},   {"incident", RunMode::incident},
      {"Task", std::nullopt},      {" fix", std::nullopt},  {"", std::nullopt},
      {"plan", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_run_mode(c.word), c.mode) << c.word;
  }
}

} // namespace
} // namespace ovrin::run
