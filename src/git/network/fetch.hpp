#pragma once
// Fetching one branch of another repository into one reference of the
// person's repository. libgit2 connects, lists and downloads (its local
// transport for a directory on this machine, its network transports
// otherwise), but it does not decide what the destination becomes: libgit2's
// own update silently skips a non-forced update that is not a fast-forward
// and accepts a refspec that matches nothing. So the advertised id is checked
// here and written with our own compare-and-swap, one tested path for every
// kind of remote.

#include "git/libgit.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace ovrin::git {

namespace fs = std::filesystem;

// The URL a remote text stands for: `remote.<remote>.url` from the
// repository's own configuration file, else from its whole configuration,
// else the text itself (also when it cannot form a configuration key).
std::string remote_url(git_repository& repo, const std::string& remote);

// One attempt: fetches `source` (a full reference name on the remote) of
// `remote` (a configured remote's name, a URL or a path) into `destination`
// (a full reference name here) through the refspec "{+}{source}:{destination}".
// No tags, no FETCH_HEAD. Without `force` the destination only moves forward.
// Returns the id the destination holds afterwards. Fails with "couldn't find
// remote ref {source} in {url}", "! [rejected] {source} -> {destination}
// (non-fast-forward)", "{destination} not written by the fetch from {url}"
// (an empty remote), "{destination} is a symbolic ref to {}, not a ref the
// fetch can write — …" before anything is fetched, a stale_ref error when the destination moved
// meanwhile, or the transport's error. The reflog entry is "fetch: {url}". Wherever the URL is
// shown, a password written into it is masked (`remote_for_display`).
git_oid fetch_remote(git_repository& repo, const std::string& remote, const std::string& source,
                     const std::string& destination, bool force);

// How a caller waits between attempts; tests pass one that only records.
using RetrySleep = std::function<void(std::chrono::seconds)>;

// The waits between attempts of a fetch (and of a push): after the first,
// second and third failure.
inline constexpr std::chrono::seconds retry_waits[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

// `fetch_remote` as git operations on `repo`, retried after 1, 2 and 4
// seconds (through `sleep`) while the whole rendered error is a network
// failure: at most four attempts. Returns the destination's id as 40
// hexadecimal digits.
std::string fetch_branch(git_repository& repo, const std::string& remote, const std::string& source,
                         const std::string& destination, bool force, const RetrySleep& sleep = {});

// `fetch_branch` on the repository at `repository`, opened once.
std::string fetch_branch(fs::path repository, std::string remote, std::string source,
                         std::string destination, bool force, const RetrySleep& sleep = {});

} // namespace ovrin::git
