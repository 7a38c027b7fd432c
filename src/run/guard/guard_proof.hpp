#pragma once
// Proof that a run's guard works before the assistant gets a single turn.
// The assistant treats a hook that crashes, cannot be started or says
// nothing as "allow", so a deny script that does not run (no `python3`, an
// interpreter in its first line that does not exist, a path the shell cannot
// run, a settings file that names something else) would leave every tool
// call unguarded without a word. The proof asks the hooks exactly as the
// assistant would: the hook commands the written settings register for
// `Bash`, each run by `/bin/sh -c` in the work checkout with the environment
// the assistant gets, a tool-call event on standard input.

#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::run {

// The shell command whose refusal proves the guard: a push of the protected
// branch, "git push origin {branch}" (the branch quoted for the shell when
// it holds anything but [A-Za-z0-9/._-]).
std::string protected_push_command(std::string_view protected_branch);

// Feeds a `Bash` tool-call event of `protected_push_command` to every
// PreToolUse hook the settings file `settings` registers for `Bash`, each run
// in `checkout`, and returns
// when one of them denies it: exit status 2, or exit status 0 with a
// `permissionDecision` of "deny". Otherwise throws "the guard does not work —
// the assistant's tool calls would go unchecked, so the run starts no turn"
// over what was found: the settings could not be read, have a hook of a
// shape the assistant refuses (it then drops the whole file without a word:
// a `timeout` that is not a number, say), register no hook for `Bash`, or
// each hook let the push through (its exit status or signal, its standard
// error, or the time it ran out of).
void prove_guard(const std::filesystem::path& settings, const std::filesystem::path& checkout,
                 std::string_view protected_branch);

} // namespace ovrin::run
