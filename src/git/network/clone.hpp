#pragma once
// Cloning a repository for `add --from`, and asking a clone's source which
// branch it is on. A local repository is cloned by hand (its object store
// hard-linked, its branches set up here); a network remote goes through
// libgit2's clone with ssh in batch mode and the token credentials.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

// Clones `url` into `destination`, which must not exist or be empty ("destination
// path '{}' already exists and is not an empty directory", leaving it as it
// was). A local path or file:// URL: the objects are hard-linked (copied
// across file systems), `origin` is the path, every source branch becomes
// `refs/remotes/origin/<b>` (reflog "clone"), and the source's current
// branch is created (reflog "clone: from origin"), tracked and checked out;
// a detached source gives no local branch and no files, an unborn one only
// HEAD. A network remote: libgit2's clone, the remote's default branch
// checked out. Blocking; run as a task of its own.
//
// The clone is made in a new directory beside the destination
// (`.<name>.ovrin-clone-XXXXXX`) and renamed to the destination when whole,
// so the destination never holds a partial clone: a failure removes the
// directory and leaves the destination as it was; a process killed part way
// leaves only that directory behind. `before_publish`, when given, is called
// with that directory once the clone is whole, just before the rename (a
// throw from it fails the clone like any other error).
void clone_repo(std::string url, fs::path destination,
                const std::function<void(const fs::path&)>& before_publish = {});

// Copies the tree at `source` into `destination` (made when missing) by hard
// links, copying a file (content and permission bits) where linking fails,
// as it does across file systems. Entries already at the destination are
// left alone, so a second run adds only what is missing. Fails with "reading
// {dir}" or "copying {file}" over the file system's error.
void copy_dir_tree(const fs::path& source, const fs::path& destination);

// The branch `source` is on: for a local path, that repository's current
// branch; for a URL, the branch the remote's advertised HEAD names (ssh and
// credentials as for a fetch, with `checkout`'s configuration). nullopt when
// HEAD is detached, not a branch, not advertised, or names a branch that
// `is_valid_branch_name` refuses. Throws when the source cannot be opened or
// reached.
std::optional<std::string> source_head_branch(fs::path checkout, std::string source);

} // namespace ovrin::git
