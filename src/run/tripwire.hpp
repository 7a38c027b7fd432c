#pragma once
// The run's tripwire on what steers ovrin's own steps from outside the
// checkout (run/steering.hpp). Armed before the first turn; checked after
// every turn and every gate, and once more before anything is published. A
// change ends the run at once: nothing more of ovrin's own runs on settings
// the assistant may have written, so no network step is taken and nothing
// is published. A person's own edit during a run trips it too: ovrin cannot
// tell who wrote the file, and says so.

#include "run/run_context.hpp"

#include <memory>
#include <string>
#include <vector>

namespace ovrin::run {

// The baseline of a pass over `repos` (registered names; one that cannot be
// opened is left out). Never fails.
std::shared_ptr<const SteeringBaseline>
take_steering_baseline(const workspace::Workspace& workspace,
                       const std::vector<std::string>& repos);

// The snapshot of everything that steers the run's later steps, taken now
// and kept in `context`, with the pass's `baseline` when there is one.
// Before the run's first turn.
void arm_tripwire(RunContext& context, std::shared_ptr<const SteeringBaseline> baseline = nullptr);

// Compares what steers the run with the snapshot, and with the pass's
// baseline. On a change: a copy of
// the file as it was goes into `<run dir>/steering-before/`, the log says what
// changed, unattended runs are held (workspace/run_hold.hpp), and it throws
// "{file} changed during the run — ovrin took no network step and published
// nothing …". A hold that appeared since the tripwire was armed (another
// run's tripwire sprang meanwhile) ends the run the same way. Does nothing
// when the tripwire was never armed.
void check_tripwire(RunContext& context);

} // namespace ovrin::run
