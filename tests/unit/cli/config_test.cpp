// The edit a `config` command line asks for, from the words typed to the patch.

#include "cli/config.hpp"
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

namespace ovrin::cli {
namespace {

workspace::StanzaPatch patch_of(std::vector<std::string> args) {
  args.insert(args.begin(), {"ovrin", "config", "r"});
  const ParseOutcome parsed = parse_cli(args);
  EXPECT_TRUE(parsed.cli) << parsed.err;
  return stanza_patch_from_args(std::get<command::Config>(parsed.cli->command).args);
}

TEST(ConfigPatch, FromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    workspace::StanzaPatch patch;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--loop", "--no-loop", "--triage", "--no-pr", "--pr"},
       {.loop = false, .triage = true, .pr = true}},
      {{"--gate", "", "--merge", "auto", "--model", "m", "--remote", "u", "--host", "github"},
       {.merge = "auto", .gate = "", .model = "m", .remote = "u", .host = "github"}},
      {{"--sibling", "b", "--unset", "gate", "--sibling", "a", "--unset", "loop"},
       {.siblings = std::vector<std::string>{"b", "a"}, .unset = {"gate", "loop"}}},
  };
  for (const Case& c : cases) {
    const workspace::StanzaPatch patch = patch_of(c.args);
    EXPECT_EQ(patch, c.patch) << ::testing::PrintToString(c.args);
    EXPECT_EQ(workspace::config_flags_empty(patch), c.args.empty());
  }
}

} // namespace
} // namespace ovrin::cli
