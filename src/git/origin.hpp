#pragma once
// A registered checkout's `origin`: where `add` points it, and the origin
// `HEAD` that `adopt` gives a checkout whose old origin never had one, so
// the default branch can be discovered from it later.

#include <filesystem>
#include <string>

namespace ovrin::git {

// Points `origin` of the repository at `path` to `url` in its own
// configuration file (`set_origin_remote`: the fetch refspec is written too
// when it had no origin). Every failure, an unforeseen one included, comes
// under "pointing {path} at {url}".
void set_origin(std::filesystem::path path, std::string url);

// Makes `refs/remotes/origin/HEAD` a symbolic reference to
// `refs/remotes/origin/<branch>`, only when that tracking branch exists and
// `refs/remotes/origin/HEAD` does not; otherwise does nothing. Fails when the
// repository cannot be opened or the reference cannot be written.
void set_origin_head(std::filesystem::path path, std::string branch);

} // namespace ovrin::git
