#pragma once
// What the daemon does at most once per UTC day, remembered in
// `daemon-state.json`: the scheduled triage, closing proposals nobody acted
// on, the reminder of proposals waiting for review, the warning about task
// types that keep climbing the model ladder, and the review-debt notice.

#include "run/notices.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::loop {

// One repository whose work waits for the person too long.
struct ReviewDebt {
  std::string repo;
  std::uint32_t branches = 0;
  std::uint32_t proposals = 0;
  std::int64_t age_secs = 0; // of its oldest dated item
};

// The notice's body: per repository "{repo} {n} proposal(s) (oldest {age})"
// and "{repo} {n} branch(es) (oldest {age})" for the counts that are not 0,
// joined by ", "; the age "{days}d", or "< 1d" under a day.
std::string review_debt_body(const std::vector<ReviewDebt>& debts);

// Runs the chores that are due (each once per UTC day, as the state file
// says) for `config`. Never fails: a failure is logged and the next chore
// goes on.
void daemon_tick(const workspace::Workspace& workspace, const workspace::Operator& config,
                 const run::Notifier& notify = run::send_notification);

} // namespace ovrin::loop
