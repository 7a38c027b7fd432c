#pragma once
// Reading the process environment.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ovrin::env {

// The value of environment variable `name`, or nullptr when it is unset or
// set to the empty text: for every setting where an empty value means "not
// set", as git and the usual tools treat them.
const char* non_empty(const char* name);

// The person's home as HOME names it, "/" without one: where `~/` leads in
// the configuration files git and ssh read.
std::filesystem::path home_dir();

// The first `dir/program` over the directories of PATH that is a regular file
// (links followed; the executable bit is not looked at). An empty element of
// PATH means the current directory, and yields the bare name. Nothing when
// PATH is unset or no directory has it.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// Every executable regular file named `program` in an absolute directory of
// PATH, in PATH order. A relative directory (an empty one is the current
// directory) is skipped: for a program started in a directory another
// program may write, such as a run's work checkout, it would name a file of
// that program's choosing.
std::vector<std::filesystem::path> executables_on_path(std::string_view program);

// Whether PATH has an entry that is not an absolute directory: an empty one
// or `.` (the directory a program is started in), any other relative one,
// or one starting with `~`, which bash expands to the home as it looks a
// program up. False when PATH is unset.
bool path_has_relative_entry();

} // namespace ovrin::env
