#pragma once
// The set of paths a sparse checkout keeps on disk. With `core.sparseCheckout`
// on, git writes only the paths its patterns (`info/sparse-checkout` in the
// working tree's git directory) take in, and marks every other entry
// skip-worktree; a person who narrowed a large repository that way expects
// an update to leave the rest absent, as their own `git merge` does. Cone
// mode writes its patterns in the same file, in a form the same matching
// reads alike.

#include "git/libgit.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

class SparseSet {
public:
  // The sparse set of the opened working tree `repo`; nullopt when it is not
  // sparse (the setting off, in the repository's configuration and in the
  // working tree's own `config.worktree`, or no patterns file).
  static std::optional<SparseSet> of(git_repository& repo);

  // The set the patterns file's text `patterns` describes.
  explicit SparseSet(std::string_view patterns);

  // Whether the file at `path` ('/'-separated, relative to the top) is one
  // git would keep on disk: the last pattern matching it decides, else the
  // last matching its parent directory, and so on up; a path no pattern
  // reaches is outside.
  bool includes(std::string_view path) const;

private:
  struct Pattern {
    std::string glob;
    bool negative = false;
    bool directory_only = false;
    bool anchored = false; // matched against the whole path, not its last component
  };
  enum class Match { matched, not_matched, undecided };
  Match match(std::string_view path, bool is_directory) const;
  std::vector<Pattern> patterns_;
};

} // namespace ovrin::git
