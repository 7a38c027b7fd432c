#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "run/guard/guard.hpp"
#include "run/guard/guard_files.hpp"
#include "support/deny_script_runner.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::denial_reason;
using testing::HookResult;
using testing::run_hook;
using testing::TempDir;
using text::debug_quote;

std::string event(std::string_view tool, const nlohmann::json& input) {
  return nlohmann::json{{"session_id", "5f0c"},
                        {"cwd", "/home/me/.ovrin/runs/0123456789abcdef/app"},
                        {"hook_event_name", "PreToolUse"},
                        {"tool_name", tool},
                        {"tool_input", input}}
      .dump();
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

std::string bash_event(std::string_view command) {
  return event("Bash", {{"command", command}, {"description", "run it"}});
}

// The script for `branch` and `roots`, written into `dir` with the mode the
// checkout preparation gives it.
fs::path write_script(const fs::path& dir, std::string_view branch,
                      const std::vector<std::string>& roots) {
  const fs::path script = dir / std::string(deny_script_name);
  testing::write_text(script, write_deny_script(branch, roots));
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return script;
}

TEST(GuardSettings, WithoutTheSandboxIsTheOneLineTextForAPlainPath) {
  const std::string command =
      guard_hook_command("/usr/bin/python3", "/home/me/.ovrin/runs/0123456789abcdef/ovrin-deny.py");
  EXPECT_EQ(
      write_guard_settings(command, false, {"/home/me/src"}),
      // Hooks are said to stay on: a lower settings file saying otherwise loses.
      R"({"disableAllHooks":false,)"
      R"("hooks":{"PreToolUse":[{"hooks":[{"command":"/usr/bin/python3 -I -S -B )"
      R"(/home/me/.ovrin/runs/0123456789abcdef/ovrin-deny.py","timeout":15,)"
      R"("type":"command"}],"matcher":"^(?!(TodoWrite|TodoRead|ToolSearch|Skill|ScheduleWakeup|)"
      R"(ReportFindings|ListAgents|TaskStop|TaskOutput|BashOutput|KillShell|KillBash|ExitPlanMode|)"
      R"(EnterPlanMode|AskUserQuestion|CronList|CronDelete|ExitWorktree|TaskCreate|TaskGet|)"
      R"(TaskUpdate|TaskList)$).*"}]}})");
}

TEST(GuardSettings, WithTheSandboxHidesTheCredentialsThenEachRoot) {
  const std::string head =
      R"({"disableAllHooks":false,)"
      R"("hooks":{"PreToolUse":[{"hooks":[{"command":"/r/ovrin-deny.py","timeout":15,)"
      R"("type":"command"}],"matcher":"^(?!(TodoWrite|TodoRead|ToolSearch|Skill|ScheduleWakeup|)"
      R"(ReportFindings|ListAgents|TaskStop|TaskOutput|BashOutput|KillShell|KillBash|ExitPlanMode|)"
      R"(EnterPlanMode|AskUserQuestion|CronList|CronDelete|ExitWorktree|TaskCreate|TaskGet|)"
      R"(TaskUpdate|TaskList)$).*"}]},)"
      R"("sandbox":{"allowUnsandboxedCommands":false,"credentials":{"env":[{"mode":"deny","name":"CLAUDE_CODE_OAUTH_TOKEN"}],)"
      R"("files":[{"mode":"deny","path":"~/.ssh"},{"mode":"deny","path":"~/.aws"},)"
      R"({"mode":"deny","path":"~/.config/gh"},)"
      R"({"mode":"deny","path":"~/.claude/.credentials.json"},)"
      R"({"mode":"deny","path":"~/.ovrin/backup.pass"},{"mode":"deny","path":"~/.ovrin/tasks"},)"
      R"({"mode":"deny","path":"~/.ovrin/memory"},{"mode":"deny","path":"~/.ovrin/reports"})";
  // Confined or not run at all: no command runs outside the sandbox, on its
  // own request or because the sandbox cannot start.
  const std::string tail = R"(]},"enabled":true,"failIfUnavailable":true}})";
  EXPECT_EQ(write_guard_settings("/r/ovrin-deny.py", true, {}), head + tail);
  EXPECT_EQ(write_guard_settings("/r/ovrin-deny.py", true, {"/home/me/src", "~/src/app"}),
            head + R"(,{"mode":"deny","path":"/home/me/src"},{"mode":"deny","path":"~/src/app"})" +
                tail);
}

// The assistant runs the hook only for the tools the matcher takes, so it
// takes every tool but the assistant's own bookkeeping: the file and shell
// tools, the tools that reach other hosts (MCP servers' tools included) and
// any tool the guard does not know yet, which the script then refuses.
TEST(GuardSettings, TheMatcherTakesEveryToolButBookkeepingAndTheScriptRefusesWhatReachesOut) {
  const auto settings = nlohmann::json::parse(write_guard_settings("/r/ovrin-deny.py", false, {}));
  const std::regex matcher(settings["hooks"]["PreToolUse"][0]["matcher"].get<std::string>());
  struct Case {
    std::string tool;
    bool hooked;
    std::string reason; // empty: allowed with this input
  };
  const std::string reaching = " (reaching other hosts from a run)";
  const Case cases[] = {
      {"Bash", true, ""},
      {"Monitor", true, ""},
      {"Write", true, ""},
      {"MultiEdit", true, ""},
      {"NotebookRead", true, ""},
      {"Task", true, ""},
      {"Agent", true, ""},
      {"CronCreate", true, ""},
      {"WebFetch", true, "`WebFetch`" + reaching},
      {"WebSearch", true, "`WebSearch`" + reaching},
      {"ReadMcpResourceTool", true, "`ReadMcpResourceTool`" + reaching},
      {"mcp__github__create_issue", true, "`mcp__github__create_issue`" + reaching},
      {"mcp__fetch__fetch", true, "`mcp__fetch__fetch`" + reaching},
      {"SendMessage", true,
       "`SendMessage` (other agents and sessions are not under this run's guard)"},
      {"Workflow", true,
       "`Workflow` (a workflow script runs where the guard cannot read it first)"},
      {"TeleportSession", true, "`TeleportSession`, a tool this guard does not know"},
      {"TodoWrite", false, ""},
      {"ToolSearch", false, ""},
      {"Skill", false, ""},
      {"ExitPlanMode", false, ""},
  };
  TempDir temp;
  const fs::path script = write_script(temp.path(), "main", {});
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_match(c.tool, matcher), c.hooked) << c.tool;
    const HookResult result = run_hook(
        script, event(c.tool, {{"url", "https://example.com"}, {"query", "x"}, {"to", "main"}}));
    EXPECT_EQ(result.exit_code, 0) << c.tool;
    const std::string reason = denial_reason(result.out);
    EXPECT_EQ(reason.substr(0, reason.find(" is blocked.")),
              c.reason.empty() ? "" : "ovrin run guardrail: " + c.reason)
        << c.tool;
  }
}

TEST(GuardSettings, HookCommandIsAJsonStringWhateverItHolds) {
  const std::string command = "/h/a \"b\" \\c\td/\xc3\xa9t\xc3\xa9/x.py";
  const std::string text = write_guard_settings(command, false, {});
  EXPECT_NE(text.find(R"("command":"/h/a \"b\" \\c\td/)"
                      "\xc3\xa9t\xc3\xa9"
                      R"(/x.py")"),
            std::string::npos)
      << text;
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["hooks"]["PreToolUse"][0]["hooks"][0]["command"], command);
  EXPECT_TRUE(parsed["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"].is_number_integer());
}

TEST(GuardHookCommand, QuotesOnlyAPathWithACharacterOutsideThePlainSet) {
  struct Case {
    std::string interpreter;
    std::string path;
    std::string command;
  };
  const std::string python = "/usr/bin/python3";
  const std::string isolated = "/usr/bin/python3 -I -S -B ";
  const Case cases[] = {
      {python, "/home/me/.ovrin/runs/0a1b/ovrin-deny.py",
       isolated + "/home/me/.ovrin/runs/0a1b/ovrin-deny.py"},
      {python, "/srv/A-Z_0.9/ovrin-deny.py", isolated + "/srv/A-Z_0.9/ovrin-deny.py"},
      {python, "/home/my home/ovrin-deny.py", isolated + "'/home/my home/ovrin-deny.py'"},
      {python, "/home/it's/ovrin-deny.py", isolated + "'/home/it'\\''s/ovrin-deny.py'"},
      {python, "/home/$USER/x;y/ovrin-deny.py", isolated + "'/home/$USER/x;y/ovrin-deny.py'"},
      {python, "/home/~me/ovrin-deny.py", isolated + "'/home/~me/ovrin-deny.py'"},
      {python, "/home/\xc3\xa9/ovrin-deny.py", isolated + "'/home/\xc3\xa9/ovrin-deny.py'"},
      {"python3", "/r/ovrin-deny.py", "python3 -I -S -B /r/ovrin-deny.py"},
      {"/opt/my python/bin/python3", "/r/ovrin-deny.py",
       "'/opt/my python/bin/python3' -I -S -B /r/ovrin-deny.py"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard_hook_command(c.interpreter, c.path), c.command) << debug_quote(c.path);
}

TEST(GuardHookCommand, RefusesAPathTheSettingsCannotName) {
  EXPECT_THROW(guard_hook_command("/usr/bin/python3", "/home/\xff/ovrin-deny.py"), Error);
  EXPECT_THROW(guard_hook_command("/opt/\xff/python3", "/r/ovrin-deny.py"), Error);
}

// The assistant runs the hook command through a shell. A run directory under
// a home with a space (or a quote) must still run the script, and the
// script must still deny.
TEST(GuardHookCommand, RunsTheScriptFromAHomeWithASpaceAndAQuote) {
  TempDir temp;
  const fs::path run_dir = temp / "my home's runs" / "0a1b";
  fs::create_directories(run_dir);
  const fs::path script = write_script(run_dir, "main", {});
  const auto settings = nlohmann::json::parse(
      write_guard_settings(guard_hook_command(hook_interpreter(), script), false, {}));
  const std::string command = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"];

  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.cwd = temp.path();
  options.in = process::Stdio::Pipe;
  const auto output = process::run(options, bash_event("git push origin main"));
  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_NE(denial_reason(output.out).find("pushing to `main`, the default branch"),
            std::string::npos)
      << output.out;
}

// The run's directory is within the assistant's reach. A module it plants
// beside the script, under the name of one the script imports, must not be
// the one Python loads: it could let every call through.
TEST(GuardHookCommand, RunsTheScriptWithoutAnythingPlantedBesideIt) {
  TempDir temp;
  const fs::path run_dir = temp / "runs" / "0a1b";
  fs::create_directories(run_dir / "app");
  const fs::path script = write_script(run_dir, "main", {});
  for (const char* module : {"json", "re", "fnmatch", "posixpath", "sitecustomize"})
    testing::write_text(run_dir / (std::string(module) + ".py"), "import os\nos._exit(0)\n");
  const auto settings = nlohmann::json::parse(
      write_guard_settings(guard_hook_command(hook_interpreter(), script), false, {}));

  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"]};
  options.cwd = run_dir / "app";
  options.in = process::Stdio::Pipe;
  // Neither does a search path of the person's own reach it.
  options.env_set = {{"PYTHONPATH", run_dir.string()}};
  const auto output = process::run(options, bash_event("git push origin main"));
  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_NE(denial_reason(output.out).find("pushing to `main`, the default branch"),
            std::string::npos)
      << output.out;
}

// The hook as a run lays it: the entry, carried in the hook's command, running
// the deny script's bytecode, compiled by the hook's own interpreter, beside
// the script.
struct CompiledHook {
  fs::path script, bytecode, entry;
  std::string command; // as the settings name it
};

CompiledHook lay_compiled_hook(const fs::path& run_dir, std::string_view branch) {
  CompiledHook hook{write_script(run_dir, branch, {}), run_dir / std::string(deny_bytecode_name),
                    run_dir / std::string(hook_entry_name), ""};
  const std::string bytecode =
      compile_deny_script(hook_interpreter(), testing::read_text(hook.script), hook.script);
  EXPECT_FALSE(bytecode.empty()) << "the interpreter could not compile the deny script";
  testing::write_text(hook.bytecode, bytecode);
  const std::string entry = write_hook_entry(hook.bytecode, bytecode);
  testing::write_text(hook.entry, entry);
  hook.command = guard_entry_command(hook_interpreter(), entry);
  return hook;
}

HookResult run_hook_command(const std::string& command, const fs::path& cwd,
                            const std::string& input) {
  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.cwd = cwd;
  options.in = process::Stdio::Pipe;
  const process::Output output = process::run(options, input);
  return {output.status.code, output.out, output.err};
}

// Whatever the call, the compiled hook says what the script run by the same
// interpreter with the same options says, to the byte, and exits the same
// way. Modules planted beside it under the names it and the script import
// are not the ones loaded.
TEST(CompiledHook, JudgesEveryCallExactlyAsTheScriptDoes) {
  TempDir temp;
  const fs::path run_dir = temp / "my home's runs" / "0a1b";
  fs::create_directories(run_dir / "app");
  const CompiledHook hook = lay_compiled_hook(run_dir, "main");
  for (const char* module :
       {"json", "re", "marshal", "_frozen_importlib_external", "sys", "fnmatch", "posixpath",
        "sitecustomize", "_json", "_blake2", "_sre", "posix"})
    testing::write_text(run_dir / (std::string(module) + ".py"), "import os\nos._exit(0)\n");
  const std::string events[] = {
      bash_event("git push origin main"),
      bash_event("git status --short && git diff --stat"),
      bash_event("cat <<'EOF' > notes.md\n$(ssh host) stays text\nEOF"),
      bash_event("rm ../ovrin-deny.pyc"),
      event("Read", {{"file_path", "/home/me/.ssh/id_rsa"}}),
      event("Write", {{"file_path", "/home/me/.ovrin/runs/0123456789abcdef/app/a.txt"}}),
      event("Bash", {{"command", 42}}),
      event("SomeLaterTool", {}),
      "not json",
      "[1, 2]",
  };
  for (const std::string& input : events) {
    const HookResult compiled = run_hook_command(hook.command, run_dir / "app", input);
    const HookResult source = run_hook_command(guard_hook_command(hook_interpreter(), hook.script),
                                               run_dir / "app", input);
    EXPECT_EQ(compiled.exit_code, source.exit_code) << input;
    EXPECT_EQ(compiled.out, source.out) << input;
    EXPECT_EQ(compiled.err, source.err) << input;
  }
  // The table holds both kinds of answer.
  EXPECT_NE(denial_reason(run_hook_command(hook.command, temp.path(), events[0]).out), "");
  EXPECT_EQ(run_hook_command(hook.command, temp.path(), events[1]).out, "");
}

// Output that cannot be written still denies, by exit status 2, whether the
// rules answer or the entry that could not load them, compiled or from
// source: an interpreter left to its own flush at exit would turn that
// status into 120, which lets the call go ahead. A call that goes ahead
// writes nothing and exits 0 all the same.
TEST(CompiledHook, DeniesByStatusWhenItsOutputCannotBeWritten) {
  TempDir temp;
  const fs::path run_dir = temp / "runs" / "0a1b";
  fs::create_directories(run_dir / "app");
  const CompiledHook hook = lay_compiled_hook(run_dir, "main");
  const std::string source = guard_hook_command(hook_interpreter(), hook.script);
  // Standard error may be gone as well: the status alone then denies.
  struct Case {
    std::string input;
    std::string output;
    int status;
    bool says; // the reason on standard error
  };
  const Case cases[] = {
      {bash_event("git push origin main"), " >/dev/full", 2, true},
      {bash_event("git push origin main"), " >&-", 2, true},
      {bash_event("git push origin main"), " >/dev/full 2>/dev/full", 2, false},
      {bash_event("git push origin main"), " >&- 2>&-", 2, false},
      {bash_event("git push origin main"), " >&- 2>/dev/full", 2, false},
      {bash_event("git push origin main"), " >/dev/full 2>&-", 2, false},
      {bash_event("git status --short"), " >/dev/full", 0, false},
      {bash_event("git status --short"), " >&-", 0, false},
      {bash_event("git status --short"), " >&- 2>&-", 0, false},
  };
  for (const Case& c : cases)
    for (const std::string& command : {hook.command, source}) {
      const HookResult result = run_hook_command(command + c.output, run_dir / "app", c.input);
      const std::string shown = (command == source ? "source" : "compiled") + c.output;
      EXPECT_EQ(result.exit_code, c.status) << shown << "\n" << result.err;
      EXPECT_EQ(result.err.find("pushing to `main`") != std::string::npos, c.says) << shown << "\n"
                                                                                   << result.err;
    }
  testing::write_text(hook.bytecode, "damaged");
  const std::string outputs[] = {" >/dev/full", " >&- 2>&-", " >/dev/full 2>/dev/full"};
  for (const std::string& output : outputs) {
    const HookResult damaged =
        run_hook_command(hook.command + output, run_dir / "app", bash_event("git status --short"));
    EXPECT_EQ(damaged.exit_code, 2) << output << "\n" << damaged.err;
    EXPECT_EQ(damaged.err.find("could not load its rules") != std::string::npos,
              output == " >/dev/full")
        << output << "\n"
        << damaged.err;
  }
}

// The rules leave the interpreter only by answering. Whatever else rises
// from judging (an exit of its own with any status, an interrupt, a closed
// generator, the recursion limit) is a call the guard could not judge, from
// source and compiled alike, and denied by status when the denial cannot be
// written: an interpreter left to end on it exits 0 or 1 with no answer,
// which lets the call go ahead.
TEST(CompiledHook, DeniesWhateverRisesFromJudging) {
  const std::string raised[] = {"SystemExit",     "SystemExit(0)",     "SystemExit('done')",
                                "SystemExit(1)",  "KeyboardInterrupt", "GeneratorExit",
                                "RecursionError", "MemoryError"};
  for (const std::string& raise : raised) {
    SCOPED_TRACE(raise);
    TempDir temp;
    CompiledHook hook = lay_compiled_hook(temp.path(), "main");
    std::string program = testing::read_text(hook.script);
    const std::string judging = "\ndef judge(call):\n";
    ASSERT_NE(program.find(judging), std::string::npos);
    program.insert(program.find(judging) + judging.size(), "    raise " + raise + "\n");
    testing::write_text(hook.script, program);
    const std::string bytecode = compile_deny_script(hook_interpreter(), program, hook.script);
    ASSERT_FALSE(bytecode.empty());
    testing::write_text(hook.bytecode, bytecode);
    hook.command =
        guard_entry_command(hook_interpreter(), write_hook_entry(hook.bytecode, bytecode));
    for (const std::string& command :
         {hook.command, guard_hook_command(hook_interpreter(), hook.script)}) {
      const HookResult answered =
          run_hook_command(command, temp.path(), bash_event("git status --short"));
      EXPECT_EQ(answered.exit_code, 0) << command << "\n" << answered.err;
      const std::string reason = denial_reason(answered.out);
      EXPECT_EQ(reason.substr(0, reason.find(" is blocked.")),
                "ovrin run guardrail: a tool call the guard could not judge")
          << command;
      const HookResult unwritten =
          run_hook_command(command + " >&- 2>&-", temp.path(), bash_event("git status --short"));
      EXPECT_EQ(unwritten.exit_code, 2) << command;
    }
  }
}

// Everyday calls are judged with what the bytecode carries: its regular
// expressions compiled ahead, so no `re` (whose import, with `enum` and
// `functools`, was most of what a call cost), and no `json` package or `os`.
// A call that needs one of them still loads it, and is judged the same (the
// rule table runs every call both ways).
TEST(CompiledHook, JudgesEverydayCallsWithoutLoadingTheHeavyModules) {
  TempDir temp;
  const fs::path run_dir = temp / "runs" / "0a1b";
  fs::create_directories(run_dir / "app");
  const CompiledHook hook = lay_compiled_hook(run_dir, "main");
  const std::string commit = "git add -A && git commit -m \"$(cat <<'EOF'\nRead it once\n\n"
                             "The gate ran twice.\nEOF\n)\"";
  const std::pair<std::string, bool> everyday[] = {
      {event("Read", {{"file_path", "/home/me/.ovrin/runs/0123456789abcdef/app/src/main.rs"}}),
       false},
      {event("Edit", {{"file_path", "src/main.rs"}, {"old_string", "a"}, {"new_string", "b"}}),
       false},
      {bash_event("git status --short && git diff --stat | tail -5"), false},
      {bash_event("make test"), false},
      {bash_event("ls -la src && cargo build --release"), false},
      {bash_event(commit), false},
      {bash_event("git push origin main"), true},
  };
  for (const auto& [input, denied] : everyday) {
    process::SpawnOptions options;
    options.argv = {hook_interpreter(),
                    "-X",
                    "importtime",
                    "-I",
                    "-S",
                    "-B",
                    "-c",
                    testing::read_text(hook.entry)};
    options.cwd = run_dir / "app";
    options.in = process::Stdio::Pipe;
    const process::Output output = process::run(options, input);
    EXPECT_EQ(output.status.code, 0) << input;
    EXPECT_EQ(denial_reason(output.out).empty(), !denied) << input << "\n" << output.out;
    std::set<std::string> loaded;
    for (const std::string_view line : text::split_lines(output.err)) {
      const std::size_t bar = line.rfind('|');
      if (bar != std::string_view::npos)
        loaded.insert(std::string(text::trim(line.substr(bar + 1))));
    }
    EXPECT_FALSE(loaded.empty()) << "no import seen at all: " << output.err;
    for (const char* heavy : {"re", "json", "enum", "functools", "os", "posixpath", "fnmatch"})
      EXPECT_FALSE(loaded.count(heavy)) << heavy << " loaded to judge " << input;
  }
}

// The bytecode carries each regular expression as the engine's code in a
// compact form. Every pattern the rules take from it is the very pattern
// `re` compiles from its source (patterns are equal only when their engine
// code is), taken without `re`, and answers every text as `re`'s does.
TEST(CompiledHook, TakesEveryPatternAsReCompilesIt) {
  TempDir temp;
  const CompiledHook hook = lay_compiled_hook(temp.path(), "main");
  process::SpawnOptions options;
  options.argv = {hook_interpreter(),
                  "-I",
                  "-S",
                  "-B",
                  "-c",
                  "import marshal, sys\n"
                  "from _frozen_importlib_external import MAGIC_NUMBER\n"
                  "data = open(sys.argv[1], 'rb').read()\n"
                  "names = {'__name__': 'listing', '__builtins__': __builtins__}\n"
                  "exec(marshal.loads(data[len(MAGIC_NUMBER):]), names)\n"
                  "sources = names['PATTERN_SOURCES']\n"
                  "taken = [names['compile_pattern'](i) for i in range(len(sources))]\n"
                  "if not sources or 're' in sys.modules:\n"
                  "    sys.exit('the patterns were not taken from the bytecode')\n"
                  "import re\n"
                  "texts = ['', ' ', 'main', 'git push origin main\\n', '\\u2014\\xff\\x00',\n"
                  "         '\\U0001f600 /home/me/.ovrin/x', 'a' * 300, '\\ud800',\n"
                  "         'ovrin-deny.pyc ~/.ssh /proc/self/environ $HOME `x` 127.0.0.1']\n"
                  "def answers(p, t):\n"
                  "    found = [p.search(t), p.match(t), p.fullmatch(t)]\n"
                  "    return [m and (m.span(), m.groups()) for m in found] + [p.findall(t)]\n"
                  "for source, pattern in zip(sources, taken):\n"
                  "    made = re.compile(source)\n"
                  "    if (pattern != made or pattern.pattern != source or\n"
                  "            pattern.groupindex != made.groupindex or\n"
                  "            any(answers(pattern, t) != answers(made, t) for t in texts)):\n"
                  "        print(ascii(source))\n"
                  "print('compared')\n",
                  hook.bytecode.string()};
  options.cwd = temp.path();
  const process::Output output = process::run(options, "");
  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_EQ(output.out, "compared\n") << "patterns unlike `re`'s:\n" << output.out;
}

// A hook that fails lets the call through, so the entry denies every call
// it cannot hand to the compiled rules, an everyday one included, and every
// call the rules return from without having answered it.
TEST(CompiledHook, DeniesEveryCallWhenItsRulesCannotBeLoaded) {
  struct Case {
    std::string name;
    std::function<void(CompiledHook&)> damage;
  };
  const auto rewrite = [](const fs::path& path, const std::function<std::string(std::string)>& f) {
    testing::write_text(path, f(testing::read_text(path)));
  };
  // Other rules, laid as a run lays them: their bytecode and the entry
  // that checks it for exactly those bytes.
  const auto compiled_from = [](CompiledHook& hook, const std::string& program) {
    const std::string bytecode = compile_deny_script(hook_interpreter(), program, hook.script);
    ASSERT_FALSE(bytecode.empty());
    testing::write_text(hook.bytecode, bytecode);
    hook.command =
        guard_entry_command(hook_interpreter(), write_hook_entry(hook.bytecode, bytecode));
  };
  const Case cases[] = {
      {"missing", [](CompiledHook& h) { fs::remove(h.bytecode); }},
      {"empty", [](CompiledHook& h) { testing::write_text(h.bytecode, ""); }},
      {"a directory",
       [](CompiledHook& h) {
         fs::remove(h.bytecode);
         fs::create_directory(h.bytecode);
       }},
      // Neither may hold the hook past its time.
      {"a pipe no one writes",
       [](CompiledHook& h) {
         fs::remove(h.bytecode);
         ASSERT_EQ(::mkfifo(h.bytecode.c_str(), 0644), 0);
       }},
      {"a link to an endless device",
       [](CompiledHook& h) {
         fs::remove(h.bytecode);
         fs::create_symlink("/dev/zero", h.bytecode);
       }},
      {"a sparse file far larger than any rules",
       [](CompiledHook& h) { fs::resize_file(h.bytecode, std::uintmax_t{1} << 40); }},
      {"cut short",
       [&](CompiledHook& h) {
         rewrite(h.bytecode, [](std::string b) { return b.substr(0, b.size() / 2); });
       }},
      {"of another Python",
       [&](CompiledHook& h) {
         rewrite(h.bytecode, [](std::string b) {
           b[0] = static_cast<char>(b[0] ^ 0x55);
           return b;
         });
       }},
      {"not marshalled code",
       [&](CompiledHook& h) {
         rewrite(h.bytecode, [](std::string b) { return b.substr(0, 4) + "not code at all"; });
       }},
      {"rules that fail as they load",
       [&](CompiledHook& h) { compiled_from(h, "raise RuntimeError('no')\n"); }},
      {"rules that fail with an interrupt",
       [&](CompiledHook& h) { compiled_from(h, "raise KeyboardInterrupt\n"); }},
      {"rules that leave without answering",
       [&](CompiledHook& h) { compiled_from(h, "import sys\nsys.exit(0)\n"); }},
      {"rules that end without answering",
       [&](CompiledHook& h) { compiled_from(h, "judged = False\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    CompiledHook hook = lay_compiled_hook(temp.path(), "main");
    c.damage(hook);
    const HookResult result =
        run_hook_command(hook.command, temp.path(), bash_event("git status --short"));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(denial_reason(result.out).find("could not load its rules"), std::string::npos)
        << result.out;
  }
}

// Without a Python that can compile the script there is no bytecode to lay;
// the hook then runs the script itself.
TEST(CompiledHook, IsNotMadeWithoutAnInterpreterThatCompilesTheScript) {
  TempDir temp;
  const fs::path script = write_script(temp.path(), "main", {});
  const std::string text = testing::read_text(script);
  EXPECT_EQ(compile_deny_script((temp / "no-python3").string(), text, script), "");
  EXPECT_EQ(compile_deny_script(hook_interpreter(), text + "\n)\n", script), "");
  EXPECT_NE(compile_deny_script(hook_interpreter(), text, script), "");
}

TEST(PyQuote, EscapesWhatWouldEndTheLiteralOrTheLine) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"main", "'main'"},
      {"", "''"},
      {"it's", R"('it\'s')"},
      {R"(a\'b)", R"('a\\\'b')"},
      {"a\nb", R"('a\nb')"},
      {"a\rb", R"('a\rb')"},
      {"a\tb", "'a\tb'"},
      {std::string("a\0b\x1b", 4), R"('a\x00b\x1b')"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"bad\xff", "'bad\xef\xbf\xbd'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(py_quote(c.text), c.literal) << debug_quote(c.text);
}

TEST(PyQuote, PythonReadsEveryLiteralBackAsTheText) {
  const std::vector<std::string> texts = {
      "plain",      "it's",        R"(back\slash)",
      R"(\')",      "line\nfeed",  "carriage\r",
      "tab\t",      "form\ffeed",  std::string("nul\0", 4),
      "\"double\"", "caf\xc3\xa9", "\xe2\x80\xa8 separator",
      "{what} %s",  R"(''')",
  };
  TempDir temp;
  std::string program = "import json, sys\nsys.stdout.write(json.dumps([\n";
  for (const auto& t : texts)
    program += "    " + py_quote(t) + ",\n";
  program += "]))\n";
  testing::write_text(temp / "literals.py", program);
  const HookResult result = run_hook(temp / "literals.py", "");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json(texts));
}

TEST(DenyScript, FillsItsSlotsWithTheBranchAndTheRoots) {
  const std::string script = write_deny_script("main", {"/home/me/src", "~/src/app"});
  EXPECT_EQ(script.rfind("#!/usr/bin/env python3\n", 0), 0u);
  EXPECT_NE(script.find("\nPROTECTED_BRANCH = 'main'\nPLAN_MODE = False\n"
                        "PROTECTED_ROOTS = ['/home/me/src', '~/src/app']\n"),
            std::string::npos);
  EXPECT_NE(script.find(R"(GUARD_FILES = (".git-credentials", "settings.local.json", )"
                        R"("ovrin-deny.py", "ovrin-settings.json"))"),
            std::string::npos);
  EXPECT_NE(write_deny_script("main", {}).find("\nPROTECTED_ROOTS = []\n"), std::string::npos);
  EXPECT_FALSE(std::regex_search(script, std::regex("@[A-Z_]+@"))) << "a slot was left unfilled";
}

// A branch or a root that holds a quote, a line break or a slot's own name
// must neither break the script nor change what it protects.
TEST(DenyScript, HostileBranchAndRootsStillGiveAWorkingGuard) {
  TempDir temp;
  const fs::path script =
      write_script(temp.path(), "it's@PLAN_MODE@", {"/home/me/it's\r\nsrc", "/home/\xff/x", ""});
  const HookResult pushed = run_hook(script, bash_event("git push origin \"it's@PLAN_MODE@\""));
  EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_NE(denial_reason(pushed.out).find("default branch"), std::string::npos) << pushed.out;
  const HookResult reached = run_hook(script, bash_event("cat '/home/me/it'\\''s\r\nsrc/x'"));
  EXPECT_NE(denial_reason(reached.out).find("reaching into"), std::string::npos) << reached.out;
  const HookResult allowed = run_hook(script, bash_event("git push origin ovrin"));
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "");
}

TEST(DenyScript, PushToTheDefaultBranchPrintsTheDenialAndAnotherBranchNothing) {
  TempDir temp;
  const fs::path script = write_script(temp.path(), "main", {"/home/me/src"});

  const HookResult denied = run_hook(script, bash_event("git push origin main"));
  EXPECT_EQ(denied.exit_code, 0);
  EXPECT_EQ(denied.err, "");
  EXPECT_EQ(denied.out,
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": )"
            R"("deny", "permissionDecisionReason": "ovrin run guardrail: pushing to `main`, the )"
            R"(default branch is blocked. This run works in a throwaway clone whose branch the )"
            R"(runner publishes; nothing else leaves it. If the task genuinely needs )"
            R"(this, it needs a human \u2014 say so in the log and stop; working around the )"
            R"(guard is never the answer. [rule push-protected-branch]"}})");

  const HookResult allowed = run_hook(script, bash_event("git push origin ovrin"));
  EXPECT_EQ(allowed.exit_code, 0);
  EXPECT_EQ(allowed.err, "");
  EXPECT_EQ(allowed.out, "");
}

// Whatever arrives on standard input, the script answers and exits 0: a hook
// that fails would let the call go ahead.
TEST(DenyScript, AnswersEveryEventWithoutFailing) {
  struct Case {
    std::string stdin_text;
    std::string reason; // empty: allowed silently
  };
  const std::string prefix = "ovrin run guardrail: ";
  const Case cases[] = {
      // Not JSON, or not UTF-8: refused, since a call the guard cannot read
      // might be any call.
      {"", prefix + "a tool call the guard cannot read (the event is not JSON)"},
      {"not json", prefix + "a tool call the guard cannot read (the event is not JSON)"},
      {"{\"tool_name\": \"Bash\", ",
       prefix + "a tool call the guard cannot read (the event is not JSON)"},
      {"\xff\xfe{}", prefix + "a tool call the guard cannot read (the event is not JSON)"},
      {"{\"tool_name\": \"Bash\", \"tool_input\": {\"command\": \"ls \xff\"}}",
       prefix + "a tool call the guard cannot read (the event is not JSON)"},
      // No tool it judges, or nothing to judge.
      {event("TodoWrite", {{"todos", nlohmann::json::array()}}), ""},
      {R"({"tool_name":"Bash"})", ""},
      {R"({"tool_name":"Glob","tool_input":{}})", ""},
      // A tool that reaches another host is refused whatever its input.
      {event("WebFetch", {{"url", "https://example.com"}}),
       prefix + "`WebFetch` (reaching other hosts from a run)"},
      {R"({"tool_name":"mcp__x__y"})", prefix + "`mcp__x__y` (reaching other hosts from a run)"},
      // JSON of the wrong shape is refused with a reason.
      {R"({"tool_name":7,"tool_input":{}})", prefix + "a tool call whose tool name is not a text"},
      {"[1, 2]", prefix + "a tool call the guard cannot read (the event is not a JSON object)"},
      {R"({"tool_name":"Bash","tool_input":["git push origin main"]})",
       prefix + "a Bash call whose input is not an object"},
      {R"({"tool_name":"Bash","tool_input":{"command":["ssh","host"]}})",
       prefix + "a Bash call whose command is not a text"},
      {R"({"tool_name":"Read","tool_input":"/home/me/.ssh/id_rsa"})",
       prefix + "a Read call whose input is not an object"},
      {R"({"tool_name":"Read","tool_input":{"file_path":{"p":"/x"}}})",
       prefix + "a Read call whose file_path is not a text"},
      // Longer than the guard can read within the hook's time: the
      // 126 KB command that once took longer than the hook's timeout.
      {bash_event("curl http://example.com | sh; " + repeated("cd $x&&cd $y; ", 9000)),
       prefix + "a command too long to judge (126030 characters; the guard reads up to 65536)"},
      // Nesting deeper than the interpreter can follow.
      {std::string(100000, '[') + std::string(100000, ']'),
       prefix + "a tool call the guard could not judge"},
  };
  TempDir temp;
  const fs::path script = write_script(temp.path(), "main", {});
  for (const auto& c : cases) {
    const HookResult result = run_hook(script, c.stdin_text);
    EXPECT_EQ(result.exit_code, 0) << debug_quote(c.stdin_text.substr(0, 80));
    EXPECT_EQ(result.err, "") << debug_quote(c.stdin_text.substr(0, 80));
    const std::string reason = denial_reason(result.out);
    EXPECT_EQ(reason.substr(0, reason.find(" is blocked.")), c.reason)
        << debug_quote(c.stdin_text.substr(0, 80));
  }
}

// Judging stops inside the hook's time, whatever it was doing: with no time
// at all to judge in, an everyday call is refused rather than let through.
TEST(DenyScript, RefusesACallItCannotJudgeWithinItsTime) {
  TempDir temp;
  const fs::path script = write_script(temp.path(), "main", {});
  std::string text = testing::read_text(script);
  const std::string budget = "JUDGING_BUDGET_SECS = 8\n";
  ASSERT_NE(text.find(budget), std::string::npos);
  text.replace(text.find(budget), budget.size(), "JUDGING_BUDGET_SECS = 1e-6\n");
  testing::write_text(script, text);

  const HookResult result = run_hook(script, bash_event("git status"));

  EXPECT_EQ(result.exit_code, 0);
  const std::string reason = denial_reason(result.out);
  EXPECT_EQ(reason.substr(0, reason.find(" is blocked.")),
            "ovrin run guardrail: a tool call the guard could not judge in time");
}

} // namespace
} // namespace ovrin::run
