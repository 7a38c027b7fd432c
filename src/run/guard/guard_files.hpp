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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::run {

// What a `python3` says of itself: the interpreter it is, and the
// directory of its standard library.
struct InterpreterFacts {
  std::string executable;
  std::string stdlib;
};

// Whether the person's user can write what a hook under that interpreter
// runs: the interpreter or its directory, the standard library's directory
// or the modules the hook loads. Always so for root.
bool user_can_change(const InterpreterFacts& facts);

// The Python 3 the hook runs with, and whether the person's user can change
// it (then the guard is only as strong as that interpreter, and only the
// assistant's sandbox closes the gap).
struct HookInterpreter {
  std::string path;
  bool changeable = true;
  bool operator==(const HookInterpreter&) const = default;
};

// Of the interpreters `on_path` (in PATH order), then `system` (the
// machine's own, which PATH need not lead to), the first that `ask` can name
// and whose files `changeable` says the user cannot write, by the path it
// names itself. When there is none, the first of `on_path` (by the path it
// names itself, else as found), changeable; "python3" when PATH has none.
HookInterpreter choose_hook_interpreter(
    const std::vector<std::filesystem::path>& on_path,
    const std::vector<std::filesystem::path>& system,
    const std::function<std::optional<InterpreterFacts>(const std::filesystem::path&)>& ask,
    const std::function<bool(const InterpreterFacts&)>& changeable);

// The choice among every executable `python3` in an absolute directory of
// PATH and the system's own (`/usr/bin/python3`), looked up once, at the run's preparation: a
// `python3` planted later in a directory earlier on PATH (`~/.local/bin`,
// say) is not the one that judges the calls, and neither is one the user can
// write while the machine has another. Named by the absolute path it reports
// for itself (`sys.executable`), so a version manager's shim is not run for
// every tool call. Each candidate is asked with the assistant's environment,
// never the tokens.
HookInterpreter choose_hook_interpreter();

// The one line that says the guard runs under an interpreter the person's
// user can change, for `ovrin run` and `ovrin doctor`.
std::string changeable_interpreter_warning(std::string_view interpreter);

// `choose_hook_interpreter().path`.
std::string hook_interpreter();

// The deny script `script` (the text laid at `path`, which tracebacks name)
// compiled by `interpreter` into what the hook's entry loads: the
// interpreter's bytecode magic, then the marshalled code, without line
// numbers, which carries the script's regular expressions compiled by the
// same interpreter. Compiled by the interpreter the hook runs, so the
// bytecode is of its own version. Empty when it cannot be compiled (no
// interpreter, or one without CPython's import machinery): the hook then
// runs the script itself, only slower.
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
