#pragma once
// The environment of what git starts for ovrin. The variables with which git
// looks for a repository somewhere other than the directory it runs in: ovrin
// may itself be started with them (from a person's git hook or alias, say);
// every git it starts, and every child that runs git in a work checkout, must
// find the repository it is run in, never the one those variables name. And
// what a program gets that configuration names for one of ovrin's own
// network steps: the assistant runs as the person's user and can write that
// configuration (`~/.gitconfig`, `~/.ssh/config`), so such a program is no
// more trusted than the assistant and is kept from the same values.

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

inline constexpr std::string_view repository_location_variables[] = {
    "GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",  "GIT_PREFIX",
};

// A program a network step starts because configuration or the environment
// names it.
enum class ConfiguredProgram {
  // The ssh of `core.sshCommand`, GIT_SSH_COMMAND or GIT_SSH, and so
  // whatever it starts in turn (a ProxyCommand, an askpass program).
  ssh,
  // `git credential fill`, and so every `credential.helper` it runs.
  credential_helper,
};

// The names to give `SpawnOptions::env_remove` when starting `program`:
// every value a run withholds from the assistant (the forge tokens, the API
// keys, the ssh agent's socket) and git's repository location variables,
// except what that program's job needs: ssh keeps the agent's socket, so a
// person's agent still opens their hosts; a credential helper is asked on
// its standard input and keeps nothing.
std::vector<std::string> configured_program_env_remove(ConfiguredProgram program);

} // namespace ovrin::git
