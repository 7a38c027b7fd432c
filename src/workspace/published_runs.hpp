#pragma once
// What the runs of a repository say they published: a branch is vouched for
// by the newest run that published it into the person's repository, and only
// at the commit that run recorded. Landing a branch and offering it for
// review go by this, never by whatever the branch holds now: the assistant
// runs as the person's user and can move the branch once a run is over.

#include "workspace/vocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

// The newest run that published a branch, as its record says.
struct PublishedRun {
  std::string run_id;
  // The commit it set the branch to (40 lower-case hexadecimal digits);
  // nullopt when its record names none, or nothing that is a commit id
  // (records older than the field).
  std::optional<std::string> tip;
  // How that run ended: only a run that passed vouches that the branch
  // passes its gate.
  StoredRunStatus status;
  bool operator==(const PublishedRun&) const = default;
};

// What a run's record says it published: the commit it set its branch to
// and how many commits of its own that branch had.
struct RunPublish {
  std::string run_id;
  std::string tip; // 40 lower-case hexadecimal digits
  std::uint32_t commits = 0;
  bool operator==(const RunPublish&) const = default;
};

// Every run under `runs_dir` that published, newest first (by
// `created_at`): only records that are their directory's own and name a
// commit id as `published_tip`. Never fails.
std::vector<RunPublish> run_publishes(const std::filesystem::path& runs_dir);

// The newest record under `runs_dir` (by `created_at`) of a run of `repo`
// whose branch is `branch` and that published it (`pushed`); nullopt when no
// run did. Only a record that is its directory's own counts. Never fails.
std::optional<PublishedRun> latest_published_run(const std::filesystem::path& runs_dir,
                                                 std::string_view repo, std::string_view branch);

} // namespace ovrin::workspace
