#pragma once
// The run's guard, laid anew before every turn. Once a turn has run,
// everything in the work checkout is the assistant's, and so is whatever it
// can reach beside it in the run's directory: a `git clean -fdx`, a settings
// file emptied to `{}`, a deny script truncated, a hooks directory swapped
// for a link or a `core.hooksPath` of its own would otherwise carry into the
// next turn, which would start unguarded or make commits without the run's
// trailers. So each turn starts with the guard's files written again from
// ovrin's own bytes and read back. Nothing is written through a symbolic
// link: not at a file's name, not at its temporary sibling's, not at a
// directory on the way to it. What cannot be laid stops the run.

#include "run/run_context.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::run {

// The Python 3 the hook runs with: the first executable `python3` in an
// absolute directory of PATH, looked up once, at the run's preparation, so a
// `python3` planted later in a directory earlier on the PATH (`~/.local/bin`,
// say) is not the one that judges the calls. Named by the absolute path it
// reports for itself (`sys.executable`), so a version manager's shim is not
// run for every tool call; by the path it was found at when it cannot say.
// The bare name when there is none; the guard proof then says that the hook
// does not run.
std::string hook_interpreter();

// The deny script `script` (the text laid at `path`, which tracebacks name)
// compiled by `interpreter` into what the hook's entry loads: the
// interpreter's bytecode magic, then the marshalled code. Compiled by the
// interpreter the hook runs, so the bytecode is of its own version. Empty
// when it cannot be compiled (no interpreter, or one without CPython's
// import machinery): the hook then runs the script itself, only slower.
std::string compile_deny_script(std::string_view interpreter, std::string_view script,
                                const std::filesystem::path& path);

// Lays the guard of the run in `context` from the bytes of `context.guard`:
//  - `<run dir>/ovrin-deny.py` (mode 0755), `<run dir>/ovrin-deny.pyc` and
//    `<run dir>/ovrin-hook.py` when the script was compiled, and
//    `<run dir>/ovrin-settings.json` (mode 0644);
//  - `<work checkout>/.git/hooks/commit-msg` (mode 0755), the hooks
//    directory made anew when it is missing, a symbolic link or no directory;
//  - `core.hooksPath` in the checkout's `.git/config` set to that directory
//    and `remote.origin.pushurl` to `git::unpushable_origin`, then git asked,
//    in the checkout as the assistant runs it, that it takes its hooks from
//    there and pushes `origin` to that URL alone;
//  - `remote.origin.pushurl` of each of `context.sibling_copies` the same
//    way, and git asked the same about its pushes (a copy or `.git` that is
//    gone is left alone).
// Each file goes to a temporary sibling created exclusively, which is renamed
// over the file's name in a directory opened without following a link; the
// file is then read back and compared with what was written, bytes and mode.
// Anything that keeps the files from holding exactly those bytes (a run
// directory, checkout or `.git` that is now a link or no directory, a
// `.git/config` that is a link, a directory in a file's place, git taking
// its hooks from elsewhere or pushing `origin` anywhere) throws "the guard cannot be laid — the run
// starts no turn without it" over what was found.
void lay_guard(const RunContext& context);

} // namespace ovrin::run
