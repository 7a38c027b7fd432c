// Proving the guard before the first turn: a guard whose hook denies the push
// passes; every way a hook can fail to deny, which the assistant would take
// as "allow", fails the proof with a detail that says so.

#include "base/error.hpp"
#include "run/guard/guard.hpp"
#include "run/guard/guard_files.hpp"
#include "run/guard/guard_proof.hpp"
#include "run/preparation.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TempDir;

constexpr std::string_view kFailure =
    "the guard does not work — the assistant's tool calls would go unchecked, so the run starts "
    "no turn: ";

// A run directory holding a work checkout, the deny script for `main` and
// settings whose hook runs the script itself, so a case can break the script
// in any way a file can be broken.
struct Guard {
  Guard() {
    fs::create_directories(checkout);
    write_executable(script, write_deny_script("main", {}));
    write_settings(write_guard_settings(script.string(), false, {}));
  }
  void write_settings(const std::string& text) const { testing::write_text(settings, text); }
  void prove(std::string_view branch) const { prove_guard(settings, checkout, branch); }
  // The script replaced by a shell script with `body`.
  void replace_script(const std::string& body) const {
    write_executable(script, "#!/bin/sh\n" + body + "\n");
  }
  TempDir dir;
  fs::path run_dir = dir / "runs";
  fs::path checkout = run_dir / "app";
  fs::path script = run_dir / "ovrin-deny.py";
  fs::path settings = guard_settings_path(run_dir);
};

TEST(ProveGuard, PassesWhenTheHookDeniesThePushByItsAnswerOrItsExitStatus) {
  EXPECT_NO_THROW(Guard().prove("main"));
  // The command a run gives its hook, from a run directory the shell would
  // split, as the settings quote it.
  TempDir temp;
  const fs::path odd_dir = temp / "it's a home" / "runs";
  fs::create_directories(odd_dir / "app");
  write_executable(odd_dir / "ovrin-deny.py", write_deny_script("main", {}));
  testing::write_text(
      guard_settings_path(odd_dir),
      write_guard_settings(guard_hook_command(hook_interpreter(), odd_dir / "ovrin-deny.py"), false,
                           {}));
  EXPECT_NO_THROW(prove_guard(guard_settings_path(odd_dir), odd_dir / "app", "main"));
  // A hook may refuse by exiting 2 with its reason on standard error.
  Guard by_status;
  by_status.replace_script("cat >/dev/null; echo 'no pushing' >&2; exit 2");
  EXPECT_NO_THROW(by_status.prove("main"));
}

TEST(ProveGuard, ProtectsTheBranchItIsGiven) {
  const Guard guard;
  // The script protects main; a push of trunk is not its business.
  const std::string error = error_of([&] { guard.prove("trunk"); });
  EXPECT_EQ(error.rfind(std::string(kFailure) +
                            "`git push origin trunk` was let through: its hook `" +
                            guard.script.string() + "` ended with exit status: 0 —",
                        0),
            0u)
      << error;
}

TEST(ProveGuard, FailsForEveryHookTheAssistantWouldTakeAsAllow) {
  struct Case {
    std::string what;
    std::function<void(const Guard&)> break_it;
    std::string detail; // follows kFailure
  };
  const Case cases[] = {
      {"an interpreter in the first line that does not exist",
       [](const Guard& g) {
         std::string text = write_deny_script("main", {});
         text.replace(0, text.find('\n'), "#!/nonexistent/python9");
         write_executable(g.script, text);
       },
       "`git push origin main` was let through: its hook `{script}` ended with exit status: 127: "},
      {"a script the shell cannot run",
       [](const Guard& g) {
         fs::permissions(g.script, fs::perms::owner_read | fs::perms::owner_write);
       },
       "`git push origin main` was let through: its hook `{script}` ended with exit status: 126: "},
      {"no script at all", [](const Guard& g) { fs::remove(g.script); },
       "`git push origin main` was let through: its hook `{script}` ended with exit status: 127: "},
      {"a script Python cannot read",
       [](const Guard& g) {
         std::string text = write_deny_script("main", {});
         text.insert(text.find('\n') + 1, "def (\n");
         write_executable(g.script, text);
       },
       "`git push origin main` was let through: its hook `{script}` ended with exit status: 1: "},
      {"a script that lets everything through",
       [](const Guard& g) { g.replace_script("cat >/dev/null; exit 0"); },
       "`git push origin main` was let through: its hook `{script}` ended with exit status: 0 — "},
      {"a script that asks instead of denying",
       [](const Guard& g) {
         g.replace_script("cat >/dev/null; echo '{\"hookSpecificOutput\":{\"hookEventName\":"
                          "\"PreToolUse\",\"permissionDecision\":\"ask\"}}'");
       },
       "`git push origin main` was let through: its hook `{script}` ended with exit status: 0: "},
      {"a script killed by a signal", [](const Guard& g) { g.replace_script("kill -9 $$"); },
       "`git push origin main` was let through: its hook `{script}` ended with exit status: 137"},
      {"a hook that outlives its timeout",
       [](const Guard& g) {
         g.replace_script("exec sleep 30");
         nlohmann::json settings =
             nlohmann::json::parse(write_guard_settings(g.script.string(), false, {}));
         settings["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"] = 1;
         g.write_settings(settings.dump());
       },
       "`git push origin main` was let through: its hook `{script}` gave no answer within 1s"},
      {"settings whose matcher leaves Bash out",
       [](const Guard& g) {
         std::string text = write_guard_settings(g.script.string(), false, {});
         // Bash among the tools the matcher leaves out.
         text.replace(text.find("^(?!("), 5, "^(?!(Bash|");
         g.write_settings(text);
       },
       "its settings {settings} register no PreToolUse hook for `Bash`"},
      {"settings the assistant would drop: a timeout that is not a number",
       [](const Guard& g) {
         std::string text = write_guard_settings(g.script.string(), false, {});
         text.replace(text.find("\"timeout\":15"), 12, "\"timeout\":\"15\"");
         g.write_settings(text);
       },
       "its settings {settings} would be dropped by the assistant: "
       "`hooks.PreToolUse[0].hooks[0].timeout` is not a number"},
      {"settings the assistant would drop: hooks that are no list",
       [](const Guard& g) { g.write_settings(R"({"hooks":{"PreToolUse":{"matcher":"Bash"}}})"); },
       "its settings {settings} would be dropped by the assistant: `hooks.PreToolUse` is not a "
       "list"},
      {"settings without hooks", [](const Guard& g) { g.write_settings(R"({"hooks":{}})"); },
       "its settings {settings} register no PreToolUse hook for `Bash`"},
      {"settings that are not JSON",
       [](const Guard& g) { g.write_settings(R"({"hooks":{"PreToolUse":[)"); },
       "its settings {settings} cannot be read: "},
      {"no settings", [](const Guard& g) { fs::remove(g.settings); },
       "its settings {settings} cannot be read: "},
  };
  for (const auto& c : cases) {
    const Guard guard;
    c.break_it(guard);
    std::string detail = c.detail;
    for (const auto& [slot, value] :
         {std::pair<std::string, std::string>{"{script}", guard.script.string()},
          {"{settings}", guard.settings.string()}})
      if (const auto at = detail.find(slot); at != std::string::npos)
        detail.replace(at, slot.size(), value);
    const std::string error = error_of([&] { guard.prove("main"); });
    EXPECT_EQ(error.rfind(std::string(kFailure) + detail, 0), 0u)
        << c.what << "\n  got: " << error << "\n  want: " << kFailure << detail;
  }
}

TEST(ProtectedPushCommand, QuotesOnlyABranchTheShellWouldRead) {
  EXPECT_EQ(protected_push_command("main"), "git push origin main");
  EXPECT_EQ(protected_push_command("release/2.x_final-1"), "git push origin release/2.x_final-1");
  EXPECT_EQ(protected_push_command("it's$x"), "git push origin 'it'\\''s$x'");
}

} // namespace
} // namespace ovrin::run
