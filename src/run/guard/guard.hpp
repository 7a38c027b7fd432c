#pragma once
// The guard that keeps an unattended assistant inside its throwaway checkout:
// the assistant's per-run settings file, which registers a PreToolUse hook,
// and that hook, the deny script, which reads each file or shell tool call
// and refuses the ones that would push to the default branch, retarget a
// remote, reach another host, read the machine's credentials or the runner's
// files, or touch the person's own checkouts. The builders only make text;
// the checkout preparation writes the files (the script with mode 0755).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// The deny script's file name, in the run's directory.
inline constexpr std::string_view deny_script_name = "ovrin-deny.py";

// The deny script compiled to bytecode by the hook's own interpreter, in the
// run's directory, and the small entry file the hook runs, which loads and
// runs it. Compiling two thousand lines of Python was most of what each tool
// call paid for the guard; the entry is read and compiled in no time.
inline constexpr std::string_view deny_bytecode_name = "ovrin-deny.pyc";
inline constexpr std::string_view hook_entry_name = "ovrin-hook.py";

// The assistant's settings file name, in the run's directory. It lives
// outside the work checkout, where nothing the assistant does to its tree
// (`git clean -fdx`, a stash, a commit of everything) reaches it, and where
// a repository's own `.claude/settings.local.json` stays as the repository
// has it.
inline constexpr std::string_view settings_file_name = "ovrin-settings.json";

// The assistant's settings file of the run whose directory is `run_dir`, as
// its argv names it.
std::filesystem::path guard_settings_path(const std::filesystem::path& run_dir);

// The guard's files as a run builds them once, at its preparation; every
// turn starts with exactly these bytes laid anew.
struct GuardFiles {
  std::string deny_script; // `<run dir>/ovrin-deny.py`, mode 0755
  // `<run dir>/ovrin-deny.pyc` and `<run dir>/ovrin-hook.py`, mode 0644; both
  // empty, and neither laid, when the interpreter could not compile the
  // script: the hook then runs the script itself.
  std::string deny_bytecode;
  std::string hook_entry;
  std::string settings;        // `<run dir>/ovrin-settings.json`, mode 0644
  std::string commit_msg_hook; // `<work checkout>/.git/hooks/commit-msg`, mode 0755
};

// The options the hook's interpreter runs with: isolated (`-I`: neither the
// script's own directory, where the assistant can write, nor the user's
// site directory, nor any PYTHON* variable is looked at), without the site
// module and the `.pth` files it runs (`-S`), and writing no bytecode (`-B`).
// A module planted beside the script could otherwise answer for `json` or
// `re` and let every call through.
inline constexpr std::string_view hook_interpreter_options = "-I -S -B";

// The command the settings give the assistant to run the hook: `interpreter`
// (a Python 3), `hook_interpreter_options` and the script's absolute path,
// each as it is when it holds only [A-Za-z0-9/._-], else quoted for the shell
// that runs hook commands (a home with a space in it would otherwise run
// nothing, and a hook that does not run lets every call through). Throws
// Error when a path is not valid UTF-8: the settings are JSON text and could
// not name it, so the run would go unguarded.
std::string guard_hook_command(std::string_view interpreter, const std::filesystem::path& script);

// The text of the run's settings file: compact JSON, keys in byte order, no
// newline at the end; hooks said to stay on, and the deny script's hook.
// With `sandbox`, the assistant's own sandbox is switched on and hides the
// machine's credentials and `protected_roots`: the registry's checkouts root
// and every registered checkout, and the runner's files where its home is;
// no command may then run outside it, and where it cannot start the
// assistant runs none. Never fails.
std::string write_guard_settings(std::string_view hook_command, bool sandbox,
                                 const std::vector<std::string>& protected_roots);

// Where a run stands in the runner's home. Every file under `home` is the
// runner's (its configuration, task store, memory, reports, other runs, this
// run's own records and guard), except the copies the run works in: its work
// checkout and its sibling copies. Both are absolute paths.
struct RunPlaces {
  std::string home;
  std::vector<std::string> own_copies;
};

// The text of the deny script protecting `protected_branch` (the default
// branch), `protected_roots` and the runner's files around the run's own
// copies in `places`, and refusing calls that touch the guard's own files.
// Without a home in `places`, the script still keeps the assistant out of
// `~/.ovrin`. Never fails.
std::string write_deny_script(std::string_view protected_branch,
                              const std::vector<std::string>& protected_roots,
                              const RunPlaces& places = {});

// The text of the hook's entry: it runs the deny script from the bytecode at
// `bytecode` (a header of the interpreter's own bytecode magic, then the
// marshalled code) as if the script itself were run, and only when the file
// holds exactly `bytecode_bytes` (their BLAKE2b is in the text). A bytecode
// that is missing, changed, cut, damaged or written for another Python, and
// anything the script raises while it loads, deny the call: a hook that
// fails lets it through. Never fails.
std::string write_hook_entry(const std::filesystem::path& bytecode,
                             std::string_view bytecode_bytes);

// The command the settings give the assistant to run the hook whose entry
// is `entry` (`write_hook_entry`): `interpreter`, `hook_interpreter_options`
// and the entry itself as the program (`-c`), so that the settings, passed
// on the assistant's command line, carry every byte that decides what runs.
// Throws as `guard_hook_command` does.
std::string guard_entry_command(std::string_view interpreter, std::string_view entry);

// `text` as a single-quoted Python string literal: backslash, quote and line
// feed escaped, and every other control character but tab written as an
// escape too, so no branch or path can end the literal or the line it is on.
// Bytes that are not UTF-8 become U+FFFD: Python refuses a source file that
// is not UTF-8.
std::string py_quote(std::string_view text);

} // namespace ovrin::run
