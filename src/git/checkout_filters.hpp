#pragma once
// Whether a checkout must run git's content filters at all. libgit2 looks up
// every file's attributes before it writes the file, and each look resolves
// the file's directory with realpath: in a checkout of 100,000 files that is
// millions of failing readlink calls, more than writing the files costs. A
// filter can change what is written only through an attribute (`text`,
// `eol`, `ident`, `filter`, ...) or through `core.autocrlf`; with neither
// in reach, a checkout without filters writes the very same bytes.

#include "git/libgit.hpp"

namespace ovrin::git {

// Whether writing `commit`'s files into `repo`'s working tree could take
// any filter: the commit holds a `.gitattributes` at any depth, the
// repository has `info/attributes`, the system or XDG attributes file that
// libgit2 reads exists, `core.attributesFile` is set, or `core.autocrlf` is
// set to anything but false. Any doubt (a tree or setting that cannot be
// read) says yes.
bool checkout_may_filter(git_repository& repo, const git_commit& commit);

} // namespace ovrin::git
