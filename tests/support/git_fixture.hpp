#pragma once
// Fixture repositories made with the git command-line program, so the git
// layer is checked against what git itself writes. Every git started here
// reads no system or global configuration and commits as a fixed identity,
// whatever the machine's own settings are.

#include "support/ovrin_runner.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::testing {

// Runs `git -C <repo> <args...>`; the test fails when git does. Returns its
// standard output without the final newline.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args);

// The same, but returns the whole result for a test that expects a failure.
CommandResult git_result(const std::filesystem::path& repo, const std::vector<std::string>& args);

// Every reference of `repo`, a line each: its name, object id and symbolic
// target.
std::string refs_of(const std::filesystem::path& repo);

// `git init -b <branch>` at `path` (created).
void init_repo(const std::filesystem::path& path, const std::string& branch = "main");

// A run's work checkout of `person` at `checkout` as the run preparation
// leaves it: made by ovrin's own `create_run_checkout` on the branch `ovrin`
// from main, with the assistant's settings file and the exclude lines that
// keep it out of the repository.
void make_run_checkout(const std::filesystem::path& person, const std::filesystem::path& checkout);

// Writes `file` (parents created) with `contents`, stages everything and
// commits it with `message`. Returns the new commit's id.
std::string commit_file(const std::filesystem::path& repo, const std::string& file,
                        const std::string& contents, const std::string& message = "change");

} // namespace ovrin::testing

namespace ovrin::testing {

// `git -C <repo> <args...>` with `input` on its standard input (fast-import,
// mktree, update-ref --stdin); the test fails when git does. Returns its
// standard output without the final newline.
std::string git_with_input(const std::filesystem::path& repo, const std::vector<std::string>& args,
                           const std::string& input);

// One commit on `branch` (made or moved) whose tree holds `files` files of a
// few bytes each, spread over directories of 1,000, written in one
// fast-import. Returns the commit's id.
std::string commit_many_files(const std::filesystem::path& repo, const std::string& branch,
                              int files);

} // namespace ovrin::testing
