#pragma once
// What a run's children must not inherit from the runner's environment. The
// gate runs code the assistant wrote, outside the guard, and the assistant
// itself runs unattended: neither may carry the tokens that let ovrin push to
// a remote or act on a forge, or one crafted test could use them. ovrin's own
// git, `gh` and `glab` calls keep them. The assistant also loses the API
// keys, so that it uses its own login.

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::run {

// The git and forge tokens: OVRIN_GIT_TOKEN, GH_TOKEN, GITHUB_TOKEN,
// GITLAB_TOKEN.
inline constexpr std::string_view forge_token_variables[] = {"OVRIN_GIT_TOKEN", "GH_TOKEN",
                                                             "GITHUB_TOKEN", "GITLAB_TOKEN"};
// ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN.
inline constexpr std::string_view assistant_key_variables[] = {"ANTHROPIC_API_KEY",
                                                               "ANTHROPIC_AUTH_TOKEN"};

// The names to give `SpawnOptions::env_remove` for a gate: the forge tokens.
std::vector<std::string> gate_env_remove();

// The same for the assistant child: the forge tokens and the API keys.
std::vector<std::string> assistant_env_remove();

} // namespace ovrin::run
