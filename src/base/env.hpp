#pragma once
// Reading the process environment.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ovrin::env {

// The value of environment variable `name`, or nullptr when it is unset or
// set to the empty text: for every setting where an empty value means "not
// set", as git and the usual tools treat them.
const char* non_empty(const char* name);

// The first `dir/program` over the directories of PATH that is a regular file
// (links followed; the executable bit is not looked at). An empty element of
// PATH means the current directory, and yields the bare name. Nothing when
// PATH is unset or no directory has it.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

} // namespace ovrin::env
