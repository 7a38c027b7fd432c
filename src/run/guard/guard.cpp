#include "run/guard/guard.hpp"

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "run/guard/deny_script.hpp"
#include "run/sandbox_places.hpp"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

namespace ovrin::run {

namespace {

// The tools the hook is registered for: every tool but a named few that
// read and change nothing outside the assistant's own bookkeeping (its todo
// list, its loading of deferred tools, its scheduling within the session).
// So a tool the assistant gains in a later version reaches the script, which
// refuses what it does not know, instead of going unguarded: the shell tools
// (`Bash`, and `Monitor`, which runs a command too), the file tools, the web
// tools, every MCP server's tool, the agents and the messages to other
// sessions all pass through it.
constexpr std::string_view hook_matcher =
    "^(?!(TodoWrite|TodoRead|ToolSearch|Skill|ScheduleWakeup|ReportFindings|ListAgents|TaskStop|"
    "TaskOutput|BashOutput|KillShell|KillBash|ExitPlanMode|EnterPlanMode|AskUserQuestion|CronList|"
    "CronDelete|ExitWorktree|TaskCreate|TaskGet|TaskUpdate|TaskList)$).*";

// Seconds the assistant gives the hook. Must be a JSON number: a settings
// file with a wrong type is dropped whole, silently, and the guard with it.
constexpr int hook_timeout_secs = 15;

nlohmann::json denied(std::string_view key, std::string_view value) {
  return {{"mode", "deny"}, {std::string(key), std::string(value)}};
}

// `text` with each slot replaced by its value in one pass, so a value that
// happens to hold a slot's name is never filled in again.
std::string fill_slots(std::string_view text,
                       const std::vector<std::pair<std::string_view, std::string>>& slots) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t i = 0;
  while (i < text.size()) {
    bool filled = false;
    for (const auto& [name, value] : slots) {
      if (text[i] == name.front() && text.substr(i, name.size()) == name) {
        out += value;
        i += name.size();
        filled = true;
        break;
      }
    }
    if (!filled) out += text[i++];
  }
  return out;
}

std::vector<std::string> py_quoted(const std::vector<std::string>& texts) {
  std::vector<std::string> literals;
  literals.reserve(texts.size());
  for (const std::string& text : texts)
    literals.push_back(py_quote(text));
  return literals;
}

// Python literals joined into a Python list literal.
std::string python_list(const std::vector<std::string>& literals) {
  std::string list(1, '[');
  list += text::join(literals, ", ");
  list += ']';
  return list;
}

// `path` as one word of a shell command.
std::string shell_word(std::string_view path, std::string_view what) {
  if (!text::is_valid_utf8(path))
    throw Error(fmt::format("{} {} is not valid UTF-8 — the assistant's settings could not name "
                            "it, and the run would go unguarded",
                            what, text::decode_lossy(path)));
  return text::shell_quote(path);
}

} // namespace

std::filesystem::path guard_settings_path(const std::filesystem::path& run_dir) {
  return run_dir / std::string(settings_file_name);
}

std::string guard_hook_command(std::string_view interpreter, const std::filesystem::path& script) {
  return fmt::format("{} {} {}", shell_word(interpreter, "the hook's interpreter"),
                     hook_interpreter_options,
                     shell_word(script.native(), "the deny script's path"));
}

std::string write_guard_settings(std::string_view hook_command, bool sandbox,
                                 const std::vector<std::string>& protected_roots) {
  // nlohmann::json keeps an object's members in a std::map, so they are
  // written in byte order of their keys, which is the order the text needs.
  nlohmann::json hook = {
      {"type", "command"}, {"command", std::string(hook_command)}, {"timeout", hook_timeout_secs}};
  nlohmann::json group = {{"matcher", std::string(hook_matcher)},
                          {"hooks", nlohmann::json::array({hook})}};
  // Said outright, though a turn reads no other settings file: a project,
  // local or user file that says `true` loses to the run's own `false`,
  // should one ever be read again.
  nlohmann::json settings = {{"disableAllHooks", false},
                             {"hooks", {{"PreToolUse", nlohmann::json::array({group})}}}};
  if (sandbox) {
    nlohmann::json files = nlohmann::json::array();
    for (const std::string_view path : sandbox_denied_paths)
      files.push_back(denied("path", path));
    for (const std::string& root : protected_roots)
      files.push_back(denied("path", root));
    // The assistant would otherwise run every command unconfined where its
    // sandbox cannot start (no bubblewrap, say), and grant a call's own
    // request to run outside it without asking under the run's permission
    // mode: the run asked for confinement, so it gets confinement or no
    // command at all.
    settings["sandbox"] = {
        {"allowUnsandboxedCommands", false},
        {"enabled", true},
        {"failIfUnavailable", true},
        {"credentials",
         {{"files", files},
          {"env", nlohmann::json::array({denied("name", "CLAUDE_CODE_OAUTH_TOKEN")})}}}};
  }
  return settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_deny_script(std::string_view protected_branch,
                              const std::vector<std::string>& protected_roots,
                              const RunPlaces& places) {
  return fill_slots(deny_script_template(),
                    {{"\"@PROTECTED_BRANCH@\"", py_quote(protected_branch)},
                     {"\"@PLAN_MODE@\"", "False"},
                     {"[\"@PROTECTED_ROOTS@\"]", python_list(py_quoted(protected_roots))},
                     {"\"@RUNNER_HOME@\"", py_quote(places.home)},
                     {"[\"@OWN_COPIES@\"]", python_list(py_quoted(places.own_copies))},
                     {"@SCRIPT_NAME@", std::string(deny_script_name)},
                     {"@BYTECODE_NAME@", std::string(deny_bytecode_name)},
                     {"@ENTRY_NAME@", std::string(hook_entry_name)},
                     {"@SETTINGS_NAME@", std::string(settings_file_name)}});
}

std::string write_hook_entry(const std::filesystem::path& bytecode,
                             std::string_view bytecode_bytes) {
  return fill_slots(hook_entry_template(),
                    {{"\"@BYTECODE@\"", py_quote(bytecode.native())},
                     {"\"@DIGEST@\"", py_quote(digest::blake2b_hex(bytecode_bytes))}});
}

std::string guard_entry_command(std::string_view interpreter, std::string_view entry) {
  return fmt::format("{} {} -c {}", shell_word(interpreter, "the hook's interpreter"),
                     hook_interpreter_options, shell_word(entry, "the hook's entry"));
}

std::string py_quote(std::string_view text) {
  const std::string valid = text::decode_lossy(text);
  std::string out = "'";
  out.reserve(valid.size() + 2);
  for (const char c : valid) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      // A carriage return or another control character would end the line
      // or the file for Python; a tab is harmless and stays.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      else
        out += c;
    }
  }
  out += '\'';
  return out;
}

} // namespace ovrin::run
