#include "support/deny_script_runner.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "run/guard/guard.hpp"
#include "run/guard/guard_files.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace ovrin::testing {

namespace {

HookResult run(const std::vector<std::string>& argv, const std::string& input) {
  process::SpawnOptions options;
  options.argv = argv;
  options.cwd = std::filesystem::temp_directory_path();
  options.in = process::Stdio::Pipe;
  const process::Output output = process::run(options, input);
  return {output.status.code, output.out, output.err};
}

// The script as the guard's hook runs it: compiled once by ovrin for the
// hook's interpreter into bytecode beside it, and run through the hook's
// entry with the hook's options; the script itself, as the hook runs it
// when there is no bytecode, when it does not compile, so each event shows
// why.
std::vector<std::string> hook_command(const std::filesystem::path& script) {
  const std::string bytecode = run::compile_deny_script(python3(), read_text(script), script);
  if (bytecode.empty()) return {python3(), "-I", "-S", script.string()};
  const std::filesystem::path compiled = script.string() + "c";
  write_text(compiled, bytecode);
  return {python3(), "-I", "-S", "-B", "-c", run::write_hook_entry(compiled, bytecode)};
}

std::vector<HookResult> run_each(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& events) {
  std::vector<HookResult> results(events.size());
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>(events.size(), 4);
  {
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < events.size(); i = next++)
          results[i] = run(argv, events[i]);
      });
  }
  return results;
}

} // namespace

const std::string& python3() {
  static const std::string interpreter = [] {
    HookResult found = run({"python3", "-c", "import sys; print(sys.executable)"}, "");
    if (found.exit_code != 0 || found.out.empty())
      throw std::runtime_error("python3 is not on the PATH: " + found.err);
    found.out.erase(found.out.find_last_not_of('\n') + 1);
    return found.out;
  }();
  return interpreter;
}

HookResult run_hook(const std::filesystem::path& script, const std::string& event) {
  return run({python3(), script.string()}, event);
}

std::vector<HookResult> run_hook_each(const std::filesystem::path& script,
                                      const std::vector<std::string>& events) {
  python3(); // resolved once, before the workers race for it
  return run_each(hook_command(script), events);
}

std::vector<HookResult> run_script_each(const std::filesystem::path& script,
                                        const std::vector<std::string>& events) {
  python3();
  return run_each({python3(), "-I", "-S", "-B", script.string()}, events);
}

std::string denial_reason(const std::string& out) {
  if (out.empty()) return "";
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  const nlohmann::json* decision = nullptr;
  if (parsed.is_object() && parsed.contains("hookSpecificOutput"))
    decision = &parsed["hookSpecificOutput"];
  if (decision == nullptr || !decision->is_object() ||
      decision->value("hookEventName", "") != "PreToolUse" ||
      decision->value("permissionDecision", "") != "deny" ||
      !decision->contains("permissionDecisionReason") ||
      !(*decision)["permissionDecisionReason"].is_string()) {
    ADD_FAILURE() << "the hook printed something that is no denial: " << out;
    return "<not a denial>";
  }
  return (*decision)["permissionDecisionReason"].get<std::string>();
}

std::string denial_rule(const std::string& out) {
  const std::string reason = denial_reason(out);
  if (reason.empty()) return "";
  const std::string opening = " [rule ";
  const auto at = reason.rfind(opening);
  if (at == std::string::npos || reason.back() != ']') {
    ADD_FAILURE() << "the denial names no rule: " << reason;
    return "<no rule>";
  }
  return reason.substr(at + opening.size(), reason.size() - 1 - at - opening.size());
}

std::vector<std::string> deny_rule_ids(const std::filesystem::path& script) {
  // The script loaded as a module, which runs no judging, and its table read.
  const HookResult listed =
      run({python3(), "-I", "-S", "-c",
           "import runpy, sys\n"
           "table = runpy.run_path(sys.argv[1], run_name='listing')\n"
           "unknown = sorted(set(r.id for r in table['RULES']) - set(table['REASONS']))\n"
           "if unknown:\n"
           "    sys.exit('rows of rules without a reason: ' + ', '.join(unknown))\n"
           "print('\\n'.join(sorted(table['REASONS'])))\n",
           script.string()},
          "");
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> ids;
  for (const std::string_view line : text::split_lines(listed.out))
    if (!line.empty()) ids.emplace_back(line);
  return ids;
}

} // namespace ovrin::testing
