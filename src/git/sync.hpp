#pragma once
// Bringing a repository's default branch up to date with a remote: fetch the
// remote's copy, count the drift, and move the branch only for a
// fast-forward (advancing its checkout with it, or reporting why not).
// Diverged or ahead branches are the person's to merge or push.

#include "git/network/fetch.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// Why a fast-forward was not made: the refusal's reason and the note shown
// after "BEHIND n — ": "fetched; you are {} behind — commit or stash, then
// retry" for local changes in the way, else "fetched; you are {} behind —
// {reason} — {hint}".
struct SyncBlocked {
  std::string reason;
  std::string message;
  bool operator==(const SyncBlocked&) const = default;
};

struct SyncReport {
  std::string branch;
  // The fetched tip; empty when the tracking reference does not resolve.
  std::string fetched;
  // The branch's tip before and after; empty when it does not exist.
  std::string before;
  std::string after;
  // The working tree that had to be advanced, when there was one.
  std::optional<fs::path> checkout;
  std::optional<SyncBlocked> blocked;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};

// Every (remote name, url) pair of the repository's configuration, in the
// order git reads it (least specific scope first); a remote with several
// urls gives several pairs. Empty on any failure.
std::vector<std::pair<std::string, std::string>> list_remote_urls(git_repository& repo);

// Commits on `branch` not in `tracking`, and the reverse; both 0 when either
// does not resolve or anything fails.
std::pair<std::uint32_t, std::uint32_t>
count_ahead_behind(git_repository& repo, const std::string& branch, const std::string& tracking);

// Syncs the default branch of the repository at `path`, opened as `repo`,
// from `url`. The fetched tip lands in `refs/remotes/<name>/<branch>`
// (forced) when a remote of the repository has exactly that url (trimmed),
// else in `refs/ovrin/upstream/<branch>` (fast-forward only). Fails with
// "fetching {branch} from {name or url}: …" or "advancing {branch}: …" (a
// direct move that lost its compare-and-swap), or with `advance_checkout`'s
// error (the checked-out working tree is opened by the advance).
SyncReport sync_repo(git_repository& repo, const fs::path& path, const std::string& url,
                     const RetrySleep& sleep = {});

// `sync_repo` on the repository at `path`, opened once; libgit2's error when
// it cannot be opened.
SyncReport sync_repo(fs::path path, std::string url, const RetrySleep& sleep = {});

// The one-line status of a report, first match: "BEHIND {} — {}", "up to
// date", "ahead {} — push it yourself", "DIVERGED {} ahead, {} behind — yours
// to merge", "{before:8}..{after:8}" (or "up to date" when nothing moved).
std::string sync_status_line(const SyncReport& report);

} // namespace ovrin::git
