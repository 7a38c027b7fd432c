#pragma once
// One run from its first check to its permanent records: the repository
// checked, the run lock taken, the run named and its directory and first
// `run.json` made, the task marked `doing`; then the turn loop; then the
// landing: the status and summary settled, a passed and published branch
// merged when the spec allows it (never for a run started by hand), else
// offered for review when it reached the remote, the outcome written back
// into the task, the notices of a task that waits on a person, the children
// and proposals of the final message filed, the last `run.json` and the
// report line. Nothing after the turns changes the run's status; only a
// failure to write `run.json` ends it with an error.

#include "run/run_spec.hpp"
#include "run/turn_loop.hpp"
#include "run/verbs.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// Characters of the error kept in `detail` when the turn loop fails.
inline constexpr std::size_t failure_detail_chars = 500;

// The "SUBTASK:" lines of a final message.
std::vector<MarkerLine> subtask_lines(std::string_view final_text);

// The task note of a passed run whose commits reached no repository.
std::string unpublished_work_note(std::uint32_t commits, std::string_view why,
                                  std::string_view checkout);

// Carries out the run of `spec` on the registered repository `repo` and
// returns its final record, whatever its status. Errors, each before or
// instead of the landing: "no such repository `{repo}` — add it with `ovrin
// add {repo}`"; the run lock's refusal; "creating {run dir}"; any write of
// `run.json`. The lock file is gone when it returns, however it returns.
workspace::RunRecord execute_run(RunSpec spec,
                                 std::shared_ptr<const workspace::Workspace> workspace,
                                 std::string_view repo, const RunControls& controls = {});

} // namespace ovrin::run
