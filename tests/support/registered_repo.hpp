#pragma once
// The opening of the end-to-end tests that need one registered repository: a
// scratch home whose registry knows `r`, a git repository with one commit.

#include "support/ovrin_runner.hpp"

#include <filesystem>

namespace ovrin::testing {

// A registry of one repository, `r` below `<scratch>/src`: main with one
// commit of a file `a.txt`. Returns the repository's path.
std::filesystem::path register_one_repo(const Scratch& s);

// Where the scratch home keeps the tasks of `r`.
std::filesystem::path tasks_dir(const Scratch& s);

} // namespace ovrin::testing
