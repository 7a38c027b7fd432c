// The `task` group: the work list of each repository.

#include "cli/grammar_dsl.hpp"

namespace ovrin::cli::grammar {

// These commands hang under the `task` parser and read back as a `TaskCommand`, so their names may
// repeat those of the root, as `list` does. The repository is the first positional of each, which
// keeps `ovrin task <command> <REPO>` uniform across the group.
void declare_task_commands(Group<TaskCommand>& group) {
  using namespace task_command;
  {
    auto [r, a] = group.command<New>(
        "new", "File a task in the repository's task store (`tasks/<repo>/` in the ovrin home)");
    a.registered_repo(r.repo);
    a.required("<TITLE>", r.title, "What the task is, in one line");
    a.option("--body <BODY>", r.body, "The brief");
    // The path is taken as plain text, `-` included; opening the file or reading stdin happens
    // after the parse, when the command runs.
    a.option("--body-file <BODY_FILE>", r.body_file,
             "Read the body from a file, or `-` for stdin (which is how another system "
             "files one)");
    a.option("--kind <KIND>", r.kind, "bug, feature, chore, refactor, docs, test or incident",
             "chore");
    // A smaller number is more urgent. Both bounds are included, so 1 and 4 pass while 0 and 5 are
    // usage errors. They are spelled as `std::uint8_t` because the field and the bounds must
    // deduce one type; plain `1` and `4` would be ints and would not compile.
    a.option("--priority <PRIORITY>", r.priority, "1 highest … 4 lowest", "3", std::uint8_t{1},
             std::uint8_t{4});
    a.option("--effort <EFFORT>", r.effort, "small, medium, large or unknown", "unknown");
    a.option("--author <AUTHOR>", r.author, "Who filed it: human, sensor, ci, …", "human");
    a.option("--assignee <ASSIGNEE>", r.assignee, "`human` keeps the loop's hands off it entirely",
             "ovrin");
    a.option("--label <LABELS>", r.labels, "A label to give it (repeatable)");
    a.option("--gate <GATE>", r.gate, "Per-task gate override");
    a.option("--model <MODEL>", r.model, "Pin a model for this task");
    a.option("--parent <PARENT>", r.parent,
             "File this task as a child of an existing task. The parent runs last, "
             "once all its children are settled — its run is the plan's integration "
             "pass");
    // Each use adds one task to wait for, so `--after 3 --after 5` waits for both. Order has to be
    // stated this way, because filing one sibling before another creates no edge.
    a.option("--after <AFTER>", r.after,
             "Wait for this task to settle first (repeatable). Siblings with no "
             "`--after` edge between them are independent; filing order is not an "
             "edge");
    a.flag("--track", r.track,
           "Start a track: a root task whose body is the spec (Goal, Acceptance "
           "criteria, Out of scope, Design) that every child's run is handed. With no "
           "`--body`, the template is used; with one, its sections are checked");
  }
  {
    // The record is spelled with its namespace because the root's `list` has a `List` record too,
    // in `command`; this one belongs to the task group.
    auto [r, a] = group.command<task_command::List>(
        "list", "A repository's tasks, queue order (children indented under their parent)");
    a.registered_repo(r.repo);
    a.flag("--all", r.all, "Include done, blocked and wontfix");
  }
  {
    auto [r, a] = group.command<Show>("show", "One task, in full");
    a.registered_repo(r.repo);
    // Declared after the repository because positionals fill in order: `ovrin task show api 12`
    // means task 12 of `api`.
    a.task_id(r.id);
  }
  {
    auto [r, a] = group.command<Edit>("edit", "Edit a task in the repository's task store");
    a.registered_repo(r.repo);
    a.task_id(r.id);
    a.option("--title <TITLE>", r.title, "Non-interactive: set title");
    // The form without a default exists only for text fields, so the priority arrives as typed.
    // The bounds that `new` passes are not applied by this call, which leaves the 1 to 4 range to
    // the code that reads the field.
    a.option("--priority <PRIORITY>", r.priority, "Non-interactive: set priority (1-4)");
    a.option("--assignee <ASSIGNEE>", r.assignee, "Non-interactive: set assignee");
    a.option("--kind <KIND>", r.kind,
             "Non-interactive: set kind (bug, feature, chore, refactor, docs, test, "
             "incident)");
    a.option("--effort <EFFORT>", r.effort,
             "Non-interactive: set effort (small, medium, large, unknown)");
    // An empty value has a meaning here: `--gate ""` asks for the repository's own gate, while
    // leaving the option out asks for no change. The two must stay distinct.
    a.option("--gate <GATE>", r.gate,
             "Non-interactive: set gate (per-task gate override, or empty to use "
             "repo's)");
    a.option("--model <MODEL>", r.model,
             "Non-interactive: set model (pin to a model, or empty for ladder)");
  }
  {
    auto [r, a] =
        group.command<Close>("close", "Settle a task by hand, in the repository's task store");
    a.registered_repo(r.repo);
    a.task_id(r.id);
    // `ovrin task close api 12` alone gives the status `done`. The other statuses include
    // unsettled ones, so `--status open` puts a task back through the same command.
    a.option("--status <STATUS>", r.status,
             "The status it is given: open, doing, review, done, blocked, wontfix or paused",
             "done");
    a.option("--note <NOTE>", r.note, "Why");
  }
  {
    auto [r, a] = group.command<Retry>("retry", "Let a person retry a task the loop gave up on");
    a.registered_repo(r.repo);
    a.task_id(r.id);
    a.flag("--force", r.force, "Force clearing even if a branch is pending merge");
  }
  {
    auto [r, a] = group.command<Resume>(
        "resume", "Reopen a `paused` task after answering its question in the body");
    a.registered_repo(r.repo);
    a.task_id(r.id);
  }
  {
    auto [r, a] = group.command<Tree>(
        "tree", "The task tree with its `after` edges — as text, or as a diagram (`--d2`, "
                "`--mermaid`) to paste into a spec, a README or `d2 > tree.svg`");
    a.registered_repo(r.repo);
    // Two separate flags choose the diagram form; with neither, the tree is printed as text.
    a.flag("--d2", r.d2, "Nested d2 shapes with the `after` edges");
    a.flag("--mermaid", r.mermaid, "A Mermaid mindmap");
    a.flag("--all", r.all, "Include settled (done, wontfix) tasks in the diagram forms");
  }
  {
    auto [r, a] = group.command<Board>(
        "board",
        "The board: every task in its column (ready, held, doing, waiting for merge, "
        "question, blocked, yours, done). Mermaid `kanban` by default — it renders on GitHub "
        "as-is; `--d2` gives the form for the d2 renderer instead, piped as "
        "`| d2 > board.svg`");
    a.registered_repo(r.repo);
    // A single flag is enough here, since the board is Mermaid unless d2 is asked for.
    a.flag("--d2", r.d2, "A d2 grid instead of the Mermaid kanban");
    // Counted per column and not for the whole board, so with the default two settled columns
    // could show up to 16 cards between them.
    a.option("--done <DONE>", r.done, "How many settled cards to keep per column", "8");
  }
  {
    auto [r, a] = group.command<Import>(
        "import",
        "One-time migration: copy a repository's committed `tasks/` tree into the workspace "
        "store (`tasks/<repo>/` in the ovrin home: `$OVRIN_HOME`, else `~/.ovrin`). "
        "Idempotent, and never writes to the repository");
    a.registered_repo(r.repo);
  }
  {
    auto [r, a] = group.command<Repair>(
        "repair",
        "Diagnose task files the store cannot read — and fix the ones that can be fixed "
        "without guessing",
        "⚠ Reports by default. `--write` applies only the mechanical repairs (a file with no "
        "front matter at all; front matter missing a defaulted field) and keeps a `.bak`. "
        "Broken YAML inside a real front-matter block is never auto-fixed: a truncated write "
        "and a value containing a colon look identical, so a plausible repair of the wrong "
        "one silently changes what the task says.");
    a.registered_repo(r.repo);
    // Declared as an optional positional and not through `task_id`, because leaving the id out is
    // allowed and widens the command to the whole store.
    a.positional("<ID>", r.id, "One task, by id. Omit for the whole store");
    // Off unless given, so a plain `repair` only reports and changing files takes a deliberate
    // flag.
    a.flag("--write", r.write, "Apply the fixes instead of only describing them");
  }
}

} // namespace ovrin::cli::grammar
