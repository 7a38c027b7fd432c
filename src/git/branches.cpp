/*
 * Turns reference listings into short branch names and looks up where a branch is checked out.
 * Listing overloads that take a path open the repository and pass it to the overload that takes an
 * open one, so the filtering is written once. Run branches are the unmerged case of the prefix
 * listing, with the default branch as base. Names keep the order of the sorted references; nothing
 * here sorts again.
 */
#include "git/branches.hpp"

#include "git/default_branch.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"

namespace ovrin::git {

std::vector<std::string> list_branches(git_repository& repo) {
  return run_git_operation_or(std::vector<std::string>(), [&] {
    std::vector<std::string> names;
    for (const RefEntry& entry : list_refs_sorted(repo, {"refs/heads/"}))
      names.push_back(short_ref_name(entry.name));
    return names;
  });
}

std::vector<std::string> list_branches(fs::path path) {
  // The temporary repository handle lives until the end of the return statement, and the names are
  // owned strings, so the result outlasts it.
  return run_git_operation_or(std::vector<std::string>(),
                              [&] { return list_branches(*open_repository(path)); });
}

std::vector<std::string> list_branches_under(git_repository& repo, const std::string& base,
                                             const std::vector<std::string>& prefixes,
                                             bool merged) {
  return run_git_operation_or(std::vector<std::string>(), [&] {
    std::vector<std::string> names;
    const std::optional<git_oid> base_id = resolve_revision(repo, base);
    // An unresolved base gives an empty list for either value of `merged`, so empty does not prove
    // that everything is merged.
    if (!base_id) return names;
    // Comparing with `merged` serves both directions: with `merged` false, a tip that is no
    // ancestor gives false == false and is kept.
    for (const RefEntry& entry : list_refs_sorted(repo, prefixes))
      if (is_ancestor(repo, entry.id, *base_id) == merged)
        names.push_back(short_ref_name(entry.name));
    return names;
  });
}

std::vector<std::string> list_branches_under(fs::path path, std::string base,
                                             std::vector<std::string> prefixes, bool merged) {
  return run_git_operation_or(std::vector<std::string>(), [&] {
    return list_branches_under(*open_repository(path), base, prefixes, merged);
  });
}

std::vector<std::string> list_run_branches(git_repository& repo, const fs::path& path) {
  return list_branches_under(repo, default_branch(path, repo),
                             {std::string(run_branch_ref), std::string(legacy_run_branch_prefix)},
                             false);
}

std::vector<std::string> list_run_branches(fs::path path) {
  return run_git_operation_or(std::vector<std::string>(),
                              [&] { return list_run_branches(*open_repository(path), path); });
}

std::optional<fs::path> branch_checked_out_at(fs::path path, std::string branch) {
  return run_git_operation_or(std::optional<fs::path>(),
                              [&] { return checked_out_path(*open_repository(path), branch); });
}

} // namespace ovrin::git
