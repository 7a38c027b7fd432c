#pragma once
// What a run with `--sandbox` keeps from everything it runs: the machine's
// credentials, the person's checkouts and the runner's own files. One list
// for both confinements a sandboxed run has, the assistant's own sandbox
// (named in its settings, run/guard/guard.hpp) and the gate's (run/gate/gate_sandbox.hpp), so
// that what one hides the other cannot show.

#include "run/run_context.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// The machine's keys and logins, the assistant's own token file, and the
// runner's passphrase, task store, memory and reports, written as "~/..."
// for the assistant to expand.
inline constexpr std::array<std::string_view, 8> sandbox_denied_paths = {
    "~/.ssh",
    "~/.aws",
    "~/.config/gh",
    "~/.claude/.credentials.json",
    "~/.ovrin/backup.pass",
    "~/.ovrin/tasks",
    "~/.ovrin/memory",
    "~/.ovrin/reports",
};

// Logins the assistant's settings do not name (their list above is fixed)
// but the deny script keeps from the assistant as keys: git's stored
// credentials and netrc's. A confined gate runs the assistant's code, so it
// must not read them either, and put them into its output or on the network.
inline constexpr std::array<std::string_view, 3> gate_denied_logins = {
    "~/.git-credentials",
    "~/.config/git/credentials",
    "~/.netrc",
};

// What the sandbox hides besides `sandbox_denied_paths`: `roots` (the
// registry's root and every registered checkout), and the runner's home
// wherever `OVRIN_HOME` puts it: its configuration and registry, its task
// store, memory, reports, locks and hold, and every other run's directory as
// the home holds them now. The run's own directory stays: its checkout is
// in it. Absolute paths.
std::vector<std::string> sandbox_hidden(const RunContext& context,
                                        const std::vector<std::string>& roots);

// Every place of both lists and `gate_denied_logins` as a path of this
// machine, "~/" taken from `HOME`, with the registry's checkouts as
// `roots`: what a confined gate must not see.
std::vector<std::filesystem::path> sandbox_protected_places(const RunContext& context);

} // namespace ovrin::run
