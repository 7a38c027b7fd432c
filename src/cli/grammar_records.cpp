// The commands that read and tend what runs leave behind: the list of
// runs, a run's log and transcript, cancelling one, reaping old ones, and
// the usage and metrics joined from their records.

#include "cli/grammar_dsl.hpp"

namespace ovrin::cli::grammar {

// Each block gives its command its own `r` and `a`: `r` refers into the record the group keeps
// alive, and `a` binds that command's arguments to its fields. When the group was told to declare
// one other command, the same lines run but bind nothing, so a left-out `runs` never has its
// default limit filled in.
void declare_record_commands(Group<Commands>& group) {
  using namespace command;
  {
    auto [r, a] = group.command<Runs>("runs", "Recent runs, newest first");
    // The default is passed as text, and no range is given, so unlike `--budget` on `run` there is
    // no bound for the parse to refuse a value by.
    a.option("--limit <LIMIT>", r.limit, "How many runs to list", "20");
  }
  {
    auto [r, a] = group.command<Log>("log", "Print a run's log (defaults to the newest run)");
    // This form takes no default, so the field stays without a value when the id is omitted, and
    // that is how the command knows to take the newest run.
    a.positional("<ID>", r.id, "A run id (see `ovrin runs`); omit for the latest");
  }
  {
    auto [r, a] = group.command<Transcript>(
        "transcript",
        "Print what the model said and did in a run: its prose, tool calls and errors, turn by "
        "turn (defaults to the newest run)");
    // Any text is accepted here. Telling a run id from a commit is left to the code that reads the
    // record.
    a.positional("<WHAT>", r.what,
                 "A run id, or a commit a run made (read from its `Ovrin-Run:` trailer, in "
                 "the current directory's repository)");
  }
  {
    auto [r, a] =
        group.command<Watch>("watch", "Follow a run's log live (defaults to the newest run)");
    a.positional("<ID>", r.id, "A run id (see `ovrin runs`); omit for the latest");
  }
}

// Being a table of its own, it can be called apart from `runs` to `watch`, and the root help
// follows the order of declaration.
void declare_upkeep_commands(Group<Commands>& group) {
  using namespace command;
  {
    auto [r, a] = group.command<Gc>(
        "gc",
        "Finish the records of runs whose process is gone, and strip finished run directories "
        "down to their records — run.json, log.txt and transcript.jsonl are kept permanently "
        "for later analysis. A finished run's work checkout is deleted with everything built "
        "in it; one holding commits or changes that reached no branch of the repository is "
        "kept whole, and said so. Merged legacy `skav/…` run branches are deleted too");
    a.option("--keep <KEEP>", r.keep,
             "The newest N runs are left whole, clone and all, for post-mortems", "5");
  }
  {
    auto [r, a] =
        group.command<Cancel>("cancel", "Ask a running run to stop after its current turn");
    // Required, unlike the id of `log` and `watch`: leaving it out is a usage error and never
    // falls back to the newest run.
    a.required("<ID>", r.id, "A run id (see `ovrin runs`)");
  }
  {
    auto [r, a] = group.command<Usage>(
        "usage",
        "What each task consumed of the subscription — tokens and list-price USD per task, "
        "joined from the permanently-kept run records (old transcripts are re-read on demand)");
    a.positional("<REPO>", r.repo, "One repository; omit for all");
  }
  {
    auto [r, a] = group.command<Metrics>(
        "metrics",
        "Success rate, ladder escalations, cost and final models per task kind and effort, "
        "joined from the permanently-kept run records — the cut that shows a pathological task "
        "type (one that escalates in at least half of its runs) rather than one expensive task");
    a.positional("<REPO>", r.repo, "One repository; omit for all");
  }
}

} // namespace ovrin::cli::grammar
