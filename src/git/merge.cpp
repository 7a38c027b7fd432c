#include "git/merge.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/default_branch.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/tree_paths.hpp"

#include <fmt/format.h>
#include <set>

namespace ovrin::git {

namespace {

using ConflictIterator = Owned<git_index_conflict_iterator, git_index_conflict_iterator_free>;

std::optional<std::string> optional_id(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

// The repository a landing works in: the step's handle, and the path the
// person knows it by, for messages and for the cache of its default branch.
struct Landing {
  git_repository& repo;
  const fs::path& path;
};

std::optional<AdvanceRefusal> operation_in_progress(const Landing& at) {
  if (std::optional<std::string> operation = check_no_operation_in_progress(at.repo))
    return AdvanceRefusal{fmt::format("{} has {} in progress", at.path.string(), *operation),
                          "finish or abort it first"};
  return std::nullopt;
}

// Refuses, before the target moves, a tree that must never reach a working
// tree. Only what changes from `from` (none: everything) is walked, so the
// cost follows the change; a checked-out target is checked by its advance.
void validate_landing(git_repository& repo, const std::string& from, const std::string& to) {
  std::optional<git_oid> from_id;
  if (!from.empty()) from_id = parse_object_id(from);
  const git_oid to_id = parse_object_id(to);
  run_git_operation([&] { changed_paths_between(repo, from_id, to_id); });
}

// Moves the target from `from` (empty: it does not exist yet) to `to`: by
// compare-and-swap when no working tree has it checked out, else by
// advancing that working tree, which re-checks its position itself.
MergeOutcome move_target(const Landing& at, const std::string& target, const std::string& from,
                         const std::string& to, const std::string& landed,
                         const std::string& message, const std::string& context) {
  const std::optional<fs::path> checkout = run_git_operation_or(
      std::optional<fs::path>(), [&] { return checked_out_path(at.repo, target); });
  if (!checkout) {
    validate_landing(at.repo, from, to);
    with_context(context, [&] {
      set_branch(at.repo, "refs/heads/" + target, to, optional_id(from), message);
    });
    return Merged{from, to, landed, std::nullopt};
  }
  // The working tree is opened by the advance itself: it may be a linked
  // worktree, whose HEAD and index are not this handle's.
  if (std::optional<AdvanceRefusal> refused =
          advance_checkout(*checkout, target, from, to, message))
    return *refused;
  return Merged{from, to, landed, *checkout};
}

// `tip` lands by moving `target` from `base` (empty: no commit yet), which
// it descends from, as read once by the caller: the compare-and-swap of the
// move then refuses whatever changed since.
MergeOutcome fast_forward(const Landing& at, const std::string& target, const std::string& branch,
                          const std::string& base, const std::string& tip) {
  if (std::optional<AdvanceRefusal> refused = operation_in_progress(at)) return *refused;
  return move_target(at, target, base, tip, tip, fmt::format("ovrin: fast-forward to {}", branch),
                     fmt::format("moving {} to {}", target, branch));
}

MergeOutcome merge(const Landing& at, const std::string& target, const std::string& branch,
                   const std::string& base, const std::string& tip) {
  if (std::optional<AdvanceRefusal> refused = operation_in_progress(at)) return *refused;
  const auto merged = with_context(fmt::format("merging {} into {}", branch, target), [&] {
    return merge_commits(at.repo, base, tip, fmt::format("Merge branch '{}'\n", branch));
  });
  if (const auto* conflicts = std::get_if<MergeConflicts>(&merged))
    return AdvanceRefusal{fmt::format("merging `{}` into `{}` conflicts", branch, target),
                          fmt::format("conflicting: {}", text::join(conflicts->paths, ", "))};
  if (const auto* needs = std::get_if<NeedsMergeDriver>(&merged)) {
    std::vector<std::string> quoted;
    for (const std::string& driver : needs->drivers)
      quoted.push_back(fmt::format("`{}`", driver));
    return AdvanceRefusal{
        fmt::format("merging `{}` into `{}` needs the merge driver {} for {}", branch, target,
                    text::join(quoted, ", "), text::join(needs->paths, ", ")),
        fmt::format("merge it with git itself: `git -C {} merge {}`",
                    text::shell_quote(files::path_text(at.path)), text::shell_quote(branch))};
  }
  // The target moves against the base the merge was made on: if the person
  // committed meanwhile, the merge is stale and nothing moves.
  return move_target(at, target, base, std::get<std::string>(merged), tip,
                     fmt::format("ovrin: merge {}", branch),
                     fmt::format("moving {} to the merge of {}", target, branch));
}

// The paths whose entries differ between two trees, renames not followed.
std::set<std::string> changed_between(git_repository& repo, git_tree* from, git_tree* to) {
  git_diff* raw = nullptr;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  check(git_diff_tree_to_tree(&raw, &repo, from, to, &options));
  Diff diff(raw);
  std::set<std::string> paths;
  const std::size_t count = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    paths.insert(delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path);
  }
  return paths;
}

Tree tree_of(const git_commit& commit) {
  git_tree* raw = nullptr;
  check(git_commit_tree(&raw, &commit));
  return Tree(raw);
}

// A driver only git can run, for the paths both sides changed. git hands a
// path to a driver only when both sides changed it; text, binary and union
// are libgit2's own, and a name the configuration does not define falls
// back to the text merge in git too.
std::optional<NeedsMergeDriver> custom_merge_driver(git_repository& repo, const git_commit& ours,
                                                    const git_commit& theirs) {
  git_oid base_id;
  if (git_merge_base(&base_id, &repo, git_commit_id(&ours), git_commit_id(&theirs)) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Commit base = lookup_commit(repo, base_id);
  Tree base_tree = tree_of(*base);
  Tree our_tree = tree_of(ours);
  Tree their_tree = tree_of(theirs);
  const std::set<std::string> ours_changed = changed_between(repo, base_tree.get(), our_tree.get());
  const std::set<std::string> theirs_changed =
      changed_between(repo, base_tree.get(), their_tree.get());

  git_config* raw_config = nullptr;
  check(git_repository_config_snapshot(&raw_config, &repo));
  Config config(raw_config);
  const auto configured = [&](const std::string& key) -> std::optional<std::string> {
    const char* value = nullptr;
    if (git_config_get_string(&value, config.get(), key.c_str()) != 0) {
      git_error_clear();
      return std::nullopt;
    }
    return std::string(value);
  };
  const std::optional<std::string> default_driver = configured("merge.default");
  std::set<std::string> drivers;
  std::set<std::string> paths;
  for (const std::string& path : ours_changed) {
    if (theirs_changed.count(path) == 0) continue;
    const char* value = nullptr;
    check(git_attr_get(&value, &repo, GIT_ATTR_CHECK_FILE_THEN_INDEX | GIT_ATTR_CHECK_INCLUDE_HEAD,
                       path.c_str(), "merge"));
    std::optional<std::string> name;
    if (GIT_ATTR_HAS_VALUE(value))
      name = value;
    else if (GIT_ATTR_IS_UNSPECIFIED(value))
      name = default_driver;
    if (!name || *name == "text" || *name == "binary" || *name == "union") continue;
    if (!configured(fmt::format("merge.{}.driver", *name))) continue;
    drivers.insert(text::decode_lossy(*name));
    paths.insert(text::decode_lossy(path));
  }
  if (paths.empty()) return std::nullopt;
  return NeedsMergeDriver{{drivers.begin(), drivers.end()}, {paths.begin(), paths.end()}};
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

std::variant<std::string, MergeConflicts, NeedsMergeDriver>
merge_commits(git_repository& repo, const std::string& ours, const std::string& theirs,
              const std::string& message) {
  const git_oid ours_id = parse_object_id(ours);
  const git_oid theirs_id = parse_object_id(theirs);
  return run_git_operation([&]() -> std::variant<std::string, MergeConflicts, NeedsMergeDriver> {
    Commit our_commit = lookup_commit(repo, ours_id);
    Commit their_commit = lookup_commit(repo, theirs_id);
    if (std::optional<NeedsMergeDriver> needs =
            custom_merge_driver(repo, *our_commit, *their_commit))
      return *needs;
    // The defaults are git's: renames followed, several merge bases merged
    // into one first.
    git_merge_options options = GIT_MERGE_OPTIONS_INIT;
    git_index* raw_index = nullptr;
    check(git_merge_commits(&raw_index, &repo, our_commit.get(), their_commit.get(), &options));
    Index index(raw_index);
    if (git_index_has_conflicts(index.get())) return MergeConflicts{conflicting_paths(*index)};

    git_oid tree_id;
    check(git_index_write_tree_to(&tree_id, index.get(), &repo));
    git_tree* raw_tree = nullptr;
    check(git_tree_lookup(&raw_tree, &repo, &tree_id));
    Tree tree(raw_tree);
    // libgit2 has one identity for both roles; the author is named first.
    git_signature* raw_signature = nullptr;
    if (const int rc = git_signature_default(&raw_signature, &repo); rc != 0)
      throw Error("no author identity: set user.name and user.email", last_git_error(rc));
    Signature signature(raw_signature);
    const git_commit* parents[2] = {our_commit.get(), their_commit.get()};
    git_oid id;
    check(git_commit_create(&id, &repo, nullptr, signature.get(), signature.get(), nullptr,
                            message.c_str(), tree.get(), 2, parents));
    return oid_hex(id);
  });
}

std::variant<std::string, MergeConflicts, NeedsMergeDriver>
merge_commits(fs::path repo, std::string ours, std::string theirs, std::string message) {
  parse_object_id(ours);
  parse_object_id(theirs);
  return run_git_operation(
      [&] { return merge_commits(*open_repository(repo), ours, theirs, message); });
}

AdvanceRefusal moved_branch_refusal(const fs::path& path, std::string_view branch,
                                    std::string_view published, std::string_view now) {
  const std::string_view was = published.substr(0, 8);
  const std::string_view is = now.substr(0, 8);
  return AdvanceRefusal{
      fmt::format("`{}` moved after a run published it: published at {}, now at {}", branch, was,
                  is),
      fmt::format("see what changed with `git -C {} log -p {}..{}`; to land it all the same, merge "
                  "it with git: `git -C {} merge {}`",
                  text::shell_quote(files::path_text(path)), was, is,
                  text::shell_quote(files::path_text(path)), is)};
}

MergeOutcome merge_run_branch(git_repository& repo, const fs::path& path,
                              std::optional<std::string> target, std::string branch,
                              const std::string& published) {
  const Landing at{repo, path};
  const std::string into = target ? *target : default_branch(path, repo);
  if (const std::optional<std::string> points_to = symbolic_target(repo, "refs/heads/" + into))
    return symbolic_target_refusal(repo, path, into, *points_to);
  // The branch as it is named, never a revision git would make of the text.
  const std::string tip = local_branch_target(repo, branch) ? branch_tip(repo, branch) : "";
  if (tip.empty()) throw Error(fmt::format("no branch `{}` in {}", branch, path.string()));
  // Everything below goes by this one reading of the tip: the branch can
  // move again at any time, and what lands is what was compared here.
  if (tip != published) return moved_branch_refusal(path, branch, published, tip);
  const std::string base = branch_tip(repo, into);
  if (base == tip) return UpToDate{tip};
  if (!base.empty() && is_ancestor(repo, tip, base)) return UpToDate{tip};
  // A target with no commit yet has nothing to lose: it fast-forwards.
  if (base.empty() || is_ancestor(repo, base, tip))
    return fast_forward(at, into, branch, base, tip);
  return merge(at, into, branch, base, tip);
}

MergeOutcome merge_run_branch(fs::path repo, std::optional<std::string> target, std::string branch,
                              std::string published) {
  Repository opened = run_git_operation([&] { return open_repository(repo); });
  return merge_run_branch(*opened, repo, std::move(target), std::move(branch), published);
}

} // namespace ovrin::git
