#pragma once
// The values a run keeps from everything the assistant can run. The
// assistant works unattended on text written by strangers, and the gate runs
// code it wrote, so neither gets the tokens that let ovrin push to a remote
// or act on a forge, the API keys (the assistant uses its own login), nor the
// ssh agent that would open every host the person can reach. ovrin's own
// network steps keep them; a program those steps run because configuration
// names it (an ssh command, a credential helper) gets them back only as far
// as its job needs.

#include <string_view>

namespace ovrin::withheld {

// The git and forge tokens: OVRIN_GIT_TOKEN, GH_TOKEN, GITHUB_TOKEN,
// GITLAB_TOKEN.
inline constexpr std::string_view forge_token_variables[] = {"OVRIN_GIT_TOKEN", "GH_TOKEN",
                                                             "GITHUB_TOKEN", "GITLAB_TOKEN"};
// ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN.
inline constexpr std::string_view assistant_key_variables[] = {"ANTHROPIC_API_KEY",
                                                               "ANTHROPIC_AUTH_TOKEN"};
// The ssh agent's socket.
inline constexpr std::string_view ssh_agent_variable = "SSH_AUTH_SOCK";
// The assistant's own login. The assistant keeps it (it is how it signs
// in); the gate, which never needs it, runs without it.
inline constexpr std::string_view assistant_login_variable = "CLAUDE_CODE_OAUTH_TOKEN";

} // namespace ovrin::withheld
