#pragma once
// The gate of a run with `--sandbox`, confined by bubblewrap. The gate runs
// code the assistant wrote (a Makefile, a test, a package script) after
// every turn, outside the assistant's own sandbox: unconfined, it would be
// the way around that sandbox, and a gate that moved the person's `main`
// could still say "passed". Confined, it sees the machine read-only, writes
// only in the work checkout and a private `/tmp` (its `TMPDIR`), and does not
// see what the assistant's sandbox hides (sandbox_places.hpp): a directory
// there is an empty read-only one, a file cannot be read, an absent place
// cannot be made. It gets its own process ids and `/proc` (no reading the
// runner's environment through another process), a new session (no typing
// into the person's terminal) and no capabilities, even as root. The network
// stays as the unconfined gate has it: a gate that fetches what it needs
// still can; the session's runtime directory is a private one, so the
// user's message bus cannot start a command outside for it.
//
// A run that asked for the sandbox is confined or runs no gate: where
// bubblewrap cannot run, the preparation proves it and the run fails before
// its first turn, in the words the assistant's own sandbox uses.

#include "run/run_context.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// The program that confines the gate, looked up in the absolute directories
// of `PATH` only: a relative one would be looked up from the work checkout,
// where the assistant could leave a `bwrap` of its own that confines nothing.
inline constexpr std::string_view confining_program = "bwrap";

// What is said where `PATH` has no `bwrap`.
inline constexpr std::string_view confining_program_missing =
    "it is not in any absolute directory of `PATH`";

// What one confined run of the gate may touch, and what confines it.
struct GateSandbox {
  // The confining program; empty when there is none.
  std::filesystem::path program;
  // Written by the gate; its working directory.
  std::filesystem::path checkout;
  // Shown read-only even inside a hidden place: the objects the checkout
  // borrows from the person's repository. Empty for none.
  std::filesystem::path borrowed_objects;
  // Not shown: `sandbox_protected_places`.
  std::vector<std::filesystem::path> hidden;
  // Given an empty, writable place of the gate's own instead: the session's
  // runtime directories (`XDG_RUNTIME_DIR`, `/run/user/<uid>`), whose
  // sockets (the user's message bus, which starts services on request, and
  // the agents) would run or sign things outside the confinement.
  std::vector<std::filesystem::path> private_dirs;
};

// The confinement of `context`'s gate now: its work checkout, the objects it
// borrows, the protected places as they stand (a run started since the
// last gate is hidden too), and the session's runtime directories that
// exist.
GateSandbox gate_sandbox(const RunContext& context);

// The argv that runs `command` (argv[0] a path) confined by `sandbox`, in
// its checkout; `sandbox.program` must not be empty. Every path is taken as the machine resolves
// it, so a place reached through a symbolic link is hidden where it really is.
std::vector<std::string> confined_argv(const GateSandbox& sandbox,
                                       const std::vector<std::string>& command);

// The `TMPDIR` of a confined gate: its private, writable `/tmp`.
inline constexpr std::string_view confined_tmpdir = "/tmp";

// "sandbox required but unavailable — `bwrap` cannot confine the gate: {} —
// install bubblewrap where user namespaces are allowed, or run without
// `--sandbox`", `answer` being what bubblewrap said (or why it could not be
// started).
std::string gate_sandbox_unavailable(std::string_view answer);

// Runs `/bin/true` confined exactly as the gate will be, with the gate's
// environment. Throws a misconfigured Error (`gate_sandbox_unavailable`)
// when it does not end with status 0.
void prove_gate_sandbox(const GateSandbox& sandbox);

} // namespace ovrin::run
