/*
 * Turns a finished run's record into a short message and hands it to a notifier, where anything
 * the notifier throws is dropped so that the caller carries on.
 */
#include "loop/notifications.hpp"

#include <fmt/format.h>

namespace ovrin::loop {

run::Notice finished_run_notice(const workspace::RunRecord& record) {
  const std::string pushed =
      record.pushed ? fmt::format(" commits, pushed {}", record.branch) : std::string(" commits");
  return run::Notice{
      fmt::format("ovrin: {} {}", record.repo, record.status.word()),
      fmt::format("{}{} · ${:.2f}\n{}", record.commits, pushed, record.cost_usd, record.detail),
      record.status == workspace::RunStatus::passed};
}

void notify_run_finished(const workspace::RunRecord& record, const run::Notifier& notify) {
  // An empty notifier is a valid way to ask for no notice at all.
  if (!notify) return;
  const run::Notice notice = finished_run_notice(record);
  try {
    notify(notice.title, notice.body, notice.good);
  } catch (...) {
    // A notice is a courtesy; the run is over and recorded either way.
  }
}

} // namespace ovrin::loop
