#pragma once
// The complete inputs of one run. The `run` command builds one from its
// options and the work loop from a task and the configuration; both start
// from `default_run_spec`, set what they know and hand it to the run by
// value. The run owns it from then on.

#include "base/semaphore.hpp"
#include "run/ladder.hpp"
#include "tasks/task.hpp"
#include "workspace/forge.hpp"
#include "workspace/run_id.hpp"
#include "workspace/run_mode.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

using workspace::Forge;
using workspace::is_run_id;
using workspace::new_run_id;
using workspace::parse_run_mode;
using workspace::RunMode;

struct RunSpec {
  // A `prompt` run's instructions, an `incident` run's evidence; may be blank
  // for the other modes.
  std::string prompt;
  // The gate command, run by /bin/sh in the work checkout; blank: no gate.
  std::string gate;
  // A pinned model; blank: none (a task's own `model` may pin instead).
  std::string model;
  workspace::LadderConfig ladder = default_ladder_config();
  // The assistant's executable; a bare name is looked up on the PATH.
  std::string claude_bin = "claude";
  // Local checkouts cloned beside the work checkout.
  std::vector<std::string> siblings;
  std::optional<tasks::Task> task;
  // The repository's tasks as the caller read them to start this run: a task
  // run's first prompt places its task among them, a triage run's lists the
  // unsettled ones as the work list. The store is read once for the run, by
  // whoever chose its work; the engine reads it again only after the turns,
  // to file what the final message asks for.
  std::vector<tasks::Task> repo_tasks;
  // The remote's URL, when the run branch is to be pushed there.
  std::optional<std::string> push_remote;
  // The remote's URL, when the base is to be synced from it first.
  std::optional<std::string> sync_remote;
  // An id the caller chose; none: the run makes one.
  std::optional<std::string> run_id;
  double budget_usd = 5.0;
  std::uint64_t turn_timeout_secs = 3600;
  std::uint64_t gate_timeout_secs = 1800;
  // The loop pass's gate slots, shared by its runs; none: gates run
  // unthrottled.
  std::shared_ptr<Semaphore> gate_slots;
  std::uint32_t max_iterations = 12;
  bool sandbox = false;
  bool pr = false;
  bool auto_merge = false;
  Forge forge = Forge::unset;
  RunMode mode = RunMode::prompt;
};

// The defaults above, with `claude_bin` from OVRIN_CLAUDE_BIN. Never fails.
RunSpec default_run_spec();

// The assistant's executable for the value of OVRIN_CLAUDE_BIN (nullptr when
// unset): the value untrimmed when it is valid UTF-8 and not blank, else
// "claude".
std::string claude_bin_from(const char* value);

} // namespace ovrin::run
