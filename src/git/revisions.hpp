#pragma once
// Revisions and what they hold: object ids, ancestry, commit counts, files
// and trees at a revision. A revision is libgit2's revision syntax naming one
// object ("main", "refs/heads/ovrin", "HEAD", an id, or "rev:path").
//
// The questions below asked by revision text, of an open repository or of the
// one at a path (opened once for the question, for callers at the edge), are
// git operations. All of them except `count_commits` answer every failure
// with a neutral value (no, empty text, nullopt, an empty list), because their
// callers treat "cannot tell" the same as "no".

#include "git/libgit.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// An id from exactly 40 hexadecimal digits (either case). Anything else fails
// with "`{}` is not a sha" quoting the text.
git_oid parse_object_id(std::string_view text);

// The id as 40 lower-case hexadecimal digits.
std::string oid_hex(const git_oid& id);

// The single object `revision` names; nullopt for every failure to resolve
// (missing name, bad syntax, a range, a missing path).
std::optional<git_oid> resolve_revision(git_repository& repo, std::string_view revision);

// Yes when the ids are equal or `ancestor`'s commit is the merge base of the
// two; no on any failure (unrelated histories, a missing object).
bool is_ancestor(git_repository& repo, const git_oid& ancestor, const git_oid& descendant);

// Commits reachable from `tip` but not from `hidden`. Throws when the walk fails.
std::uint32_t count_commits(git_repository& repo, const git_oid& tip, const git_oid& hidden);

// `resolve_revision` as 40 lower-case hex digits; empty when it does not resolve.
std::string rev_parse(git_repository& repo, std::string_view revision);
std::string rev_parse(fs::path path, std::string revision);

// The tip of `refs/heads/<branch>`; empty when there is no such branch.
std::string branch_tip(git_repository& repo, std::string_view branch);
std::string branch_tip(fs::path path, std::string branch);

// Whether `ancestor` is `descendant` or one of its ancestors (both resolved).
bool is_ancestor(git_repository& repo, std::string_view ancestor, std::string_view descendant);
bool is_ancestor(fs::path path, std::string ancestor, std::string descendant);

// The commits in from..to; nullopt when either revision does not resolve.
// Throws when the repository cannot be opened or the walk fails.
std::optional<std::uint32_t> count_commits(fs::path path, std::string from, std::string to);

// Whether "{revision}:{file}" resolves.
bool has_file_at(git_repository& repo, const std::string& revision, const std::string& file);
bool has_file_at(fs::path path, std::string revision, std::string file);

// The blob "{revision}:{file}" names, decoded lossily; nullopt when it does
// not resolve or is not a blob.
std::optional<std::string> read_file_at(fs::path path, std::string revision, std::string file);

// Every non-tree entry (files, symbolic links, submodules) of the revision's
// tree that lies under `directory` (trailing '/' ignored; empty for all), as
// full paths decoded lossily and sorted by bytes.
std::vector<std::string> read_tree_files(fs::path path, std::string revision,
                                         std::string directory);

} // namespace ovrin::git
