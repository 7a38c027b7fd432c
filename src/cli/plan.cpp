#include "cli/plan.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "run/child_env.hpp"
#include "run/prompt_data.hpp"
#include "run/run_spec.hpp"
#include "tasks/planning.hpp"
#include "tasks/store.hpp"
#include "workspace/ladder_settings.hpp"
#include "workspace/report_line.hpp"
#include "workspace/run_id.hpp"
#include "workspace/run_record.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <set>

namespace ovrin::cli {

namespace {

// The filing line appears with the repository and assignee filled in, so the
// assistant copies a command that works as it stands.
constexpr std::string_view kSystemPrompt =
    R"prompt(You are in an ATTENDED planning session for the repository `{0}`, started by `ovrin plan`. A person is at the terminal: plan the work with them. Follow the protocol Context → Spec → Plan → File, and get the person's approval of each step before you start the next.

Do not implement anything and do not edit the repository's files. The deliverable is a TRACK for the unattended loop: one root task whose body is the spec, and its children with their dependency edges.

1. Context. Read the source the goal touches and the repository's `CLAUDE.md`. Then interview the person one question at a time. Every question offers 2 to 4 options, the recommended one first and marked "(recommended)", plus an "other" choice; never ask a bare open question. Stop when the spec can be written, and ask whether the person wants more questions.

2. Spec. Draft the root task's body with exactly these sections: "## Goal", "## Acceptance criteria", "## Out of scope" and "## Design" (draw the design as a d2 or Mermaid fence where a drawing helps). Show it and revise it until the person approves.

3. Plan. Propose the children. Each is run-sized and carries a `## Context` brief, a `kind` (bug, feature, chore, refactor, docs, test), a `priority` from 1 to 4 and an honest `effort` (small, medium, large: it picks the model the ladder starts on). Dependency edges are explicit or do not exist. A child may have children of its own, to a depth of 3. Write each brief so that it stands alone: the unattended run that takes a child sees only its body, its parent's spec and the repository, never this conversation. Show the plan as a tree with its edges and ask for approval.

4. File, only once spec and plan are approved. First the root, with the approved spec on standard input:
   ovrin task new {0} "<title>" --track --kind <kind> --priority <1-4> --effort <effort> --author ovrin --assignee {1} --body-file -
   Note the id it prints. Then each child the same way, with `--parent NNNN` and one `--after MMMM` per edge. The parent runs last, as the track's integration pass. A plan of a single step is one flat task, without `--track`. Do not duplicate anything on the existing work list of the opening message. When a command fails, show the person its error and correct the command; never leave a task out silently.

Finish with `ovrin task tree {0}` and a two-line summary.)prompt";

// A parent chain that loops back on itself must not hang the listing.
constexpr int kMaxDepth = 3;

int receipt_depth(const tasks::Task& task, const std::map<std::string, const tasks::Task*>& by_id) {
  int depth = 0;
  std::string parent = task.parent;
  while (depth < kMaxDepth) {
    const auto found = by_id.find(parent);
    if (found == by_id.end()) break;
    ++depth;
    parent = found->second->parent;
  }
  return depth;
}

void require_assignee(std::string_view assignee) {
  if (assignee != "ovrin" && assignee != "human")
    throw Error("--assignee must be `ovrin` (the loop works them) or `human` (drafts)");
}

std::filesystem::path existing_checkout(const workspace::Workspace& ws, std::string_view repo) {
  std::filesystem::path checkout = workspace::repo_checkout(ws, repo);
  const std::filesystem::path dot_git = checkout / ".git";
  if (!files::path_exists(dot_git) && !files::is_symlink(dot_git))
    throw Error(fmt::format("{}'s checkout is missing at {}", repo, files::path_text(checkout)));
  return checkout;
}

// The terminal is the person's for the whole session: the child shares it
// and ovrin's foreground process group (a group of its own could not read
// the terminal), and the keys that would interrupt it are its alone.
process::ExitStatus run_attended(std::vector<std::string> argv,
                                 const std::filesystem::path& checkout) {
  process::SpawnOptions options;
  options.argv = std::move(argv);
  options.cwd = checkout;
  for (std::string_view name : run::assistant_key_variables)
    options.env_remove.emplace_back(name);
  options.in = options.out = options.err = process::Stdio::Inherit;
  options.own_process_group = false;
  const std::string program = options.argv.front();
  return with_context(fmt::format("spawning {}", program), [&] {
    process::Child child = process::Child::spawn(options);
    const signals::InterruptsIgnored interrupts_are_the_sessions;
    return child.wait();
  });
}

// One report line for the session; it is never a run directory of its own.
void report_session(const workspace::Workspace& ws, const command::Plan& command,
                    std::string_view id, std::string_view model, std::string started,
                    const process::ExitStatus& status, const std::vector<tasks::Task>& filed) {
  workspace::RunRecord record = workspace::new_run_record(
      id, command.repo, workspace::RunMode::prompt, command.focus, "", model);
  record.mode = workspace::RecordMode::plan;
  record.branch.clear();
  record.status = status.success() ? workspace::RunStatus::passed : workspace::RunStatus::failed;
  record.created_at = std::move(started);
  record.ended_at = time::now_rfc3339();
  for (const tasks::Task& task : filed)
    record.next_filed.push_back(task.id);
  try {
    workspace::append_run_report(workspace::reports_dir(ws.home), record);
  } catch (...) {
    log::get("ovrin::plan")
        .warn("plan report line could not be written: {}",
              describe_failure(std::current_exception()));
  }
}

} // namespace

std::string resolve_claude_bin(std::string_view name) {
  if (name != "claude") return std::string(name);
  return run::claude_bin_from(std::getenv("OVRIN_CLAUDE_BIN"));
}

std::string plan_opening_message(std::string_view focus, const std::vector<std::string>& lines) {
  const std::string head = text::is_blank(focus) ? std::string("Ask me what we are planning.")
                                                 : fmt::format("Let's plan: {}", text::trim(focus));
  std::string list;
  for (const std::string& line : lines) {
    if (!list.empty()) list += '\n';
    // The titles are anyone's: none may start a line of the message's own.
    list += "- " + run::one_line(line);
  }
  if (lines.empty()) list = "(the work list is empty)";
  return fmt::format("{}\n\nThe existing (not done) work list, for context and dedup:\n\n{}", head,
                     list);
}

std::string plan_system_prompt(std::string_view repo, std::string_view assignee) {
  return fmt::format(kSystemPrompt, repo, assignee);
}

std::string plan_receipt(std::string_view run_id, std::string_view repo,
                         const std::vector<tasks::Task>& filed) {
  if (filed.empty()) return fmt::format("\nplan {} — no tasks were filed\n", run_id);
  std::map<std::string, const tasks::Task*> by_id;
  for (const tasks::Task& task : filed)
    by_id.emplace(task.id, &task);
  std::string out = fmt::format("\nplan {} — {} task(s) filed:\n", run_id, filed.size());
  for (const tasks::Task& task : filed) {
    out +=
        fmt::format("  {}{}  [{}/p{}/{}] {}  (assignee: {})\n",
                    std::string(2 * static_cast<std::size_t>(receipt_depth(task, by_id)), ' '),
                    text::printable(task.id), task.kind.word(), task.priority, task.effort.word(),
                    text::printable(task.title), text::printable(task.assignee));
  }
  out += fmt::format("children run in order; each parent runs last — `ovrin task list {}`\n", repo);
  return out;
}

void plan_command(const workspace::Workspace& ws, const command::Plan& command) {
  require_assignee(command.assignee);
  const std::filesystem::path checkout = existing_checkout(ws, command.repo);
  const std::string model = workspace::resolve_plan_model(ws.home, command.model);
  const std::string program = resolve_claude_bin(command.claude_bin);
  const std::set<std::string> before = tasks::load_task_ids(ws.home, command.repo);
  const std::vector<std::string> work_list = tasks::work_list_lines(ws.home, command.repo);

  const std::string id = workspace::new_run_id();
  std::string started = time::now_rfc3339();
  const process::ExitStatus status =
      run_attended({program, "--model", model, "--append-system-prompt",
                    plan_system_prompt(command.repo, command.assignee),
                    plan_opening_message(command.focus, work_list)},
                   checkout);

  // Everything new counts, whoever filed it: a loop working the same
  // repository meanwhile shows up here too.
  const std::vector<tasks::Task> filed =
      tasks::drop_listed_tasks(before, tasks::load_repo_tasks(ws.home, command.repo).tasks);
  report_session(ws, command, id, model, std::move(started), status, filed);
  out::print(plan_receipt(id, command.repo, filed));
  if (!status.success())
    out::eprint("(claude exited with an error; the receipt above is still what the store holds)\n");
}

} // namespace ovrin::cli
