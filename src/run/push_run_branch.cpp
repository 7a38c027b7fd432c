#include "run/push_run_branch.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/stop_check.hpp"
#include "git/default_branch.hpp"
#include "git/network/network_failure.hpp"
#include "git/publish.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/send_branch.hpp"
#include "run/checkout_steps.hpp"
#include "workspace/run_log.hpp"

#include <exception>
#include <fmt/format.h>
#include <iterator>
#include <thread>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// Publishing compares the person's branch against the value it had when the
// run began. The checkout's `origin` cannot be pushed to, but an assistant
// may name the person's repository by its path and push its own branch there
// mid-run; the branch then holds an earlier commit of this very run. While
// the run holds its lock nobody else writes that branch, so such a value is
// taken as the expected one. Anything that is not part of the run's history stays a stale failure:
// it is someone else's work and is never overwritten.
git::PublishOutcome publish_run_branch(git_repository& work, git_repository& person,
                                       const std::string& branch, const std::string& tip,
                                       const std::optional<std::string>& earlier_tip,
                                       const std::string& default_branch) {
  try {
    return git::publish_commit(work, person, branch, tip, earlier_tip, default_branch);
  } catch (const Error& e) {
    const git::StaleRef* stale = e.payload<git::StaleRef>();
    if (e.kind() != ErrorKind::stale_ref || stale == nullptr || !stale->now ||
        stale->name != "refs/heads/" + branch)
      throw;
    if (!git::is_ancestor(work, *stale->now, git::parse_object_id(tip))) throw;
    return git::publish_commit(work, person, branch, tip, git::oid_hex(*stale->now),
                               default_branch);
  }
}

// A review request was asked for (a stanza's `pr = true`) but the run has
// nowhere to push: the branch stays in the person's checkout, and the log
// says so rather than leaving "published" to read as the whole story.
void log_review_request_without_remote(const RunContext& context) {
  if (!context.spec.pr) return;
  workspace::append_run_log(context.run_dir,
                            fmt::format("not pushed — no remote to push {} to (none is set, or "
                                        "`[remote] push = false`), so no pull request is opened",
                                        context.record.branch));
}

} // namespace

BranchDelivery push_run_branch(RunContext& context, const DeliveryHooks& hooks) {
  BranchDelivery delivery;
  // Settled again: the gate ran code the assistant wrote, after the last
  // sweep, and may have moved HEAD or the branch.
  const git::Repository work = restore_own_files_and_open_checkout(context);
  delivery.commits = settle_run_branch(context, *work);
  context.commits = delivery.commits;
  context.record.commits = delivery.commits;
  if (delivery.commits == 0) return delivery;
  // A secret value the assistant wrote into its work must not leave with it.
  refuse_committed_secrets(context, *work);
  // Nor a nested repository's work as a pointer to commits nobody else has.
  refuse_new_gitlinks(context, *work);

  const std::string& branch = context.record.branch;
  fs::path person;
  // The person's repository, opened once for the publish and the sending on.
  git::Repository person_repo;
  try {
    if (!context.workspace) throw Error("the run has no workspace");
    person = workspace::repo_checkout(*context.workspace, context.repo);
    person_repo = git::run_git_operation([&] { return git::open_repository(person); });
    // What landing and a review request later hold the branch to: the value
    // the publish itself set, never the branch read back afterwards.
    context.record.published_tip = git::published_tip(
        publish_run_branch(*work, *person_repo, branch, context.run_tip, context.earlier_tip,
                           git::default_branch(person, *person_repo)));
    delivery.published = true;
  } catch (...) {
    delivery.unpublished_because = describe_failure(std::current_exception());
    workspace::append_run_log(context.run_dir,
                              fmt::format("publishing failed: {}", *delivery.unpublished_because));
  }
  context.published = delivery.published;
  context.record.pushed = delivery.published;
  if (!delivery.published) return delivery;
  // Into the person's own repository: nothing has left the machine yet, so
  // the log says where the branch is rather than "pushed".
  workspace::append_run_log(context.run_dir,
                            fmt::format("published {} into {} ({} commits)", branch,
                                        files::path_text(person), delivery.commits));

  if (!context.spec.push_remote) {
    log_review_request_without_remote(context);
    return delivery;
  }
  const std::string& remote = *context.spec.push_remote;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      // From the person's repository, where the branch now is: the work
      // checkout's configuration would choose where the push goes, what runs
      // it and who is asked for credentials.
      // The commit the run published, which its checks saw: the person's
      // branch may have been moved since by anything that runs as the person.
      const std::string& tip = *context.record.published_tip;
      const std::string destination =
          hooks.send_to_remote
              ? hooks.send_to_remote(person, remote, branch, tip)
              : git::send_branch_to_remote(*person_repo, person, remote, branch, tip);
      delivery.remote_pushed = true;
      workspace::append_run_log(context.run_dir,
                                fmt::format("pushed {} to {}", branch, destination));
      break;
    } catch (...) {
      const std::string failure = describe_failure(std::current_exception());
      if (attempt < std::size(git::retry_waits) && !stop_check::requested() &&
          git::is_network_failure(failure)) {
        if (hooks.sleep)
          hooks.sleep(git::retry_waits[attempt]);
        else
          std::this_thread::sleep_for(git::retry_waits[attempt]);
        continue;
      }
      workspace::append_run_log(context.run_dir, fmt::format("remote push failed: {}", failure));
      break;
    }
  }
  context.record.remote_pushed = delivery.remote_pushed;
  return delivery;
}

} // namespace ovrin::run
