// The repository commands: registering, forgetting and configuring the
// repositories the operator works.

#include "cli/grammar_dsl.hpp"

namespace ovrin::cli::grammar {

// The order of the blocks is the order of these commands in the root help, from `add` to `sync`.
// Running the table only declares parsers and binds fields, so no repository or configuration is
// touched here.
void declare_repo_commands(Group<Commands>& group) {
  using namespace command;
  {
    auto [r, a] = group.command<Add>(
        "add", "Register a repository — adopting the checkout you already have, when there is one");
    a.required("<NAME>", r.name,
               "A short name. Its checkout is `<root>/<name>` unless `--path` says "
               "otherwise");
    a.option("--from <FROM>", r.from,
             "Clone it from here first — only needed for a repository this machine does "
             "not have yet. A URL is remembered as the repo's remote, so GitHub and "
             "GitLab repos need nothing else");
    a.option("--remote <REMOTE>", r.remote,
             "Where the repo lives, when that is not where it was seeded from — or when "
             "there was no source at all. Overrides what `--from` recorded");
    // The field reads `main` both when the option is left out and when `main` is typed, so the
    // record alone cannot tell a chosen branch from the default.
    a.option("--default-branch <DEFAULT_BRANCH>", r.default_branch,
             "Default branch, when it cannot be discovered from the repository itself", "main");
    a.option("--path <PATH>", r.path, "The checkout's path, when it is not `<root>/<name>`");
  }
  // `list` takes no arguments, so the returned record reference and declarer are dropped. The
  // record itself lives on, shared with the group's reader or its list of left-out records.
  group.command<List>("list", "List managed repositories");
  {
    auto [r, a] = group.command<Forget>(
        "forget", "Hand a repository back: the operator forgets it. Your checkout keeps its files "
                  "and branches; only ovrin's pre-receive hook is taken out of it");
    a.required("<NAME>", r.name, "The registered name");
    a.flag("--dry-run", r.dry_run, "Print what would go, and change nothing");
  }
  {
    auto [r, a] = group.command<Adopt>(
        "adopt", "Migrate a workspace built on bare origins to local checkouts. Non-destructive");
    // No shell expands this `~`, since the default is a literal inside the program, while a path
    // typed by the user may arrive already expanded.
    a.option("--root <ROOT>", r.root, "The parent directory holding the checkouts", "~/telvarine");
    a.flag("--dry-run", r.dry_run, "Report what would happen and change nothing");
  }
  {
    auto [r, a] = group.command<Config>(
        "config", "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`",
        "`ovrin add` registers a repo's checkout; this is what tells the daemon it may do "
        "anything with it. Only the keys you name are touched — the file's comments, and every "
        "other repo in it, are left exactly as they were.");
    // Without a value the command lists every configured repository in short form, so an omitted
    // repository has a meaning of its own and must not become a usage error.
    a.positional("<REPO>", r.repo,
                 "A repository. Omit for one line per configured repo; give it with no "
                 "flags to print that repo's stanza");
    // Two fields give each switch three states: on, off, and not mentioned, in which case the key
    // is left as it stands. With `--loop --no-loop` the later flag wins, so `in_loop` reads false
    // and `no_loop` reads true. A single bool could not tell "off" from "not mentioned".
    a.twin_flags("--loop", r.args.in_loop, "Put this repo in the continuous task loop", "--no-loop",
                 r.args.no_loop, "Take it out of the loop");
    a.twin_flags("--triage", r.args.triage, "Let it propose its own tasks when its queue runs dry",
                 "--no-triage", r.args.no_triage, "Never let it propose its own tasks");
    a.twin_flags("--pr", r.args.pr, "Open a pull/merge request when a run passes and pushes",
                 "--no-pr", r.args.no_pr, "Open no pull/merge requests for its runs");
    // The two policies are named only in the help text. The declaration passes no list of allowed
    // words, so it takes the value as written.
    a.option("--merge <MERGE>", r.args.merge,
             "Merge policy for a passed run's branch: `manual` or `auto`");
    a.option("--gate <GATE>", r.args.gate,
             "Gate override for daemon runs. Empty = inferred from the repo");
    a.option("--model <MODEL>", r.args.model, "Pin every rung of the ladder to one model");
    a.option("--remote <REMOTE>", r.args.remote,
             "Where the repo lives, overriding its checkout's own "
             "`remote.origin.url`");
    a.option("--host <HOST>", r.args.host, "`github` or `gitlab`, when the URL cannot say");
    // Each use adds one value and takes no more than one, so `--sibling ../a api` reads `../a` as
    // the sibling and leaves `api` to be the repository. The values given stand in for the whole
    // stored list, so keeping an old entry means naming it again.
    a.option("--sibling <SIBLINGS>", r.args.siblings,
             "A checkout cloned beside a run's work checkout so relative path "
             "deps resolve (repeatable). Replaces the list outright");
    a.option("--unset <UNSET>", r.args.unset,
             "Delete a key, returning it to its default (repeatable). E.g. "
             "`--unset model`");
  }
  {
    auto [r, a] = group.command<Status>(
        "status", "One screen: what the operator is doing, and what is waiting for you",
        "Read-only — it fetches nothing, spends no turn, and repairs nothing. `next` is the "
        "loop's own selection, so what it names is what `ovrin loop` would take.");
    // Takes any number of names in the order typed. An empty list stands for every registered
    // repository, so code reading it must not treat empty as "show none".
    a.positional("<REPOS>", r.repos, "Repositories to show; omit for every registered one");
  }
  {
    auto [r, a] = group.command<Sync>(
        "sync",
        "Fetch each checkout's default branch from its remote and fast-forward it when that loses "
        "nothing (all registered repos, or one)",
        "Runs do this themselves before they make their work checkout (`[remote] sync`, on by "
        "default); this is for doing it by hand — after a push from another machine, or to see "
        "what the remote has that you do not. A branch ahead of its remote, or diverged from it, "
        "is reported and left as it is; nothing is pushed.");
    // Takes a single name, where `status` takes several; without one the command covers all
    // registered repositories.
    a.positional("<REPO>", r.repo, "One repository. Omit for every registered repository");
  }
}

} // namespace ovrin::cli::grammar
