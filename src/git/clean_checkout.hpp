#pragma once
// A clean checkout of one commit, for the gate that decides a run's verdict:
// nothing in it but what the commit holds. The work checkout the assistant
// had may hold files the commit lacks (ignored ones, a nested repository's
// files behind a gitlink) or lack changes the commit holds (swept after the
// gate); a gate run here judges the commit itself. It copies no object: it
// borrows the object directories it is given, so it costs a checkout, not a
// clone.

#include "git/libgit.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// Makes a new repository at `destination` (which must not exist yet), by
// descriptor as a work checkout is made (`NewCheckout`, `write_commit_files`), that
// reads objects from `object_dirs` (through its alternates file), with
// `refs/heads/<branch>` at `commit`, HEAD on it, and the commit's files and
// index written into its working tree. No remote, no hooks and no
// configuration of the run's checkout come with it. Fails with "{} does not
// see the commit {}" when the objects are not there, and with libgit2's and
// the file system's errors. One git operation.
void create_clean_checkout(fs::path destination, std::vector<fs::path> object_dirs,
                           std::string branch, std::string commit);

} // namespace ovrin::git
