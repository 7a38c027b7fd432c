#pragma once
// The settings of a person's repository that `doctor` judges it by, read in
// one git operation. Only the repository's own configuration file counts:
// runs push into this checkout, and a value from the person's global
// configuration travels with the person, not with the repository.

#include <filesystem>
#include <string>

namespace ovrin::git {

// What `doctor_git_facts` found.
struct DoctorGitFacts {
  // `ovrin.defaultBranch` of the local configuration file, empty when unset.
  std::string recorded_default_branch;
  // `receive.autogc` of the local configuration file, empty when unset.
  std::string receive_autogc;
  // A direct reference exists below `refs/heads/ovrin/`, which makes the
  // shared run branch `ovrin` impossible to create.
  bool has_run_subbranches = false;

  bool operator==(const DoctorGitFacts&) const = default;
};

// Fails only when the repository at `path` cannot be opened; every later
// failure reads as an unset key or no branch.
DoctorGitFacts doctor_git_facts(std::filesystem::path path);

} // namespace ovrin::git
