// The commands that start work: one run, the loop over the task queue,
// triage and planning sessions, and landing what a run made.

#include "cli/grammar_dsl.hpp"

namespace ovrin::cli::grammar {

// Holds `run` alone, so the grammar can place it in the root help apart from the other commands
// that start work.
void declare_run_command(Group<Commands>& group) {
  using namespace command;
  {
    auto [r, a] = group.command<Run>("run", "Run an ovrin against a repository, to completion");
    // Positionals are filled in the order they are declared, so the repository has to come before
    // the prompt: `ovrin run api "fix the build"` reads `api` as the repository and the rest as
    // the prompt.
    a.registered_repo(r.repo);
    // Reads as empty when left out instead of being refused, because the modes that take their
    // work from elsewhere, such as `--mode task`, need no prompt.
    a.positional("<PROMPT>", r.prompt, "The prompt, for the default `prompt` mode", "");
    a.option("--mode <MODE>", r.mode,
             "`prompt`, `task`, `triage`, `fix`, or `incident` (the prompt is evidence)", "prompt");
    a.option("--task <TASK>", r.task, "The task id to work, with `--mode task`");
    a.option("--gate <GATE>", r.gate,
             "The command that decides the run is done. Empty is inferred from the repo");
    a.option("--model <MODEL>", r.model,
             "Pin a model (fable, opus, sonnet, haiku, or a full id). Empty is the point: "
             "the ladder starts cheap and climbs only when a turn buys nothing");
    // Both bounds are accepted, so 1 and 100 pass while 0 and 101 are usage errors. The bounds
    // carry the `U` suffix because the field and both bounds must deduce the same unsigned type; a
    // bare `1` is an int and would not compile.
    a.option("--max-iterations <MAX_ITERATIONS>", r.max_iterations,
             "Stop after this many turns (1 to 100)", "12", 1U, 100U);
    // The bounds are doubles to match the field, and both are included: 0.01 is accepted and 0 is
    // refused.
    a.option("--budget <BUDGET>", r.budget,
             "Stop once the turns have cost this many US dollars (0.01 to 100)", "5", 0.01, 100.0);
    a.flag("--sandbox", r.sandbox,
           "Confine each command with Claude Code's OS sandbox (needs bubblewrap+socat on "
           "Linux)");
    // `plan` makes the same call, so both commands share one declaration of the option, and a
    // change to it reaches both.
    a.claude_bin(r.claude_bin);
    a.flag("--push-remote", r.push_remote,
           "Also push the branch to the repo's remote — GitHub, GitLab, any git URL (the "
           "runner does this, with your stored credentials; the model still cannot touch "
           "remotes)");
    // Bound to the same field as `--push-remote`, so the command cannot tell which spelling was
    // used.
    a.hidden_alias("--push-forge", r.push_remote);
    // The call sets `r.pr` and leaves `r.push_remote` alone, so whatever reads the record has to
    // act on the implied push itself.
    a.flag("--pr", r.pr,
           "If the run passes and pushes, open a pull request (GitHub) or merge request "
           "(GitLab) for its branch. Needs `gh`/`glab` logged in. Implies --push-remote");
    a.option("--sibling <SIBLINGS>", r.siblings,
             "A local checkout to clone beside the work checkout, so relative path deps "
             "resolve (repeatable). Defaults to the repo's `siblings` in operator.toml");
    a.option("--turn-timeout-secs <TURN_TIMEOUT_SECS>", r.turn_timeout_secs,
             "Kill a `claude` turn that runs longer than this (seconds). A hung stream "
             "must not wedge an unattended run. For testing only",
             "3600");
  }
}

void declare_work_commands(Group<Commands>& group) {
  using namespace command;
  {
    auto [r, a] = group.command<Loop>(
        "loop", "Work the task queue: cheapest model first, climbing on evidence");
    // `loop_command` receives an empty list as it is and then selects the repositories by
    // configuration; names that are given must each be usable or the command fails.
    a.positional("<REPOS>", r.repos, "Repositories; omit for every `loop = true` one");
    a.flag("--once", r.once, "One pass, then exit");
    // The default 0 is a marker and not a cap of no runs: `pass_cap` turns it into "no limit".
    a.option("--max <MAX>", r.max, "Stop after this many runs (0 = no cap)", "0");
    a.flag("--no-triage", r.no_triage, "Do not propose new tasks when a queue runs dry");
    a.flag("--dry-run", r.dry_run, "Show what a pass would do without starting any run");
  }
  {
    auto [r, a] =
        group.command<Triage>("triage", "Ask a run to propose new tasks, implementing nothing");
    a.registered_repo(r.repo);
    a.positional("<FOCUS>", r.focus, "Optional area to concentrate on", "");
    a.option("--gate <GATE>", r.gate,
             "The gate a triage run must still pass — proposing tasks must not break the "
             "build. Empty = the repo's configured or inferred gate");
  }
  {
    auto [r, a] = group.command<Plan>(
        "plan", "Plan work interactively: an attended `claude` session that ends with tasks filed",
        "The one attended command — you and the model shape the plan together in the repo's "
        "checkout, and the session files the agreed tasks through `ovrin task new` with you "
        "approving each. The daemon never starts one.");
    a.registered_repo(r.repo);
    // The focus is optional but still positional, so it can only follow the repository.
    a.positional("<FOCUS>", r.focus,
                 "What to plan; opens the session with it. Omit to be asked in-session", "");
    a.option("--model <MODEL>", r.model, "Pin a model. Empty = `[models] plan` (default `fable`)");
    a.option("--assignee <ASSIGNEE>", r.assignee,
             "`ovrin` (the loop works the filed tasks) or `human` (filed as drafts)", "ovrin");
    a.claude_bin(r.claude_bin);
  }
  {
    auto [r, a] = group.command<Merge>(
        "merge", "Land a reviewed ovrin branch on the default branch of your checkout");
    a.registered_repo(r.repo);
    // With no branch typed the field reads `ovrin`, so `ovrin merge api` lands the shared run
    // branch.
    a.positional("<BRANCH>", r.branch,
                 "The branch to land — the shared `ovrin` run branch unless a legacy "
                 "`skav/run-<id>` is named",
                 "ovrin");
    // The field ends in an underscore because `delete` is a C++ keyword.
    a.flag("--delete", r.delete_, "Delete the branch afterwards");
    a.flag("--force", r.force, "Land it even though the run that published it did not pass");
  }
}

} // namespace ovrin::cli::grammar
