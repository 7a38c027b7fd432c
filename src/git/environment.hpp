#pragma once
// The environment variables with which git looks for a repository somewhere
// other than the directory it runs in. ovrin may itself be started with them
// (from a person's git hook or alias, say); every git it starts, and every
// child that runs git in a work checkout, must find the repository it is run
// in, never the one those variables name.

#include <string_view>

namespace ovrin::git {

inline constexpr std::string_view repository_location_variables[] = {
    "GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",  "GIT_PREFIX",
};

} // namespace ovrin::git
