#pragma once
// `ovrin run`: one run by hand, in the foreground, against one registered
// repository, in any of the five modes. None of the work loop's selection
// rules apply (a task in any status runs), but one: a run rebuilds the shared
// run branch from the default branch, so it refuses while that branch holds
// work not yet merged. A run started here is never merged automatically.

#include "cli/commands.hpp"
#include "run/run_spec.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <optional>
#include <string>

namespace ovrin::cli {

// The repository's remotes as a run resolves them: where its checkout is
// brought up to date from, and where its branch is pushed (git's push URL
// when the person set one).
struct RunRemotes {
  std::optional<std::string> fetch;
  std::optional<std::string> push;
};

// The spec a `run` command line asks for, from `default_run_spec`: the gate
// and task already chosen; `config` is `operator.toml`, or the defaults when
// there is none; `remotes` the repository's resolved remotes. The run syncs
// from the fetch remote unless `[remote] sync = false`. The budget is clamped to 0.01 to
// 100 dollars and the iteration cap to 1 to 100; `--claude-bin` is taken as
// given; `--pr` (or the stanza's `pr`) implies pushing to the remote;
// `--sibling` values replace the stanza's siblings; auto-merge stays off.
run::RunSpec run_spec_for(const command::Run& command, run::RunMode mode,
                          std::optional<tasks::Task> task, std::string gate,
                          const workspace::Operator& config, const RunRemotes& remotes);

// Runs, printing "starting run against {repo} (gate: {gate})" once the run
// holds its lock, then the summary "\n{id} — {status} · {commits} commits[
// pushed {branch} | published {branch} into {checkout}] · {models}" and the
// review hint: the request's address, or the commands that show and land the
// branch in the person's checkout. Every run status is a success; the refusals before the
// run (mode, input, task, gate, an `operator.toml` that does not load, a push
// asked for with no remote to push to, a run branch waiting to be merged) and the
// run's own errors fail the command with nothing written. Ctrl-C stops the
// turn in flight and ends the run `cancelled`.
void run_command(const workspace::Workspace& workspace, const command::Run& command);

} // namespace ovrin::cli
