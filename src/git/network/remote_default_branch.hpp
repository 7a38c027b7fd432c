#pragma once
// The default branch of an origin, as the origin itself says it: the branch
// its `HEAD` names. `adopt` asks before it falls back to guessing.

#include <filesystem>
#include <optional>
#include <string>

namespace ovrin::git {

// The branch the `HEAD` of the remote `address` names symbolically. A
// directory on this machine is opened and its HEAD read, without any network
// (the repository at `path` is then not needed). A network remote is
// reached from the repository at `path`, whose configuration decides how to
// connect (ssh command, credentials), and only listed: no object is fetched,
// nothing is written. The answer comes from the symbolic reference the
// remote advertises for `HEAD`; libgit2's own guess from object ids is never
// used, because two branches at one commit make it a coin toss. Nothing when
// HEAD is detached, not advertised as symbolic, or not a branch. Fails when
// a repository it needs cannot be opened, when the address is no usable
// remote, or when connecting or listing fails.
std::optional<std::string> remote_default_branch(std::filesystem::path path, std::string address);

} // namespace ovrin::git
