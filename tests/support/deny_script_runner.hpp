#pragma once
// Runs a generated deny script the way the assistant does: one interpreter
// per tool call, the event on standard input.

#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::testing {

// What one run of the script gave.
struct HookResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The Python 3 interpreter `python3` on the PATH resolves to. Found once: a
// version manager's `python3` is a shell script that costs far more than the
// interpreter itself, once per call.
const std::string& python3();

// Runs `python3 <script>` with `event` on standard input.
HookResult run_hook(const std::filesystem::path& script, const std::string& event);

// The same for many events at once, a few interpreters at a time, each
// started as the guard's hook is: the script compiled once by ovrin into
// bytecode beside it, run through the hook's entry with the hook's options;
// the results come in the order of `events`.
std::vector<HookResult> run_hook_each(const std::filesystem::path& script,
                                      const std::vector<std::string>& events);

// The same, each run from the script's source with the hook's options, as
// the hook runs when there is no bytecode.
std::vector<HookResult> run_script_each(const std::filesystem::path& script,
                                        const std::vector<std::string>& events);

// The `permissionDecisionReason` of a denial printed by the script; empty
// when `out` is empty. A test fails (and this returns "<not a denial>") when
// `out` is anything else.
std::string denial_reason(const std::string& out);

// The id of the rule that refused, which a denial's reason names at its end
// ("… [rule push-protected-branch]"); empty when `out` is empty. A test fails
// (and this returns "<no rule>") when a denial names none.
std::string denial_rule(const std::string& out);

// The ids of every rule of the deny script at `script`, as its own table
// lists them, in byte order. A test fails when the script cannot list them,
// or when a row of its table refuses by a rule that has no reason.
std::vector<std::string> deny_rule_ids(const std::filesystem::path& script);

} // namespace ovrin::testing
