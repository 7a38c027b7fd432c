#pragma once
// `ovrin plan`: the one attended command. It opens an interactive `claude`
// session in the repository's checkout, with the person at the terminal, in
// which the assistant plans a track of work with them and files it through
// `ovrin task new`. Afterwards it lists every task that appeared during the
// session (the receipt) and appends one report line for the session. The
// loop and the daemon never start one.

#include "cli/commands.hpp"
#include "tasks/task.hpp"
#include "workspace/workspace.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::cli {

// The assistant's executable for `--claude-bin`: exactly "claude" is replaced
// by OVRIN_CLAUDE_BIN when that is set, valid UTF-8 and not blank (its value
// unchanged); any other name, a path included, is used as given.
std::string resolve_claude_bin(std::string_view name);

// The session's first message: "Let's plan: {focus}" (trimmed) or "Ask me
// what we are planning." for a blank focus, then the work list, one "- {line}"
// each, or "(the work list is empty)".
std::string plan_opening_message(std::string_view focus, const std::vector<std::string>& lines);

// The system prompt of the attended session, naming the repository and the
// assignee the filed tasks get.
std::string plan_system_prompt(std::string_view repo, std::string_view assignee);

// What the session filed, as printed after it: the no-tasks line, or the
// heading, one line per task (indented two spaces per parent step inside
// `filed`, at most three) and the closing hint. `filed` is in receipt order.
std::string plan_receipt(std::string_view run_id, std::string_view repo,
                         const std::vector<tasks::Task>& filed);

// Runs the session and prints its receipt. Refuses an assignee other than
// `ovrin` or `human`, an unregistered repository and a checkout without
// `.git`; a program that cannot be started fails with "spawning {}". Whatever
// the assistant's exit status, the receipt and the report line follow and the
// command succeeds; a failed session adds a note on standard error.
void plan_command(const workspace::Workspace& workspace, const command::Plan& command);

} // namespace ovrin::cli
