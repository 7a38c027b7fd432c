#include "run/run_context.hpp"

#include "base/error.hpp"
#include "workspace/run_log.hpp"

#include <exception>
#include <fmt/format.h>

namespace ovrin::run {

void save_run_progress(RunContext& context) {
  context.record.iteration = context.iteration;
  context.record.cost_usd = context.spent_usd;
  context.record.commits = context.commits;
  // A checkpoint is a side duty: losing one costs a stale `run.json` for a
  // turn, while failing the run would lose the work itself.
  std::string failure;
  try {
    workspace::write_run_record(context.record, context.run_dir);
    return;
  } catch (const Error& e) {
    failure = e.render();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  workspace::append_run_log(context.run_dir, fmt::format("checkpoint not saved: {}", failure));
}

} // namespace ovrin::run
