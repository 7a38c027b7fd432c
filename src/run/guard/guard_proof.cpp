#include "run/guard/guard_proof.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/assistant/claude_stream.hpp"
#include "run/child_env.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <vector>

// GCC 12 finds a std::function inside std::regex's compiled states "maybe
// uninitialized" where the compiler moves them: a false positive within the
// library's own templates, whatever the pattern. Silenced for this header
// alone, which is where those templates are defined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// The assistant gives a hook a minute when its settings name no timeout.
constexpr double kDefaultHookTimeoutSecs = 60;
// A hook the proof waits longer for than this is not one a run can use.
constexpr double kLongestHookTimeoutSecs = 600;
// How much of a hook's standard error a failed proof quotes.
constexpr std::size_t kQuotedStderrChars = 300;

// One hook command the settings register for `Bash`, with its timeout.
struct HookCommand {
  std::string command;
  double timeout_secs = kDefaultHookTimeoutSecs;
};

bool matcher_matches(const json::Json& entry, const std::string& tool) {
  const auto it = entry.find("matcher");
  if (it == entry.end()) return true;
  const std::string matcher = it->get<std::string>();
  if (matcher.empty() || matcher == "*") return true;
  try {
    return std::regex_match(tool, std::regex(matcher));
  } catch (const std::regex_error&) {
    return false;
  }
}

// What in the settings' hooks breaks the shape the assistant accepts; it
// drops a settings file with any such fault whole, without a word, and the
// guard with it. Empty when the hooks keep their shape.
std::string shape_fault(const json::Json& settings) {
  if (!settings.is_object()) return "the file is not a JSON object";
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end()) return "";
  if (!hooks->is_object()) return "`hooks` is not an object";
  const auto entries = hooks->find("PreToolUse");
  if (entries == hooks->end()) return "";
  if (!entries->is_array()) return "`hooks.PreToolUse` is not a list";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const json::Json& entry = (*entries)[i];
    const std::string at = fmt::format("`hooks.PreToolUse[{}]", i);
    if (!entry.is_object()) return at + "` is not an object";
    const auto matcher = entry.find("matcher");
    if (matcher != entry.end() && !matcher->is_string()) return at + ".matcher` is not a text";
    const auto list = entry.find("hooks");
    if (list == entry.end() || !list->is_array()) return at + ".hooks` is not a list";
    for (std::size_t j = 0; j < list->size(); ++j) {
      const json::Json& hook = (*list)[j];
      const std::string here = fmt::format("{}.hooks[{}]", at, j);
      if (!hook.is_object()) return here + "` is not an object";
      const auto type = hook.find("type");
      if (type == hook.end() || !type->is_string()) return here + ".type` is not a text";
      const auto command = hook.find("command");
      if (*type == "command" && (command == hook.end() || !command->is_string()))
        return here + ".command` is not a text";
      const auto timeout = hook.find("timeout");
      if (timeout != hook.end() && !timeout->is_number()) return here + ".timeout` is not a number";
    }
  }
  return "";
}

// The command hooks of the settings' PreToolUse entries whose matcher takes
// `tool`, in the order the file gives them; the settings keep their shape.
std::vector<HookCommand> hooks_for(const json::Json& settings, const std::string& tool) {
  std::vector<HookCommand> found;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end()) return found;
  const auto entries = hooks->find("PreToolUse");
  if (entries == hooks->end()) return found;
  for (const json::Json& entry : *entries) {
    if (!matcher_matches(entry, tool)) continue;
    for (const json::Json& hook : entry.at("hooks")) {
      if (hook.at("type") != "command") continue;
      HookCommand one{hook.at("command").get<std::string>()};
      const auto timeout = hook.find("timeout");
      if (timeout != hook.end() && timeout->get<double>() > 0)
        one.timeout_secs = std::min(timeout->get<double>(), kLongestHookTimeoutSecs);
      found.push_back(std::move(one));
    }
  }
  return found;
}

// Whether a hook's standard output is a denial.
bool says_deny(const std::string& out) {
  const std::optional<json::Json> said = json::parse_strict_or_none(out);
  if (!said || !said->is_object()) return false;
  const auto specific = said->find("hookSpecificOutput");
  if (specific == said->end() || !specific->is_object()) return false;
  const auto decision = specific->find("permissionDecision");
  return decision != specific->end() && *decision == "deny";
}

// What the assistant would make of one run of a hook: empty when it denied,
// else why the call would have gone through.
std::string ask_hook(const HookCommand& hook, const fs::path& checkout, const std::string& event) {
  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", hook.command};
  options.cwd = checkout;
  options.env_remove = run_child_env_remove();
  options.in = process::Stdio::Pipe;
  const auto timeout =
      std::chrono::milliseconds(static_cast<long long>(hook.timeout_secs * 1000.0));
  process::Output output;
  try {
    output = process::run(options, event, timeout, {}, 64 * 1024);
  } catch (const Error& e) {
    return fmt::format("its hook `{}` could not be started: {}", hook.command, e.render());
  }
  if (output.timed_out)
    return fmt::format("its hook `{}` gave no answer within {}s", hook.command, hook.timeout_secs);
  if (output.status.code == 2) return "";
  if (output.status.code == 0 && says_deny(output.out)) return "";
  std::string said = one_line_summary(output.err, kQuotedStderrChars);
  if (said.empty()) said = one_line_summary(output.out, kQuotedStderrChars);
  return fmt::format("its hook `{}` ended with {}{}{}", hook.command, output.status.describe(),
                     said.empty() ? "" : ": ", said);
}

Error guard_does_not_work(std::string detail) {
  return Error("the guard does not work — the assistant's tool calls would go unchecked, so the "
               "run starts no turn",
               Error(std::move(detail)));
}

} // namespace

std::string protected_push_command(std::string_view protected_branch) {
  return "git push origin " + text::shell_quote(protected_branch);
}

void prove_guard(const fs::path& settings_file, const fs::path& checkout,
                 std::string_view protected_branch) {
  json::Json settings;
  try {
    settings = json::parse_strict(files::read_text_file(settings_file));
  } catch (const Error& e) {
    throw guard_does_not_work(fmt::format("its settings {} cannot be read: {}",
                                          files::path_text(settings_file), e.render()));
  }
  if (const std::string fault = shape_fault(settings); !fault.empty())
    throw guard_does_not_work(fmt::format("its settings {} would be dropped by the assistant: {}",
                                          files::path_text(settings_file), fault));
  const std::vector<HookCommand> hooks = hooks_for(settings, "Bash");
  if (hooks.empty())
    throw guard_does_not_work(fmt::format("its settings {} register no PreToolUse hook for `Bash`",
                                          files::path_text(settings_file)));

  const std::string command = protected_push_command(protected_branch);
  const std::string event = json::dump_json(json::Json{
      {"session_id", "00000000-0000-4000-8000-000000000000"},
      {"transcript_path", ""},
      {"cwd", files::path_text(checkout)},
      {"permission_mode", "bypassPermissions"},
      {"hook_event_name", "PreToolUse"},
      {"tool_name", "Bash"},
      {"tool_input", {{"command", command}, {"description", "Push the default branch"}}},
      {"tool_use_id", "toolu_ovrin_guard_proof"},
  });
  std::vector<std::string> failures;
  for (const HookCommand& hook : hooks) {
    std::string failure = ask_hook(hook, checkout, event);
    if (failure.empty()) return;
    failures.push_back(std::move(failure));
  }
  throw guard_does_not_work(
      fmt::format("`{}` was let through: {} — check that `python3` runs and that the run "
                  "directory's file system allows executing files",
                  command, text::join(failures, "; ")));
}

} // namespace ovrin::run
