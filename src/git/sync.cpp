#include "git/sync.hpp"

#include "base/text.hpp"
#include "git/advance.hpp"
#include "git/default_branch.hpp"
#include "git/refs.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>

namespace ovrin::git {

namespace {

int collect_remote_url(const git_config_entry* entry, void* payload) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(payload);
  // "remote.<name>.url": the name is everything between the first and the
  // last dot, and keeps its case.
  const std::string_view key = entry->name;
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos || last <= first + 1) return 0;
  out->emplace_back(text::decode_lossy(key.substr(first + 1, last - first - 1)),
                    text::decode_lossy(entry->value != nullptr ? entry->value : ""));
  return 0;
}

// What follows "BEHIND n — " when the checkout could not be advanced. Local
// changes in the way are met most and keep their short form; any other
// refusal says what it is and how to clear it, since committing or stashing
// would not help with it.
std::string behind_note(std::uint32_t behind, const AdvanceRefusal& refused,
                        const fs::path& checkout) {
  if (refused.hint == local_changes_hint(checkout))
    return fmt::format("fetched; you are {} behind — {}", behind, refused.hint);
  return fmt::format("fetched; you are {} behind — {} — {}", behind, refused.reason, refused.hint);
}

SyncBlocked blocked_by(std::uint32_t behind, const AdvanceRefusal& refused,
                       const fs::path& checkout) {
  return SyncBlocked{refused.reason, behind_note(behind, refused, checkout)};
}

std::string prefix8(const std::string& id) {
  return id.substr(0, 8);
}

} // namespace

std::vector<std::pair<std::string, std::string>> list_remote_urls(git_repository& repo) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  return run_git_operation_or(Pairs{}, [&] {
    git_config* raw = nullptr;
    check(git_repository_config_snapshot(&raw, &repo));
    Config config(raw);
    Pairs pairs;
    check(
        git_config_foreach_match(config.get(), "^remote\\..+\\.url$", collect_remote_url, &pairs));
    return pairs;
  });
}

std::pair<std::uint32_t, std::uint32_t>
count_ahead_behind(git_repository& repo, const std::string& branch, const std::string& tracking) {
  using Counts = std::pair<std::uint32_t, std::uint32_t>;
  return run_git_operation_or(Counts{0, 0}, [&] {
    const std::optional<git_oid> local = resolve_revision(repo, "refs/heads/" + branch);
    const std::optional<git_oid> upstream = resolve_revision(repo, tracking);
    if (!local || !upstream) return Counts{0, 0};
    size_t ahead = 0;
    size_t behind = 0;
    check(git_graph_ahead_behind(&ahead, &behind, &repo, &*local, &*upstream));
    return Counts{static_cast<std::uint32_t>(ahead), static_cast<std::uint32_t>(behind)};
  });
}

SyncReport sync_repo(git_repository& repo, const fs::path& path, const std::string& url,
                     const RetrySleep& sleep) {
  const std::string branch = default_branch(path, repo);
  const std::string before = branch_tip(repo, branch);

  std::optional<std::string> remote_name;
  const std::string wanted(text::trim(url));
  for (const auto& [name, candidate] : list_remote_urls(repo))
    if (text::trim(candidate) == wanted) {
      remote_name = name;
      break;
    }

  const std::string source = "refs/heads/" + branch;
  const std::string tracking = remote_name ? fmt::format("refs/remotes/{}/{}", *remote_name, branch)
                                           : std::string(upstream_ref_prefix) + branch;
  with_context(
      [&] {
        return fmt::format("fetching {} from {}", branch,
                           remote_name.value_or(remote_for_display(url)));
      },
      [&] {
        // A named remote's tracking branch follows the remote wherever it
        // goes, as git's own fetch does; the private one only moves forward,
        // so an upstream rewrite is noticed instead of followed.
        fetch_branch(repo, remote_name.value_or(url), source, tracking, remote_name.has_value(),
                     sleep);
      });

  SyncReport report;
  report.branch = branch;
  report.fetched = rev_parse(repo, tracking);
  report.before = before;
  report.after = before;
  std::tie(report.ahead, report.behind) = count_ahead_behind(repo, branch, tracking);
  if (report.behind == 0 || report.ahead != 0 || report.fetched.empty()) return report;

  // A symbolic default branch could only fail the final compare-and-swap,
  // checked out or not: it is refused before anything moves.
  if (const std::optional<std::string> points_to = symbolic_target(repo, source)) {
    AdvanceRefusal refused = symbolic_target_refusal(repo, path, branch, *points_to);
    // The branch its links end on may be one the remote does not have, so
    // no other default branch is suggested here.
    refused.hint = fmt::format(
        "ovrin syncs only a branch of its own — make `{}` one again, or update `{}` yourself",
        branch, short_ref_name(*points_to));
    report.blocked = blocked_by(report.behind, refused, path);
    return report;
  }

  // A bare repository's HEAD is no checkout; its linked worktrees are.
  const std::optional<fs::path> checkout = run_git_operation_or(
      std::optional<fs::path>{}, [&] { return checked_out_path(repo, branch); });
  if (!checkout) {
    with_context(fmt::format("advancing {}", branch),
                 [&] { set_branch(repo, source, report.fetched, before, "ovrin: sync"); });
  } else {
    report.checkout = *checkout;
    // The working tree is opened by the advance itself: it may be a linked
    // worktree, whose HEAD and index are not this handle's.
    if (std::optional<AdvanceRefusal> refused = advance_checkout(
            *checkout, branch, before, report.fetched, "ovrin: sync (fast-forward)")) {
      report.blocked = blocked_by(report.behind, *refused, *checkout);
      return report;
    }
  }
  report.after = branch_tip(repo, branch);
  return report;
}

SyncReport sync_repo(fs::path path, std::string url, const RetrySleep& sleep) {
  Repository repo = run_git_operation([&] { return open_repository(path); });
  return sync_repo(*repo, path, url, sleep);
}

std::string sync_status_line(const SyncReport& report) {
  if (report.blocked) return fmt::format("BEHIND {} — {}", report.behind, report.blocked->message);
  if (report.ahead == 0 && report.behind == 0) return "up to date";
  if (report.behind == 0) return fmt::format("ahead {} — push it yourself", report.ahead);
  if (report.ahead > 0)
    return fmt::format("DIVERGED {} ahead, {} behind — yours to merge", report.ahead,
                       report.behind);
  if (report.before == report.after) return "up to date";
  return fmt::format("{}..{}", prefix8(report.before), prefix8(report.after));
}

} // namespace ovrin::git
