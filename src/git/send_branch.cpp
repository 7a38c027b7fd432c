/*
 * Resolves a branch tip to a commit id, then takes one of two routes. A remote that normalizes to
 * a local path is opened and published into, and any other is pushed to through libgit2. The
 * overload taking a path opens the repository, settles the tip and hands both to the other one.
 */
#include "git/send_branch.hpp"

#include "base/error.hpp"
#include "git/libgit.hpp"
#include "git/network/push.hpp"
#include "git/publish.hpp"
#include "git/remote_url.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

#include <fmt/format.h>

namespace ovrin::git {

namespace {

void publish_into_local_remote(git_repository& repo, const fs::path& remote_path,
                               const std::string& branch, const std::string& tip) {
  run_git_operation([&] {
    Repository remote = open_repository(remote_path);
    const std::string current = rev_parse(*remote, "refs/heads/" + branch);
    // Stays nullopt when the remote has no such branch, since `rev_parse` answers that with empty
    // text.
    std::optional<std::string> expected;
    if (!current.empty()) expected = current;
    // No default branch: a local remote's own default branch is not the
    // person's, so the refusal to publish onto it does not apply here.
    publish_commit(repo, *remote, branch, tip, expected, "");
  });
}

} // namespace

std::string send_branch_to_remote(git_repository& repo, const fs::path& repository,
                                  const std::string& remote, const std::string& branch,
                                  const std::string& tip) {
  // Parsed before the route is chosen, so a malformed tip fails for local remotes too, although
  // only the push uses `id`.
  const git_oid id = parse_object_id(tip);
  if (std::optional<std::string> path = normalize_remote_url(remote)) {
    publish_into_local_remote(repo, *path, branch, tip);
    return remote_for_display(*path);
  }
  return run_git_operation([&] {
    const std::string destination = push_url(repo, remote);
    const std::vector<PushOutcome> outcomes =
        push_branch(repo, remote, {PushUpdate{"refs/heads/" + branch, id, NoLease{}}});
    // A refusal arrives as data in the outcomes, so it has to be turned into an error here.
    if (push_refused(outcomes)) throw Error(push_outcome_line(outcomes));
    return remote_for_display(destination);
  });
}

std::string send_branch_to_remote(fs::path repository, std::string remote, std::string branch,
                                  std::optional<std::string> tip) {
  Repository repo = run_git_operation([&] { return open_repository(repository); });
  if (!tip) {
    const std::optional<git_oid> id =
        run_git_operation([&] { return resolve_revision(*repo, "refs/heads/" + branch); });
    if (!id) throw Error(fmt::format("no `{}` in {}", branch, repository.string()));
    // From here on the tip is a fixed id; a later move of the branch does not change what is sent.
    tip = oid_hex(*id);
  }
  return send_branch_to_remote(*repo, repository, remote, branch, *tip);
}

} // namespace ovrin::git
