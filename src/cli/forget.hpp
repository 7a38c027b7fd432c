#pragma once
// `ovrin forget <name>`: hand a repository back to the person. The runner
// stops knowing it, and nothing of the person's work goes: only the four
// things the runner itself put there are removed (the `[repos.<name>]`
// stanza, the loop memory, the registry entry and its own pre-receive hook,
// in that order); the checkout, its branches, the run records and the task
// files stay, so `ovrin add` later picks the work list up again.

#include "cli/commands.hpp"
#include "workspace/workspace.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::cli {

// What forgetting a repository would touch and keep, drawn up before
// anything changes.
struct ForgetPlan {
  std::string name;
  std::filesystem::path checkout;
  std::size_t unmerged = 0; // run branches not merged into the default branch
  std::size_t runs = 0;     // run records of the repository
  std::size_t tasks = 0;    // task files in its task directory
  bool stanza = false;      // operator.toml loads and has [repos.<name>]
  bool memory = false;      // memory/<name>.json exists
  bool hook = false;        // its hooks directory holds a pre-receive of ours
  // Another registered name for the same checkout, or for another worktree
  // of its repository (`hook_kept_for_worktree`): the hook protects that one
  // too, so it stays.
  std::optional<std::string> hook_kept_for;
  bool hook_kept_for_worktree = false;
};

// The plan as printed, one line each, labels padded to one column.
std::vector<std::string> forget_plan_lines(const ForgetPlan& plan);

// The pid in `<home>/locks/<name>.lock` when that process is alive (and, when
// the file records one, started at the recorded time); nothing for a missing,
// unreadable or unparsable file, a pid outside 1..2147483647 or a dead owner.
std::optional<long long> live_lock_pid(const std::filesystem::path& home, std::string_view name);

// Prints the plan with `--dry-run`; otherwise removes the four items (the
// hook only while no other registered name uses the checkout) and prints
// what happened. Refuses, before writing anything, an unregistered
// name and a repository with a run in flight.
void forget_command(workspace::Workspace& workspace, const command::Forget& command);

} // namespace ovrin::cli
