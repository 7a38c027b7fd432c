#include "cli/merge.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/registered.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "tasks/writing.hpp"
#include "workspace/published_runs.hpp"

#include <fmt/format.h>

namespace ovrin::cli {

namespace {

std::string short_id(const std::string& id) {
  return id.empty() ? std::string("(empty)") : id.substr(0, 8);
}

std::string quoted_path(const std::filesystem::path& path) {
  return text::shell_quote(files::path_text(path));
}

// The landed branch is named, with the remote: a bare `git push` pushes
// whichever branch is checked out, and with no remote it has nowhere to go.
std::string send_on_hint(const std::filesystem::path& checkout, const std::string& target) {
  if (!git::origin_url(checkout)) return "it is local — the checkout has no remote to send it to\n";
  return fmt::format("it is local: `git -C {} push origin {}` sends it on\n", quoted_path(checkout),
                     text::shell_quote(target));
}

// Prints what the merge did; returns the branch tip that landed.
std::string report(const std::filesystem::path& checkout, const std::string& target,
                   const std::string& branch, const git::MergeOutcome& outcome) {
  if (const auto* refused = std::get_if<git::AdvanceRefusal>(&outcome))
    throw Error(fmt::format("{} — {}", refused->reason, refused->hint));
  if (const auto* up_to_date = std::get_if<git::UpToDate>(&outcome)) {
    out::print(fmt::format("{} already has {}\n", target, branch));
    return up_to_date->landed;
  }
  const auto& merged = std::get<git::Merged>(outcome);
  const std::string where = quoted_path(checkout);
  const std::string how = merged.checkout
                              ? std::string("your checkout was updated")
                              : fmt::format("ref moved — `git -C {} switch {}` to see it", where,
                                            text::shell_quote(target));
  out::print(fmt::format("{}: {}..{}  ← {}  ({})\n", target, short_id(merged.from),
                         short_id(merged.to), branch, how));
  out::print(send_on_hint(checkout, target));
  return merged.landed;
}

void delete_landed_branch(git_repository& repo, const std::filesystem::path& checkout,
                          const std::string& branch, const std::string& landed) {
  // A symbolic branch is only another name for the branch it points at.
  if (const auto points_to = git::symbolic_target(repo, "refs/heads/" + branch)) {
    out::print(fmt::format("kept {}: it is a symbolic ref to {}\n", branch,
                           git::short_ref_name(*points_to)));
    return;
  }
  try {
    git::delete_branch(checkout, branch, landed);
    out::print(fmt::format("deleted {}\n", branch));
  } catch (const Error& e) {
    const git::StaleRef* stale = e.payload<git::StaleRef>();
    if (e.kind() == ErrorKind::stale_ref && stale != nullptr && stale->now)
      out::print(fmt::format("kept {}: it moved to {} after it landed — a run published over it, "
                             "and that is not merged yet\n",
                             branch, git::oid_hex(*stale->now).substr(0, 8)));
    else
      out::print(fmt::format("kept {}: {}\n", branch, e.render()));
  }
}

// A run that ended without its gate passing published its work for a look,
// not for the default branch: landing it takes the person's word.
void refuse_unless_passed(const workspace::PublishedRun& run, const std::string& repo,
                          const std::filesystem::path& checkout, const std::string& target,
                          const std::string& branch, bool force) {
  if (force || run.status == workspace::RunStatus::passed) return;
  throw Error(fmt::format("run {} published `{}` and ended {} — its gate did not pass; look at it "
                          "with `git -C {} log -p {}..{}`, then land it all the same with `ovrin "
                          "merge {} {} --force`",
                          run.run_id, branch, text::printable(run.status.word()),
                          text::shell_quote(files::path_text(checkout)), target, branch, repo,
                          branch));
}

// The commit `branch` may land as: the one the newest run that published it
// recorded. Without one nothing vouches for what the branch holds, and only
// the person, with git, can take it.
std::string vouched_tip(const workspace::Workspace& ws, const std::string& repo,
                        const std::filesystem::path& checkout, const std::string& target,
                        const std::string& branch, bool force) {
  const std::optional<workspace::PublishedRun> run =
      workspace::latest_published_run(workspace::runs_dir(ws.home), repo, branch);
  if (run && run->tip) {
    refuse_unless_passed(*run, repo, checkout, target, branch, force);
    return *run->tip;
  }
  const std::string which =
      run ? fmt::format("run {} published `{}` in `{}` but recorded no commit for it", run->run_id,
                        branch, repo)
          : fmt::format("no run of ovrin published `{}` in `{}`", branch, repo);
  throw Error(fmt::format("{} — nothing vouches for what it holds; to land it all the same, look "
                          "at it with `git -C {} log -p {}..{}` and merge it with git: `git -C {} "
                          "merge {}`",
                          which, quoted_path(checkout), text::shell_quote(target),
                          text::shell_quote(branch), quoted_path(checkout),
                          text::shell_quote(branch)));
}

} // namespace

void merge_command(const workspace::Workspace& ws, const command::Merge& command) {
  if (!git::repo_is_usable(ws, command.repo))
    throw Error(fmt::format("no such repository `{}`", command.repo));
  const std::filesystem::path checkout = workspace::repo_checkout(ws, command.repo);
  git::Repository repo = git::run_git_operation([&] { return git::open_repository(checkout); });
  const std::string target = git::default_branch(checkout, *repo);
  // Landing the default branch on itself is always "already there", and
  // `--delete` would then take the person's main line away. Only a local
  // branch named as it is lands: a revision (`main~0`, `main^{}`) or a
  // spelling git would guess a branch from (`refs/heads/main`) could stand
  // for the default branch itself. Symbolic refs are followed to the end on
  // both sides: with main -> master, landing master is landing main.
  const auto refuse_the_default = [&](const std::string& which) {
    const std::string example = command.branch == "ovrin"
                                    ? std::string()
                                    : fmt::format(", e.g. `ovrin merge {} ovrin`", command.repo);
    return Error(fmt::format("{} the default branch of `{}` — name the run branch to land{}", which,
                             command.repo, example));
  };
  if (command.branch == target) throw refuse_the_default(fmt::format("`{}` is", target));
  const std::optional<std::string> named = git::local_branch_target(*repo, command.branch);
  if (!named) throw Error(fmt::format("no branch `{}` in {}", command.branch, checkout.string()));
  const std::string target_ref =
      git::local_branch_target(*repo, target).value_or("refs/heads/" + target);
  if (*named == "refs/heads/" + target)
    throw refuse_the_default(fmt::format("`{}` points at `{}`, which is", command.branch, target));
  if (*named == target_ref)
    throw refuse_the_default(
        fmt::format("`{}` is what `{}` points at, and `{}` is", command.branch, target, target));
  const std::string published =
      vouched_tip(ws, command.repo, checkout, target, command.branch, command.force);
  const std::string landed =
      report(checkout, target, command.branch,
             git::merge_run_branch(*repo, checkout, target, command.branch, published));

  bool moved = false;
  const auto still_landed = [&] {
    moved = git::branch_tip(*repo, command.branch) != landed;
    return !moved;
  };
  for (const std::string& id :
       tasks::mark_landed_tasks_done(ws.home, command.repo, command.branch, still_landed))
    out::print(fmt::format("task {}: review → done\n", id));
  if (moved)
    out::print(fmt::format("{} moved after it landed — its tasks stay in review until it is "
                           "merged too\n",
                           command.branch));
  if (command.delete_) delete_landed_branch(*repo, checkout, command.branch, landed);
}

} // namespace ovrin::cli
