#pragma once
// The gate: the repository's own test command, which decides when a run is
// done. The turn loop runs it before the first turn of `fix` and `task` runs
// and after every turn; a run passes only on a passing gate. When neither the
// task nor the repository's stanza names one, it is inferred from the
// manifests committed on the default branch.
//
// The gate runs code the assistant wrote, so it is held on a short leash:
// `/bin/sh -c` in the work checkout, in a process group of its own that is
// killed whole at the timeout, standard input from /dev/null, none of the
// variables the assistant is denied in its environment (its output goes back
// to the assistant; see child_env.hpp) nor the assistant's own login, and
// only the tail of its output kept, with every known secret value in it
// masked (base/secret_values.hpp). A run with `--sandbox` confines it further
// (gate_sandbox.hpp).

#include "base/semaphore.hpp"
#include "workspace/workspace.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace ovrin::run {

struct RunContext;
struct GateSandbox;

// One run of the gate. A gate that could not start, was killed or was
// stopped is a failing result whose output says so.
struct GateResult {
  bool pass = false;  // exit status 0, or no gate at all
  std::string output; // what the model is shown; at most `gate_output_chars`
  bool operator==(const GateResult&) const = default;
};

// The characters of output a gate result keeps, from the end.
inline constexpr std::size_t gate_output_chars = 8000;
// A gate is always given at least this long.
inline constexpr std::uint64_t least_gate_timeout_secs = 30;
// The output of a blank gate, which passes.
inline constexpr std::string_view no_gate_output = "(no gate configured)";
// The output of a gate given up because a stop was requested.
inline constexpr std::string_view gate_stopped_output = "the gate was stopped before it finished";

// "the gate could not be run: {}"
std::string gate_not_run_output(std::string_view reason);
// "the gate was killed after {}s — it must stay cheap"
std::string gate_killed_output(std::uint64_t secs);

// The gate the committed root of the default branch of the checkout at
// `checkout` suggests, first match wins: `pyproject.toml` gives "uv run
// --frozen pytest -q" beside a `uv.lock`, else "python3 -m pytest -q";
// `Cargo.toml` "cargo test --workspace"; `go.mod` "go test ./...";
// `package.json` "npm test"; nothing else "" (no gate). Files only in the
// working tree are not seen. Never fails: a checkout that cannot be read
// infers no gate.
std::string infer_gate_at(const std::filesystem::path& checkout);

// The same for a registered repository; "" for a name not registered.
std::string infer_gate(const workspace::Workspace& workspace, std::string_view repo);

// The whole text when it has at most `gate_output_chars` characters, else
// its last `gate_output_chars` characters; a character is never split (an
// invalid byte counts as one).
std::string last_chars(std::string_view text);

// Runs `gate` (trimmed) once in `checkout`. A blank gate passes with
// `no_gate_output` at once. Otherwise a slot of `slots` (when given) is held
// while the gate runs; the wait for it does not count toward the timeout,
// which is `timeout_secs` raised to `least_gate_timeout_secs` and counted
// from the spawn. The output is standard output, a line feed and standard
// error, each decoded lossily, masked, trimmed, cut by `last_chars`. A stop
// requested on `stop` (while waiting for a slot or running) kills the gate
// and gives `gate_stopped_output`. Everything the gate started, even what
// left its process group or session, has ended when it returns. Fails only
// when that cannot be vouched for (the keeper that holds them was killed).
// With `sandbox`, the gate runs confined by it (gate_sandbox.hpp); where the
// confinement cannot start, the gate fails with bubblewrap's answer as its
// output, and never runs unconfined.
GateResult run_gate_command(std::string_view gate, const std::filesystem::path& checkout,
                            std::uint64_t timeout_secs, Semaphore* slots, std::stop_token stop = {},
                            const GateSandbox* sandbox = nullptr);

// `run_gate_command` with the run's gate, gate timeout and gate slots, in
// its work checkout; confined when the run has the sandbox switch on.
GateResult run_gate(const RunContext& context, std::stop_token stop = {});

} // namespace ovrin::run
