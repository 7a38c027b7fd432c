#pragma once
// Sending a run's branch to the repository's remote, whichever kind it is: a
// remote that is a directory on this machine is published into (no
// receive-pack runs there), any other is pushed to over the network.
//
// The branch goes from the person's own repository, once it has been
// published there, never from the run's work checkout: the checkout's
// configuration is the assistant's to write, and a push reads where it goes
// (`url.<x>.insteadOf`), which program carries it (`core.sshCommand`) and
// who answers for its credentials (`credential.helper`) from the repository
// it is made from.

#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

// Sends the commit `tip` (40 hexadecimal digits) of `repo`, the person's
// repository at `repository`, to `remote` as its `refs/heads/<branch>`, and
// returns where it really went, as it may be shown (`remote_for_display`):
// the remote's URL after the repository's own `insteadOf` and
// `pushInsteadOf` rewriting, or the local path published into. The commit
// is the one a run published, never the branch read again: anything that
// runs as the person can move the branch after the publish, to a commit
// nothing checked. A local path is published into with its own current
// value of the branch as the expected value (it is the run's branch there
// too); a network remote is pushed to with no lease. Fails with the outcome
// line ("refs/heads/ovrin: rejected (…)") when the remote rejected the
// update or a lease went stale; else with the error of publishing or
// pushing.
std::string send_branch_to_remote(git_repository& repo, const fs::path& repository,
                                  const std::string& remote, const std::string& branch,
                                  const std::string& tip);

// `send_branch_to_remote` from the repository at `repository`, opened once;
// without a `tip`, the branch's own ("no `{branch}` in {repository}" when
// there is none).
std::string send_branch_to_remote(fs::path repository, std::string remote, std::string branch,
                                  std::optional<std::string> tip = std::nullopt);

} // namespace ovrin::git
