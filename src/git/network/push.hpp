#pragma once
// Pushing branches to a network remote over receive-pack. libgit2 carries
// the exchange (its transports, the pack it builds, the remote's report);
// what is decided here is whether anything is sent at all: the remote's
// advertised references are read first, a lease that no longer holds or a
// reference that is already where it should be is settled before any
// command goes out, and what is sent goes as a forced update, so the
// remote's own rules (a refused non-fast-forward, a hook) are what refuse
// it. One attempt: retrying a network failure is the caller's decision.

#include "git/libgit.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovrin::git {

// What the remote reference must hold for an update to be sent.
struct NoLease {};      // anything: no check
struct ExpectAbsent {}; // the remote must not have it
using Lease = std::variant<NoLease, ExpectAbsent, git_oid /* exactly this id */>;

// One reference update asked of a push.
struct PushUpdate {
  std::string name; // full reference name on the remote, `refs/heads/<branch>`
  git_oid new_id;   // the value the remote reference is to take
  Lease lease;
};

// How one update ended.
struct Updated {};
// The remote already held the new value. Named apart from the merge's
// `UpToDate`, a different type in the same namespace.
struct RemoteUpToDate {};
struct Rejected {
  std::string reason; // the remote's words
};
struct StaleLease {
  std::optional<git_oid> remote_now; // what the remote holds instead; nullopt: nothing
};
using PushResult = std::variant<Updated, RemoteUpToDate, Rejected, StaleLease>;

struct PushOutcome {
  std::string name;
  PushResult result;
};

// Pushes `updates` from `repo` (whose objects are sent) to `remote`, a
// network remote's URL: ssh, git or http(s), or the scp-like form. Returns
// one outcome per update: first those settled without sending (stale lease,
// up to date), in the order given, then those sent, in the order given, as
// the remote reported them; a sent reference the remote said nothing about
// is rejected with "no status reported".
//
// Fails with "{remote} is a local path — publish to it (`work::publish`),
// not push" for a path or file:// URL; "`{remote}` is not a git URL:
// {why}"; "the remote could not unpack what was sent: {libgit2's words}";
// else libgit2's error of the connection, the credentials, the upload or a
// report it cannot read (for ssh, ssh's own last words). Credentials as
// `connect_for_push` gives them; nothing ever prompts.
std::vector<PushOutcome> push_branch(git_repository& repo, std::string_view remote,
                                     const std::vector<PushUpdate>& updates);

// The URL a push from `repo` to `remote` (a network remote's URL) really
// goes to: `remote` after the `insteadOf` and `pushInsteadOf` rewriting of
// `repo`'s configuration, as `push_branch` applies it.
std::string push_url(git_repository& repo, std::string_view remote);

// The outcomes as one line: "{name}: updated", "{name}: up to date",
// "{name}: rejected ({reason})", "{name}: stale lease (remote now {id or
// absent})", joined with "; " in list order.
std::string push_outcome_line(const std::vector<PushOutcome>& outcomes);

// Yes when any outcome is rejected or a stale lease: the push did not do
// what was asked.
bool push_refused(const std::vector<PushOutcome>& outcomes);

} // namespace ovrin::git
