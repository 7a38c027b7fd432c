#include "git/merge.hpp"

#include "base/text.hpp"
#include "git/branches.hpp"
#include "git/default_branch.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"

#include <fmt/format.h>
#include <set>

namespace ovrin::git {

namespace {

using Commit = Owned<git_commit, git_commit_free>;
using Index = Owned<git_index, git_index_free>;
using ConflictIterator = Owned<git_index_conflict_iterator, git_index_conflict_iterator_free>;
using Signature = Owned<git_signature, git_signature_free>;

Commit lookup_commit(git_repository& repo, const git_oid& id) {
  git_commit* raw = nullptr;
  check(git_commit_lookup(&raw, &repo, &id));
  return Commit(raw);
}

std::optional<std::string> optional_id(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<AdvanceRefusal> operation_in_progress(const fs::path& repo) {
  if (std::optional<std::string> operation = check_no_operation_in_progress(repo))
    return AdvanceRefusal{fmt::format("{} has {} in progress", repo.string(), *operation),
                          "finish or abort it first"};
  return std::nullopt;
}

// Refuses, before the target moves, a tree that must never reach a working
// tree. Only what changes from `from` (none: everything) is walked, so the
// cost follows the change; a checked-out target is checked by its advance.
void validate_landing(const fs::path& repo, const std::string& from, const std::string& to) {
  std::optional<git_oid> from_id;
  if (!from.empty()) from_id = parse_object_id(from);
  const git_oid to_id = parse_object_id(to);
  run_git_operation([&] {
    Repository r = open_repository(repo);
    changed_paths_between(*r, from_id, to_id);
  });
}

// Moves the target from `from` (empty: it does not exist yet) to `to`: by
// compare-and-swap when no working tree has it checked out, else by
// advancing that working tree, which re-checks its position itself.
MergeOutcome move_target(const fs::path& repo, const std::string& target, const std::string& from,
                         const std::string& to, const std::string& landed,
                         const std::string& message, const std::string& context) {
  const std::optional<fs::path> checkout = branch_checked_out_at(repo, target);
  if (!checkout) {
    validate_landing(repo, from, to);
    with_context(context,
                 [&] { set_branch(repo, "refs/heads/" + target, to, optional_id(from), message); });
    return Merged{from, to, landed, std::nullopt};
  }
  if (std::optional<AdvanceRefusal> refused =
          advance_checkout(*checkout, target, from, to, message))
    return *refused;
  return Merged{from, to, landed, *checkout};
}

MergeOutcome fast_forward(const fs::path& repo, const std::string& target,
                          const std::string& branch) {
  const std::string tip = branch_tip(repo, branch);
  if (tip.empty()) throw Error(fmt::format("no branch `{}` in {}", branch, repo.string()));
  const std::string base = branch_tip(repo, target);
  if (base == tip) return UpToDate{tip};
  if (!base.empty() && !is_ancestor(repo, base, tip))
    return AdvanceRefusal{fmt::format("`{}` has diverged from `{}`", branch, target),
                          "rebase or merge it in your own checkout first"};
  if (std::optional<AdvanceRefusal> refused = operation_in_progress(repo)) return *refused;
  return move_target(repo, target, base, tip, tip, fmt::format("ovrin: fast-forward to {}", branch),
                     fmt::format("moving {} to {}", target, branch));
}

MergeOutcome merge(const fs::path& repo, const std::string& target, const std::string& branch,
                   const std::string& base, const std::string& tip) {
  if (std::optional<AdvanceRefusal> refused = operation_in_progress(repo)) return *refused;
  const auto merged = with_context(fmt::format("merging {} into {}", branch, target), [&] {
    return merge_commits(repo, base, tip, fmt::format("Merge branch '{}'\n", branch));
  });
  if (const auto* conflicts = std::get_if<MergeConflicts>(&merged))
    return AdvanceRefusal{fmt::format("merging `{}` into `{}` conflicts", branch, target),
                          fmt::format("conflicting: {}", text::join(conflicts->paths, ", "))};
  // The target moves against the base the merge was made on: if the person
  // committed meanwhile, the merge is stale and nothing moves.
  return move_target(repo, target, base, std::get<std::string>(merged), tip,
                     fmt::format("ovrin: merge {}", branch),
                     fmt::format("moving {} to the merge of {}", target, branch));
}

std::vector<std::string> conflicting_paths(git_index& index) {
  git_index_conflict_iterator* raw = nullptr;
  check(git_index_conflict_iterator_new(&raw, &index));
  ConflictIterator iter(raw);
  std::set<std::string> paths;
  const git_index_entry* ancestor = nullptr;
  const git_index_entry* ours = nullptr;
  const git_index_entry* theirs = nullptr;
  int rc;
  while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, iter.get())) == 0) {
    const git_index_entry* any = ours != nullptr ? ours : theirs != nullptr ? theirs : ancestor;
    if (any != nullptr) paths.insert(text::decode_lossy(any->path));
  }
  if (rc != GIT_ITEROVER) check(rc);
  return {paths.begin(), paths.end()};
}

} // namespace

std::variant<std::string, MergeConflicts> merge_commits(fs::path repo, std::string ours,
                                                        std::string theirs, std::string message) {
  const git_oid ours_id = parse_object_id(ours);
  const git_oid theirs_id = parse_object_id(theirs);
  return run_git_operation([&]() -> std::variant<std::string, MergeConflicts> {
    Repository r = open_repository(repo);
    Commit our_commit = lookup_commit(*r, ours_id);
    Commit their_commit = lookup_commit(*r, theirs_id);
    // The defaults are git's: renames followed, several merge bases merged
    // into one first.
    git_merge_options options = GIT_MERGE_OPTIONS_INIT;
    git_index* raw_index = nullptr;
    check(git_merge_commits(&raw_index, r.get(), our_commit.get(), their_commit.get(), &options));
    Index index(raw_index);
    if (git_index_has_conflicts(index.get())) return MergeConflicts{conflicting_paths(*index)};

    git_oid tree_id;
    check(git_index_write_tree_to(&tree_id, index.get(), r.get()));
    git_tree* raw_tree = nullptr;
    check(git_tree_lookup(&raw_tree, r.get(), &tree_id));
    Tree tree(raw_tree);
    // libgit2 has one identity for both roles; the author is named first.
    git_signature* raw_signature = nullptr;
    if (const int rc = git_signature_default(&raw_signature, r.get()); rc != 0)
      throw Error("no author identity: set user.name and user.email", last_git_error(rc));
    Signature signature(raw_signature);
    const git_commit* parents[2] = {our_commit.get(), their_commit.get()};
    git_oid id;
    check(git_commit_create(&id, r.get(), nullptr, signature.get(), signature.get(), nullptr,
                            message.c_str(), tree.get(), 2, parents));
    return oid_hex(id);
  });
}

MergeOutcome merge_run_branch(fs::path repo, std::optional<std::string> target,
                              std::string branch) {
  const std::string into = target ? *target : default_branch(repo);
  const std::string tip = branch_tip(repo, branch);
  if (tip.empty()) throw Error(fmt::format("no branch `{}` in {}", branch, repo.string()));
  const std::string base = branch_tip(repo, into);
  if (base == tip) return UpToDate{tip};
  if (!base.empty() && is_ancestor(repo, tip, base)) return UpToDate{tip};
  // A target with no commit yet has nothing to lose: it fast-forwards.
  if (base.empty() || is_ancestor(repo, base, tip)) return fast_forward(repo, into, branch);
  return merge(repo, into, branch, base, tip);
}

} // namespace ovrin::git
