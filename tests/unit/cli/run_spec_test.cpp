// The spec a `run` command line asks for: what comes from the options, what
// from `operator.toml`, and the limits it is held to.

#include "cli/run.hpp"
#include "support/scoped_env.hpp"
#include "workspace/operator_config.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::cli {
namespace {

using run::RunMode;
using run::RunSpec;

// Checks how run_spec_for combines the command line, the operator config and the checkout's
// remotes into one RunSpec. The tests start from the options built here and change only what they
// are about. In the table a row pairs such a change with a check of the resulting spec, and its
// single remote serves for both fetch and push. The last test gives two different URLs to show
// which fields follow which.
command::Run command_line() {
  return command::Run{.repo = "tool",
                      .prompt = "  do it  ",
                      .mode = "prompt",
                      .max_iterations = 12,
                      .budget = 5,
                      .claude_bin = "claude",
                      .turn_timeout_secs = 3600};
}

const std::string kRemote = "git@github.com:acme/tool.git";
// On another host than kRemote, so a forge read from the wrong URL shows in the result.
const std::string kPushUrl = "https://gitlab.com/acme/tool.git";

TEST(RunSpecFor, TakesTheOptionsTheStanzaAndTheLimits) {
  // Whatever the environment names, the command line decides.
  testing::ScopedEnv env;
  env.set("OVRIN_CLAUDE_BIN", "/elsewhere/claude");
  const workspace::Operator stanza_config = workspace::parse_operator(
      "[remote]\nsync = false\n[repos.tool]\npr = true\nsiblings = [\"~/src/lib\"]\n");
  const workspace::Operator plain_config = workspace::parse_operator("");
  const workspace::Operator* none = &workspace::default_operator();
  struct Case {
    std::string name;
    std::function<void(command::Run&)> options;
    // Not owned: the configs above have to outlive the table.
    const workspace::Operator* config;
    // Empty stands for a checkout without a remote.
    std::optional<std::string> remote;
    std::function<void(const RunSpec&)> check;
  };
  const Case cases[] = {
      {"defaults", [](command::Run&) {}, none, kRemote,
       [](const RunSpec& s) {
         // The prompt keeps its outer blanks.
         EXPECT_EQ(s.prompt, "  do it  ");
         EXPECT_EQ(s.claude_bin, "claude");
         EXPECT_EQ(s.budget_usd, 5.0);
         EXPECT_EQ(s.max_iterations, 12u);
         EXPECT_FALSE(s.push_remote);
         // Without operator.toml a run still brings its checkout up to date.
         EXPECT_EQ(s.sync_remote, kRemote);
         EXPECT_FALSE(s.pr);
         EXPECT_FALSE(s.auto_merge);
         EXPECT_EQ(s.forge, run::Forge::github);
         EXPECT_EQ(s.ladder, run::default_ladder_config());
       }},
      {"limits from below",
       [](command::Run& c) {
         c.budget = 0;
         c.max_iterations = 0;
       },
       none, std::nullopt,
       [](const RunSpec& s) {
         // The budget is held between 0.01 and 100 and the iterations between 1 and 100, so a zero
         // becomes the smallest value instead of meaning no limit.
         EXPECT_EQ(s.budget_usd, 0.01);
         EXPECT_EQ(s.max_iterations, 1u);
         // The forge is read from the remote's URL, so without a remote it stays unset.
         EXPECT_EQ(s.forge, run::Forge::unset);
       }},
      {"limits from above",
       [](command::Run& c) {
         c.budget = 500;
         c.max_iterations = 1000;
         c.turn_timeout_secs = UINT64_MAX;
       },
       none, std::nullopt,
       [](const RunSpec& s) {
         EXPECT_EQ(s.budget_usd, 100.0);
         EXPECT_EQ(s.max_iterations, 100u);
         // Unlike the budget and the iterations, the turn timeout is not capped: even the largest
         // value comes through unchanged.
         EXPECT_EQ(s.turn_timeout_secs, UINT64_MAX);
       }},
      {"--pr pushes to the remote", [](command::Run& c) { c.pr = true; }, none, kRemote,
       [](const RunSpec& s) {
         EXPECT_TRUE(s.pr);
         // The push_remote option was not given: asking for a pull request is enough to set the
         // push target.
         EXPECT_EQ(s.push_remote, kRemote);
       }},
      {"--push-remote without a remote pushes nowhere",
       [](command::Run& c) { c.push_remote = true; }, none, std::nullopt,
       [](const RunSpec& s) { EXPECT_FALSE(s.push_remote); }},
      {"the stanza's pr and siblings, no sync", [](command::Run&) {}, &stanza_config, kRemote,
       [](const RunSpec& s) {
         EXPECT_TRUE(s.pr);
         EXPECT_EQ(s.push_remote, kRemote);
         // The tilde is still unexpanded in the spec.
         EXPECT_EQ(s.siblings, (std::vector<std::string>{"~/src/lib"}));
         // Turning sync off empties this field alone; the same remote is still pushed to.
         EXPECT_FALSE(s.sync_remote);
       }},
      {"--sibling replaces the stanza's", [](command::Run& c) { c.siblings = {"../other"}; },
       &stanza_config, kRemote,
       [](const RunSpec& s) { EXPECT_EQ(s.siblings, (std::vector<std::string>{"../other"})); }},
      {"[remote] sync by default once operator.toml loads", [](command::Run&) {}, &plain_config,
       kRemote, [](const RunSpec& s) { EXPECT_EQ(s.sync_remote, kRemote); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's changes do not reach the next.
    command::Run options = command_line();
    c.options(options);
    c.check(run_spec_for(options, RunMode::prompt, std::nullopt, "make test", *c.config,
                         RunRemotes{c.remote, c.remote}));
  }
}

// A person who set `remote.origin.pushurl` pushes there and fetches from the
// other: the run does the same, and asks the push URL's forge for review.
TEST(RunSpecFor, PushesWhereGitWouldPushAndSyncsFromTheFetchUrl) {
  command::Run options = command_line();
  options.pr = true;
  // RunRemotes takes the fetch URL first and the push URL second. Swapping them would turn all
  // three results below around.
  const RunSpec spec = run_spec_for(options, RunMode::prompt, std::nullopt, "make test",
                                    workspace::default_operator(), RunRemotes{kRemote, kPushUrl});
  EXPECT_EQ(spec.push_remote, kPushUrl);
  EXPECT_EQ(spec.sync_remote, kRemote);
  EXPECT_EQ(spec.forge, run::Forge::gitlab);
}

} // namespace
} // namespace ovrin::cli
