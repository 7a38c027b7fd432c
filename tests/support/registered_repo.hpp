#pragma once
// The end-to-end tests of the task commands open on a scratch home whose
// registry knows one repository, `r` (`register_one_repo` in
// support/git_fixture.hpp); this is where that home keeps its tasks.

#include "support/ovrin_runner.hpp"

#include <filesystem>

namespace ovrin::testing {

// Where the scratch home keeps the tasks of `r`.
std::filesystem::path tasks_dir(const Scratch& s);

} // namespace ovrin::testing
