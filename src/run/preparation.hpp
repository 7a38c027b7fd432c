#pragma once
// Getting a run's work checkout ready before its first turn: the person's
// repository synced when the run asks for it, the throwaway checkout made on
// the run branch from the default branch, the siblings the run may read
// copied beside it, and the files that make the assistant work safely in it:
// the guard (the commit-msg hook that stamps every commit with the run's
// trailers, the deny script and the assistant's settings, built here once
// and laid anew before every turn, see run/guard/guard_files.hpp) and the exclude
// lines that keep an untracked local settings file of the assistant's out
// of the run's commits. Last, the guard is proven to deny: a hook that does
// not run lets every tool call through, so a run whose guard does not work
// must not reach its first turn.

#include "git/pre_receive_hook.hpp"
#include "run/run_context.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::run {

// What git runs as the work checkout's commit-msg hook: every commit gets
// the trailer `Ovrin-Run: <run id>` and, for a run with a task,
// `Ovrin-Task: <task id>` (each argument shell-quoted), added again only when
// the message does not already carry it with that value.
std::string commit_msg_hook_text(std::string_view run_id, std::string_view task_id);

// Appended to the work checkout's `.git/info/exclude`, so git skips an
// untracked `.claude/settings.local.json` (the run's own settings are in the
// run's directory; a repository that tracks that file keeps it). The comment's first word is the
// name of the tool's former version, kept so the lines stay recognisable.
inline constexpr std::string_view exclude_lines =
    "\n# skav — not part of this repository\n.claude/settings.local.json\n";

// Writes `text` as the whole file at `path` (created or truncated), then
// gives it mode 0755. A failed write is an Error under "writing {path}"; a
// failed mode change is the bare operating-system error.
void write_executable(const std::filesystem::path& path, std::string_view text);

// Whether a sibling named `name` would land on an entry the run keeps in its
// directory (`run.json`, `log.txt`, `transcript.jsonl`, the `cancel` flag, the
// deny script, the assistant's settings) or on a temporary file of one of
// them (`run.json.tmp`, say):
// such a sibling would cancel the run, hide its transcript or make every
// record write fail, so it is not copied.
bool is_run_dir_entry_name(std::string_view name);

// Prepares the run's work checkout, in this order:
//  1. the person's checkout of `context.repo` (`repo_checkout`'s error
//     unchanged), opened once for every step below that reads or changes
//     it (libgit2's error when it cannot be opened);
//  2. with a sync remote, the default branch synced from it, logged as
//     "sync: {status}"; a failed sync is logged as "remote sync failed, using
//     the local base: {error}" and the run goes on from the local branch;
//  3. "cloning {repo}" logged;
//  4. the default branch ("main" when none is found), which is also the
//     branch the deny script protects;
//  5. the work checkout at `context.checkout`, the run branch made from the
//     default branch, its commit stored as `context.base` (a failure under
//     "making the work checkout on {branch} from refs/heads/{default}"),
//     and the person's object store it borrows as `context.borrowed_objects`;
//     made by descriptor (`git::make_run_checkout`), the exclude lines in its
//     `.git/info/exclude` from the start;
//  6. `context.earlier_tip`: the run branch's tip in the person's repository,
//     none when it has no such branch; the checkout pinned in `context.pin`
//     by the directories it was made as, with its exclude and alternates
//     files as ovrin wrote them (so the guard is laid in that checkout or
//     none);
//  7. each sibling copied into `<run dir>/<its directory name>` and logged as
//     "cloned sibling {name}"; one whose destination exists is skipped
//     silently, one whose name is a run-directory entry is skipped with
//     "sibling `{text}` skipped — `{name}` is a file of the run itself"; a
//     sibling without a usable name fails with "sibling `{text}` has no
//     usable directory name", a failed copy under "cloning sibling {text}";
//  8. the guard's files built into `context.guard` (the deny script
//     protecting the default branch of step 4 and the registry's checkouts,
//     the settings naming it as the hook through `hook_interpreter`, the
//     commit-msg hook) and laid (`lay_guard`): `<run dir>/ovrin-deny.py`,
//     `<run dir>/ovrin-settings.json`, the hook in `.git/hooks` with
//     `core.hooksPath` set in the checkout's own configuration so that a
//     machine-wide hooks directory does not make git skip it;
//  9. the guard proven (`prove_guard`), and with the sandbox switch on and a
//     gate, the gate's confinement proven (`prove_gate_sandbox`).
// A step that fails ends the preparation with its error; what was written
// stays.
void prepare_work_checkout(RunContext& context);

} // namespace ovrin::run
