/*
 * Fills one struct through a single repository handle, first from two configuration keys, then
 * from a reference listing.
 */
#include "git/doctor_facts.hpp"

#include "git/local_config.hpp"
#include "git/refs.hpp"
#include "git/repository.hpp"

namespace ovrin::git {

DoctorGitFacts doctor_git_facts(std::filesystem::path path) {
  return run_git_operation([&] {
    Repository repo = open_repository(path);
    DoctorGitFacts facts;
    facts.recorded_default_branch = config_string(*repo, default_branch_key).value_or("");
    facts.receive_autogc = config_string(*repo, receive_autogc_key).value_or("");
    // The added slash keeps the run branch itself from counting: only names below it do.
    facts.has_run_subbranches =
        !list_refs_sorted(*repo, {std::string(run_branch_ref) + "/"}).empty();
    return facts;
  });
}

} // namespace ovrin::git
