#pragma once
// What a read-only command must leave as it found: a whole directory tree,
// written down so that two looks can be compared.

#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::testing {

// One line per entry under `dir`, sorted by path: its kind, permissions and
// modification time, and, for a regular file, its bytes. Any write shows up,
// even one that puts the same bytes back.
std::string tree_state(const std::filesystem::path& dir);

// `tree_state` of a repository whose objects a work checkout borrows: the
// same, but for the modification times under `.git/objects/`, which git
// touches when it meets an object it would write through the borrowing
// (an object's bytes never change).
std::string repository_state(const std::filesystem::path& dir);

// `repository_state` of a person's repository that a run published into:
// the same, but for the objects and the run branch's own ref and log (and
// the times of the directories that hold them), which publishing adds beside
// everything of theirs.
std::string person_repository_state(const std::filesystem::path& dir,
                                    std::string_view run_branch = "ovrin");

} // namespace ovrin::testing
