#pragma once
// A run as every caller starts it, by hand or from the work loop: the run
// engine carries it out, then a task run takes its place in the loop memory
// and the finished-run notice goes out. The `run` command, the loop's task
// runs and triage all come through here, so none of them can skip the memory
// or the notice.

#include "run/run_spec.hpp"
#include "run/turn_loop.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <memory>
#include <string_view>

namespace ovrin::run {

// Runs `spec` through the run engine and, once it returned a record, records
// a task run in the loop memory and sends the finished-run notice to
// `controls.notify`. An error of the run engine is thrown before either.
workspace::RunRecord execute_recorded_run(RunSpec spec,
                                          std::shared_ptr<const workspace::Workspace> workspace,
                                          std::string_view repo, const RunControls& controls);

} // namespace ovrin::run
