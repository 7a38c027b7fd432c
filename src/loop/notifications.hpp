#pragma once
// The notice of a finished run, sent after every run the loop, triage or the
// `run` command carried to its end, whatever its status.

#include "run/notices.hpp"
#include "workspace/run_record.hpp"

namespace ovrin::loop {

// Title "ovrin: {repo} {status}"; body "{commits} commits[, pushed {branch}]
// · ${cost:.2}\n{detail}"; good only for a passed run.
run::Notice finished_run_notice(const workspace::RunRecord& record);

// Hands the finished-run notice to `notify` (the sink when none is given).
// Never fails.
void notify_run_finished(const workspace::RunRecord& record,
                         const run::Notifier& notify = run::send_notification);

} // namespace ovrin::loop
