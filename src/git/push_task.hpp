#pragma once
// Sending a run's branch to the repository's remote, whichever kind it is: a
// remote that is a directory on this machine is published into (no
// receive-pack runs there), any other is pushed to over the network.

#include <filesystem>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

// Sends `refs/heads/<branch>` of the work checkout at `work` to `remote`.
// A local path is published into with its own current value of the branch as
// the expected value (it is the run's branch there too) and gives the empty
// text; a network remote is pushed to with no lease and gives the outcome
// line ("refs/heads/ovrin: updated"). Fails with "no `{branch}` in the work
// checkout"; with the outcome line when the remote rejected the update or a
// lease went stale; else with the error of publishing or pushing.
std::string send_branch_to_remote(fs::path work, std::string remote, std::string branch);

} // namespace ovrin::git
