/*
 * Answers what past runs published from their stored records: both queries ask the run-entry
 * helpers for just the fields they name, drop records that do not belong to their directory, and
 * accept a tip only if `is_commit_id` does.
 */
#include "workspace/published_runs.hpp"

#include "workspace/run_record.hpp"

#include <algorithm>

namespace ovrin::workspace {

namespace {

bool is_commit_id(std::string_view text) {
  // Abbreviated ids, upper-case digits and 64-digit ids all fail.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

} // namespace

std::vector<RunPublish> run_publishes(const std::filesystem::path& runs_dir) {
  const RecordFields fields{"id", "published_tip", "commits", "created_at"};
  return gather_run_entries<RunPublish>(
      runs_dir, fields, [](RunEntry&& entry) -> std::optional<RunPublish> {
        const RunRecord& r = entry.record;
        // The optional is tested before it is dereferenced.
        if (!entry.id_matches() || !r.published_tip || !is_commit_id(*r.published_tip))
          return std::nullopt;
        return RunPublish{r.id, *r.published_tip, r.commits};
      });
}

std::optional<PublishedRun> latest_published_run(const std::filesystem::path& runs_dir,
                                                 std::string_view repo, std::string_view branch) {
  const RecordFields fields{"id",         "repo",  "branch", "pushed", "published_tip",
                            "created_at", "status"};
  // Entries come newest first, so the first match is the answer. If its tip is unusable, it is
  // still returned without one; an older run's tip must not stand in for it.
  for (RunEntry& entry : list_run_entries(runs_dir, fields)) {
    const RunRecord& r = entry.record;
    if (!entry.id_matches() || r.repo != repo || r.branch != branch || !r.pushed) continue;
    PublishedRun run{r.id, std::nullopt, r.status};
    // Only an id is ever shown or compared: anything else in its place
    // vouches for nothing.
    if (r.published_tip && is_commit_id(*r.published_tip)) run.tip = r.published_tip;
    return run;
  }
  return std::nullopt;
}

} // namespace ovrin::workspace
