/*
 * Sends one branch by one of two routes. The branch is resolved to a commit first, so a missing
 * branch fails before the remote is looked at; the form of the remote then picks an in-process
 * publish or a network push.
 */
#include "git/push_task.hpp"

#include "base/error.hpp"
#include "git/libgit.hpp"
#include "git/publish.hpp"
#include "git/push.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>

namespace ovrin::git {

namespace {

std::string publish_into_local_remote(const fs::path& work, const fs::path& remote_path,
                                      const std::string& branch) {
  const std::string current = rev_parse(remote_path, "refs/heads/" + branch);
  std::optional<std::string> expected;
  // Empty text means the remote has no such branch: `expected` stays nullopt and the publish may
  // only create it. Otherwise a move after this read ends in a stale_ref error.
  if (!current.empty()) expected = current;
  // No default branch: a local remote's own default branch is not the
  // person's, so the refusal to publish onto it does not apply here.
  publish_branch(work, remote_path, branch, expected, "");
  return "";
}

} // namespace

std::string send_branch_to_remote(fs::path work, std::string remote, std::string branch) {
  const git_oid tip = run_git_operation([&] {
    Repository repo = open_repository(work);
    std::optional<git_oid> id = resolve_revision(*repo, "refs/heads/" + branch);
    if (!id) throw Error(fmt::format("no `{}` in the work checkout", branch));
    return *id;
  });
  if (std::optional<std::string> path = normalize_remote_url(remote))
    return publish_into_local_remote(work, *path, branch);
  // Pushes the commit resolved above, even if the branch has moved in the checkout since.
  return run_git_operation([&] {
    Repository repo = open_repository(work);
    const std::vector<PushOutcome> outcomes =
        push_branch(*repo, remote, {PushUpdate{"refs/heads/" + branch, tip, NoLease{}}});
    std::string line = push_outcome_line(outcomes);
    if (push_refused(outcomes)) throw Error(std::move(line));
    return line;
  });
}

} // namespace ovrin::git
