#pragma once
// Delivering a run's commits once its turns are over, whatever their outcome:
// the run branch is published from the work checkout into the person's own
// repository and, when the run names a remote, sent there as well. Only a
// checkout that is no longer the run's own, or a HEAD that left the run
// branch, fails the run here (nothing then leaves the checkout); every other
// outcome goes to the run log and to the flags the landing reads (publish
// before merge, remote before a review request).

#include "git/network/fetch.hpp"
#include "run/run_context.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ovrin::run {

// What became of the run's commits.
struct BranchDelivery {
  // On the run branch since the run's base (0 when it cannot be told).
  std::uint32_t commits = 0;
  // The run branch reached the person's repository.
  bool published = false;
  // It reached the run's remote too (a remote that is a local path counts).
  bool remote_pushed = false;
  // Why the commits reached no repository at all ("{:#}" of the publish
  // failure); nullopt when there were none or they were published.
  std::optional<std::string> unpublished_because;

  // The run made commits that now exist only in its own work checkout, which
  // is thrown away later: whoever settles the run must not report it done.
  bool work_unpublished() const { return commits > 0 && !published; }
};

// The seams a test replaces; empty members mean the real thing.
struct DeliveryHooks {
  // Waits between remote attempts (1, 2 and 4 seconds).
  git::RetrySleep sleep;
  // One remote attempt from the person's repository, sending the commit
  // `tip` as the branch and giving where it went: `git::send_branch_to_remote`.
  std::function<std::string(std::filesystem::path repository, std::string remote,
                            std::string branch, std::string tip)>
      send_to_remote;
};

// Opens the work checkout through its pin and settles the run branch against
// HEAD (`settle_run_branch`, whose refusals and "HEAD left the run branch"
// are thrown, nothing published), counting the commits from `context.base`
// to the branch's tip; with none, does nothing else. Commits that hold a
// known secret value are refused (`refuse_committed_secrets`, thrown, nothing
// published), and so is a gitlink the base lacks (`refuse_new_gitlinks`). Otherwise publishes the
// tip it settled and checked as `context.record.branch` (never the branch read again) into the
// person's checkout with `context.earlier_tip` as the expected value and logs "published
// {} into {person's checkout} ({} commits)" or "publishing failed: {:#}". When the person's branch
// moved meanwhile to an ancestor of the run's tip (the assistant pushed its own branch there
// mid-run), that value is expected instead; any other value stays a stale failure. Once published,
// and when the RunSpec has a `push_remote`, sends the published commit there as the branch from the
// person's repository, however the branch moved since (never from the work checkout, whose
// configuration is the assistant's), retrying network failures after 1, 2 and 4 seconds, and logs
// "pushed {} to {}" with where it really went, or "remote push failed: {:#}". Sets
// `context.commits`, `context.published` and the record's `commits`, `pushed`, `published_tip` (the
// commit the publish set the person's branch to) and `remote_pushed`. Each repository is opened
// once: the work checkout through its pin, the person's repository (an open that fails is a failed
// publish) for the publish and every remote attempt. Fails only as said above.
BranchDelivery push_run_branch(RunContext& context, const DeliveryHooks& hooks = {});

} // namespace ovrin::run
