#pragma once
// Whether commits about to leave a work checkout hold a secret value ovrin
// knows (base/secret_values.hpp): an assistant that read a token can write
// it into a file, a path or a commit message, and publishing would carry it
// into the person's repository and on to a remote. Only what the commits add
// is read, each blob once and a piece at a time, so a large file costs time
// in proportion to its size and never its size in memory.

#include "git/libgit.hpp"

#include <optional>
#include <string>

namespace ovrin::git {

// Where a secret value was found, and whose it is.
struct CommittedSecret {
  std::string variable; // the variable that holds the value
  std::string where;    // a path, or "the message of commit {12 hex digits}"
  bool operator==(const CommittedSecret&) const = default;
};

// Looks through every commit reachable from `tip` and not from `base`: its
// own text (author, committer, message), and each file it adds or changes
// against each of its parents (against nothing for a commit without one):
// the path ('/'-separated, decoded lossily) and the bytes. The first value
// found is the answer; nothing when none is, or when no value is known (then
// nothing is read). Symbolic links are read as the blobs they are;
// submodule entries are judged by their path alone. A failing walk or read
// throws libgit2's error.
std::optional<CommittedSecret> find_committed_secret(git_repository& repo, const git_oid& tip,
                                                     const git_oid& base);

} // namespace ovrin::git
