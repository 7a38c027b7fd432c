#pragma once
// A new work checkout's first files, written by ovrin itself through the
// checkout's directories held by descriptor. libgit2's checkout writes each
// file at `<work tree>/<path>`, resolved anew at every write: a same-user
// process that swaps a directory being filled for a link to the person's
// repository would have the person's files overwritten. Here every file is
// created in the descriptor of the directory ovrin made for it, never
// following a link and never replacing what is there, and each directory
// must still stand at its name once its files are written.

#include "git/libgit.hpp"

namespace ovrin::git {

// Writes `commit`'s files into the empty work tree held open as `top`, then
// `repo`'s index (which must be bound to the checkout's held git directory)
// with the status of each file as written. Files get their blob's bytes, or
// git's checkout filters' when `checkout_may_filter` says one may apply; an
// executable blob mode 0755, others 0644; a link is made as a link, or as a
// file holding its target when `core.symlinks` is false; a submodule is an
// empty directory. Every name is made by ovrin in a directory it has just
// made: a name already taken, or a directory moved in under one ovrin made,
// was put there by another process and fails the checkout. Fails with
// "checking out {id}" over the path that could not be written, or over
// "the work checkout changed while it was written — `{path}` was put there
// by another process" (or "— `{dir}` is not the directory ovrin made").
void write_commit_files(git_repository& repo, const git_oid& commit, int top);

} // namespace ovrin::git
