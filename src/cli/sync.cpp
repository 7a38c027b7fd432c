/*
 * Walks the chosen repositories in one loop, taking each from its remote URL through
 * `git::sync_repo` to a printed status line and a shared tally. The summary and the exit error are
 * both built from that tally once the loop ends.
 */
#include "cli/sync.hpp"

#include "base/error.hpp"
#include "base/output.hpp"
#include "git/registered.hpp"
#include "git/sync.hpp"
#include "run/remote.hpp"
#include "workspace/operator_config.hpp"
#include "workspace/workspace.hpp"

#include <fmt/format.h>
#include <optional>

namespace ovrin::cli {

namespace {

// Each repository raises at most one counter; one with nothing to move raises none, so the
// counters can sum to less than the total.
struct Tally {
  std::size_t updated = 0;
  std::size_t behind = 0;
  std::size_t diverged = 0;
  std::size_t failed = 0;
};

} // namespace

void sync_command(const workspace::Workspace& ws, const command::Sync& command) {
  const workspace::Operator config = workspace::load_operator_or_defaults(ws.home);
  const std::vector<std::string> names =
      command.repo ? std::vector<std::string>{*command.repo} : workspace::repo_names(ws);
  Tally tally;
  for (const std::string& name : names) {
    // Checked per turn, so repositories earlier in the list are already synced when this throws,
    // and no summary follows.
    if (!git::repo_is_usable(ws, name)) throw Error(workspace::unusable_repo_message(ws, name));
    const std::optional<std::string> url = run::resolve_remote(ws, &config, name);
    if (!url) {
      // `add` refuses a name already registered; `config` is what sets a
      // remote on one.
      out::print(fmt::format(
          "{}: FAILED — no remote (add one with `ovrin config {} --remote <url>`)\n", name, name));
      ++tally.failed;
      continue;
    }
    const std::filesystem::path checkout = workspace::repo_checkout(ws, name);
    git::SyncReport report;
    try {
      report = git::sync_repo(checkout, *url);
    } catch (const Error& e) {
      out::print(fmt::format("{}: FAILED — {}\n", name, e.render()));
      ++tally.failed;
      continue;
    }
    // Order decides: blocked wins over diverged, and ahead 2, behind 3 counts as diverged even if
    // `before` and `after` differ.
    if (report.blocked)
      ++tally.behind;
    else if (report.ahead > 0 && report.behind > 0)
      ++tally.diverged;
    else if (report.before != report.after)
      ++tally.updated;
    out::print(fmt::format("{}: {}\n", name, git::sync_status_line(report)));
  }
  out::print(fmt::format("\n{} repos · {} updated · {} behind · {} diverged · {} failed\n",
                         names.size(), tally.updated, tally.behind, tally.diverged, tally.failed));
  // Thrown after the summary so the totals still print.
  if (tally.failed > 0)
    throw Error(fmt::format("{} repositories could not be synced", tally.failed));
}

} // namespace ovrin::cli
