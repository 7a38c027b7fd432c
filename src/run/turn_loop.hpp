#pragma once
// The turn loop, the heart of a run: the work checkout prepared, the gate run
// before the first turn where the mode asks for it, then one assistant turn
// after another, each swept into a commit and followed by the gate, until the
// gate passes or something stops the run (a final-message verb, a gate that
// fails on the environment, a hung or transiently failing turn, the ladder
// out of rungs, the budget, the iteration cap, the cancel flag). The gate
// decides, never the model. Whatever the ending, once turns were taken a
// last look reads every file of the checkout and commits what it finds, and
// the run branch is published and pushed before the status is settled.

#include "run/checkout_steps.hpp"
#include "run/notices.hpp"
#include "run/push_run_branch.hpp"
#include "run/run_context.hpp"
#include "workspace/vocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

using workspace::RunStatus;

// A turn whose prompt tokens (input, cache read and cache creation) reach
// this many is under context pressure: 80% of a 200,000-token window.
inline constexpr std::uint64_t pressure_threshold_tokens = 160000;
inline constexpr std::uint64_t context_window_tokens = 200000;
// The model's final message is quoted in the run log up to this many
// characters.
inline constexpr std::size_t final_message_trace_chars = 400;

// What a run's caller may give besides its spec.
struct RunControls {
  // A stop requested here (Ctrl-C) kills the turn or gate in flight; the run
  // then ends `cancelled`, its commits published like any cancelled run's.
  std::stop_token stop;
  // Where the notices of a task that waits on a person go.
  Notifier notify = send_notification;
  // The seams of publishing and pushing.
  DeliveryHooks delivery;
  // What steered ovrin when the loop pass this run belongs to began
  // (run/tripwire.hpp): a run of a pass is compared with it too.
  std::shared_ptr<const SteeringBaseline> steering_baseline;
  // Told once the run has really begun: its lock is held and its record
  // (status `running`) written. The refusals before that never call it.
  std::function<void(const workspace::RunRecord&)> started;
};

// Whether the run in `run_dir` was asked to stop by `ovrin cancel`: anything
// at the flag's path counts, whatever its type or content; a path that cannot
// be examined does not.
bool cancel_flag_raised(const std::filesystem::path& run_dir);

// "Ovrin-Run: {run id}\n", then "Ovrin-Task: {task id}\n" when there is a
// task: the same trailers the work checkout's commit-msg hook stamps on the
// assistant's own commits.
std::string task_trailer(std::string_view run_id, std::string_view task_id);

// Runs the turns of the run in `context`, whose record (status `running`)
// has been written and whose lock is held, and returns how the run ended
// (never `running`). `run.json` is saved before every turn, once the turn's
// child has started (with its pid) and after every turn. Errors end the run
// at once, nothing published: preparing the work checkout, a guard that
// cannot be laid anew before a turn (`lay_guard`), and a turn that could not
// be run (spawning, the prompt, the stream). A `fix` run whose gate
// already passes, and a `task` run whose gate fails on the environment,
// return before any turn, nothing published.
RunStatus run_turns(RunContext& context, const RunControls& controls = {});

} // namespace ovrin::run
