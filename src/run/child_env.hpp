#pragma once
// What a run's children must not inherit from the runner's environment. The
// assistant runs unattended, and the gate runs code the assistant wrote,
// outside the guard, with its output going back to the assistant: whatever
// the gate can read, the assistant can read too. So both lose the same
// variables: the tokens that let ovrin push to a remote or act on a forge
// (ovrin's own git, `gh` and `glab` calls keep them), and the API keys, so
// that the assistant uses its own login and no test prints them for it. The
// gate loses that login as well: the assistant signs in with it, a test
// never needs it. The attended planning session runs under a person's eyes
// and loses only the API keys. Neither may find its repository through
// git's own location variables either (GIT_DIR and its kin, set when ovrin
// itself is started from a git hook): both run in the work checkout and must
// find exactly it, never the repository those variables name.

#include "base/withheld.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

using withheld::assistant_key_variables;
using withheld::forge_token_variables;

// The names to give `SpawnOptions::env_remove` for every child of an
// unattended run (the assistant, the guard's hooks when ovrin tries them, the
// gate): the forge tokens, the API keys, the ssh agent's socket and git's
// repository location variables. Every other variable passes through.
const std::vector<std::string>& run_child_env_remove();

// The names to give `SpawnOptions::env_remove` for the gate: those of
// `run_child_env_remove` and the assistant's own login, which a test has no
// use for and would only print.
const std::vector<std::string>& gate_env_remove();

} // namespace ovrin::run
