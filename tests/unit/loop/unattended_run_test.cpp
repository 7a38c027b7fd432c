// The spec of an unattended run: where each field comes from, and what a
// missing stanza, remote or memory leaves.

#include "loop/unattended_run.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/loop_memory.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace ovrin::loop {
namespace {

using run::RunMode;
using run::RunSpec;

// The effort word is trimmed but keeps its case: "  large " finds 30, while "LARGE" finds nothing
// and falls back to 12, the same as "medium", an empty word or an unknown one.
TEST(EffortBudget, TrimmedAndCaseSensitive) {
  const std::pair<const char*, double> cases[] = {
      {"small", 5.0},  {"  large ", 30.0}, {"medium", 12.0}, {"unknown", 12.0},
      {"Small", 12.0}, {"LARGE", 12.0},    {"", 12.0},       {"huge", 12.0},
  };
  for (const auto& [effort, budget] : cases) {
    tasks::Task task;
    // Built from the raw word instead of an enum value, so that blanks, odd case and unknown words
    // all reach effort_budget.
    task.effort = workspace::StoredTaskEffort::from_word(effort);
    EXPECT_EQ(effort_budget(&task), budget) << effort;
  }
  // A null task is allowed and gets the fallback; the triage case further down relies on the same
  // 12.
  EXPECT_EQ(effort_budget(nullptr), 12.0);
}

// `web` has a `package.json` on main and an `origin`; `bare` has neither.
struct Repos {
  testing::TempDir dir;
  workspace::Workspace ws;
  // Adding the origin only stores its URL, so the fixture needs no network. `bare` goes without
  // one to show what a missing remote leaves, as opposed to a push or sync switched off in the
  // config.
  Repos() {
    testing::init_repo(dir / "web");
    testing::commit_file(dir / "web", "package.json", "{}");
    testing::git(dir / "web", {"remote", "add", "origin", "git@github.com:acme/web.git"});
    testing::init_repo(dir / "bare");
    testing::commit_file(dir / "bare", "README", "x");
    ws.home = dir / "h";
    ws.registry.root = dir.path().string();
    ws.registry.repos["web"] = {};
    ws.registry.repos["bare"] = {};
  }
};

TEST(BuildRunSpec, TakesEachFieldFromItsSource) {
  testing::ScopedEnv env;
  // The blanks show that this path is handed on untouched, whereas gates are trimmed.
  env.set("OVRIN_CLAUDE_BIN", " /opt/claude ");
  Repos r;
  // Loaded before it is changed because save_task_state takes nothing but the state, which
  // therefore has to know its own repository. Only task 0007 gets an entry, so the chore below
  // finds no remembered model.
  workspace::TaskState memory = workspace::load_task_state(r.ws.home, "web");
  memory.tasks["0007"].last_model = "opus";
  workspace::save_task_state(memory);

  // `auto` has a stanza here but is not in the registry of Repos; the last case depends on that
  // mismatch.
  const workspace::Operator with_stanza = workspace::parse_operator(R"(
[daemon]
turn_timeout_secs = 99
[remote]
sync = false
[repos.web]
gate = "  make check "
gate_timeout_secs = 40
pr = true
merge = "manual"
merge_kinds = ["bug"]
siblings = ["lib"]
[repos.auto]
merge = "auto"
)");
  const workspace::Operator no_push = workspace::parse_operator("[remote]\npush = false\n");
  const workspace::Operator none = workspace::parse_operator("");

  tasks::Task bug;
  bug.id = "0007";
  bug.kind = workspace::TaskKind::bug;
  bug.effort = workspace::TaskEffort::small;
  tasks::Task chore = bug;
  chore.id = "0008";
  chore.kind = workspace::TaskKind::chore;
  // A gate of blanks has to count as no gate, so that the stanza's gate, or else the inferred one,
  // is used.
  chore.gate = "   ";

  struct Case {
    const char* label;
    std::optional<tasks::Task> task;
    const workspace::Operator* config;
    std::string repo;
    std::string gate_override;
    RunMode mode;
    // Each case checks other fields, so the expectations travel as a function. `config` points at
    // the locals above, which outlive the table.
    std::function<void(const RunSpec&)> check;
  };
  const Case cases[] = {
      {"a task with a stanza", bug, &with_stanza, "web", "", RunMode::task,
       [](const RunSpec& s) {
         EXPECT_EQ(s.gate, "make check");
         EXPECT_EQ(s.claude_bin, " /opt/claude ");
         EXPECT_EQ(s.ladder.floor, "opus");
         EXPECT_EQ(s.budget_usd, 5.0);
         EXPECT_EQ(s.turn_timeout_secs, 99u);
         EXPECT_EQ(s.gate_timeout_secs, 40u);
         EXPECT_TRUE(s.pr);
         EXPECT_TRUE(s.auto_merge); // its kind is one of merge_kinds
         EXPECT_EQ(s.push_remote, "git@github.com:acme/web.git");
         EXPECT_FALSE(s.sync_remote);
         EXPECT_EQ(s.forge, run::Forge::github);
         EXPECT_EQ(s.siblings, std::vector<std::string>{"lib"});
         EXPECT_EQ(s.max_iterations, 12u);
         EXPECT_FALSE(s.sandbox);
         EXPECT_EQ(s.model, "");
         EXPECT_EQ(s.mode, RunMode::task);
         // A fatal failure in here leaves only this lambda, so the loop below still goes on to the
         // remaining cases.
         ASSERT_TRUE(s.task);
         EXPECT_EQ(s.task->id, "0007");
       }},
      {"another kind, a blank task gate", chore, &with_stanza, "web", " ", RunMode::task,
       [](const RunSpec& s) {
         // Both the override " " and the task's own "   " are blank, so the choice falls through
         // two levels to the stanza.
         EXPECT_EQ(s.gate, "make check");
         EXPECT_FALSE(s.auto_merge);
         EXPECT_EQ(s.ladder.floor, ""); // nothing remembered
       }},
      {"triage never merges", std::nullopt, &with_stanza, "web", "", RunMode::triage,
       [](const RunSpec& s) {
         // Without a task there is no kind to find in merge_kinds, no effort to price and no
         // memory entry to read.
         EXPECT_FALSE(s.auto_merge);
         EXPECT_EQ(s.budget_usd, 12.0);
         EXPECT_EQ(s.ladder.floor, "");
       }},
      {"the override wins, trimmed", bug, &with_stanza, "web", "  true ", RunMode::task,
       [](const RunSpec& s) { EXPECT_EQ(s.gate, "true"); }},
      {"no stanza: inferred gate and defaults", chore, &none, "web", "", RunMode::task,
       [](const RunSpec& s) {
         // Inferred from the `package.json` that Repos commits, since neither the chore nor the
         // empty config names a gate.
         EXPECT_EQ(s.gate, "npm test");
         EXPECT_EQ(s.gate_timeout_secs, 1800u);
         EXPECT_EQ(s.turn_timeout_secs, 3600u);
         EXPECT_FALSE(s.pr);
         EXPECT_FALSE(s.auto_merge);
         EXPECT_TRUE(s.siblings.empty());
         EXPECT_TRUE(s.push_remote);
         EXPECT_TRUE(s.sync_remote);
       }},
      {"no push, but still a sync", chore, &no_push, "web", "", RunMode::task,
       [](const RunSpec& s) {
         EXPECT_FALSE(s.push_remote);
         EXPECT_TRUE(s.sync_remote);
       }},
      {"no remote and nothing to infer", chore, &none, "bare", "", RunMode::task,
       [](const RunSpec& s) {
         // A missing gate comes back as an empty string, not as an error; run_loop_task is where
         // such a run is refused.
         EXPECT_EQ(s.gate, "");
         EXPECT_FALSE(s.push_remote);
         EXPECT_FALSE(s.sync_remote);
         EXPECT_EQ(s.forge, run::Forge::unset);
       }},
      {"not registered", chore, &with_stanza, "auto", "", RunMode::task,
       [](const RunSpec& s) {
         EXPECT_EQ(s.gate, "");
         EXPECT_TRUE(s.auto_merge); // from its stanza alone
         EXPECT_FALSE(s.push_remote);
       }},
  };
  for (const Case& c : cases) {
    // The expectations fail inside lambdas, so the label is what ties a failure to its case.
    SCOPED_TRACE(c.label);
    c.check(build_run_spec(c.task, r.ws, *c.config, c.repo, "", c.gate_override, c.mode));
  }
  EXPECT_EQ(log_tag("00000000000000ab", "web"), "[00000000000000ab] web:");
}

} // namespace
} // namespace ovrin::loop
