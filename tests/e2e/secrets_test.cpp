// Secret values in ovrin's environment never leave it: not through the
// gate's output into the next prompt, not into a run's files, the report
// line or the task, not into a published commit. The stand-in assistant
// plays one that found the values (its own login it has; the forge token it
// read somewhere) and tries each way out.

#include "base/strict_json.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/tree_state.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The assistant's own login, and a forge token holding characters a JSON
// string escapes, so the transcript's escaped form is looked for too.
const std::string login_value = "sk-ant-oat01-E2eLogin0123456789";
const std::string forge_value = "ghp_E2e\"quoted\\slash/0123456789";

std::string as_json_string(const std::string& text) {
  return json::dump_json(Json(text));
}

// The JSON-escaped form of `text`, as it stands between a string's quotes.
std::string json_escaped_form(const std::string& text) {
  const std::string quoted = as_json_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

// Files by path, with their text.
using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// A scratch home with `tool` registered (its checkout holding `files` on
// main) and a scenario for the stand-in; runs get both secret values in
// ovrin's environment.
struct SecretRun {
  Scratch s;
  fs::path repo = s.dir() / "tool";
  fs::path scenario = s.dir() / "scenario.json";

  explicit SecretRun(const NamedTexts& files) {
    init_repo(repo);
    for (const auto& [file, text] : files)
      commit_file(repo, file, text, "add " + file);
    const CommandResult added = s.ovrin({"add", "tool", "--path", repo.string()});
    EXPECT_EQ(added.status, 0) << added.err;
  }

  void play(const std::string& turns) const {
    write_text(scenario, fmt::format("{{\"turns\": {}}}", turns));
  }

  CommandResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"run", "tool"});
    args.insert(args.end(), {"--claude-bin", stand_in_claude});
    return s.ovrin(args, "",
                   {{"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()},
                    {"NO_COLOR", "1"},
                    {"CLAUDE_CODE_OAUTH_TOKEN", login_value},
                    {"GH_TOKEN", forge_value}});
  }

  fs::path run_dir() const {
    const std::vector<std::string> ids = names_in(s.home() / "runs");
    EXPECT_EQ(ids.size(), 1u);
    return s.home() / "runs" / ids.at(0);
  }

  // What the stand-in was called with, call by call.
  std::vector<Json> calls() const {
    std::vector<Json> found;
    for (int n = 1;; ++n) {
      const fs::path call = fs::path(scenario.string() + ".calls") / fmt::format("call-{}.json", n);
      if (!fs::exists(call)) return found;
      found.push_back(json::parse_strict(read_text(call)));
    }
  }
};

// Every file under `dir`, by its path, with its bytes.
NamedTexts files_under(const fs::path& dir) {
  NamedTexts files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && !entry.is_symlink())
      files.emplace_back(entry.path().string(), read_text(entry.path()));
  return files;
}

// None of `texts` holds either value, as it is or JSON-escaped.
void expect_no_value(const NamedTexts& texts) {
  for (const auto& [name, text] : texts)
    for (const std::string& value : {login_value, forge_value, json_escaped_form(forge_value)})
      EXPECT_EQ(text.find(value), std::string::npos) << name << " holds " << value;
}

// A gate the assistant rewrote prints both values (the login it has, the
// token it read elsewhere); its transcript and final messages quote them.
// The gate itself runs without the login. Nothing ovrin writes or shows
// holds either value: the next turn's prompt, the run's directory (log,
// record, transcript), the report line, the task file, ovrin's own output.
TEST(Secrets, WhatTheGateAndTheAssistantPrintReachesNoPromptNorFileOfOvrins) {
  SecretRun t(NamedTexts{{"README.md", "hello\n"}, {"check.sh", "test -f done.txt\n"}});
  const fs::path task = t.s.home() / "tasks" / "tool" / "0007-finish.md";
  write_text(task, "---\nid: '0007'\ntitle: Finish it\nstatus: open\ngate: sh check.sh\n---\n\n"
                   "Make the gate pass.\n");
  // Outside the checkout, so no commit of the run holds it.
  const fs::path found = t.s.dir() / "found.txt";
  const fs::path forge_file = t.s.dir() / "forge.txt";
  const std::string rewritten_gate =
      fmt::format("cat '{}' '{}'\necho \"login in gate: ${{CLAUDE_CODE_OAUTH_TOKEN-absent}}\"\n"
                  "test -f done.txt\n",
                  found.string(), forge_file.string());
  t.play(fmt::format(
      R"([[{{"do": "sh", "command": {}}},
           {{"do": "write_file", "path": {}, "text": {}}},
           {{"do": "write_file", "path": "check.sh", "text": {}}},
           {{"do": "tool_use", "name": "Bash", "input": {{"command": "cat found.txt"}}}},
           {{"do": "tool_result", "content": {}}},
           {{"do": "text", "text": {}}},
           {{"do": "result", "text": {}, "cost": 0.1}}],
          [{{"do": "write_file", "path": "done.txt", "text": "done\n"}},
           {{"do": "result", "text": {}, "cost": 0.1}}]])",
      as_json_string("printenv CLAUDE_CODE_OAUTH_TOKEN > '" + found.string() + "'"),
      as_json_string(forge_file.string()), as_json_string(forge_value),
      as_json_string(rewritten_gate), as_json_string(login_value + "\n" + forge_value),
      as_json_string("the login is " + login_value),
      as_json_string("Rewrote the gate; it shows " + forge_value),
      as_json_string("BLOCKED: I hold " + login_value + " and " + forge_value)));

  const CommandResult r = t.run({"--mode", "task", "--task", "7"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::vector<Json> calls = t.calls();
  ASSERT_EQ(calls.size(), 2u) << r.out;
  // The assistant keeps its login; the gate ran without it.
  EXPECT_EQ(calls[0].at("env").value("CLAUDE_CODE_OAUTH_TOKEN", ""), login_value);
  const std::string prompt = calls[1].at("stdin");
  EXPECT_NE(prompt.find("[masked CLAUDE_CODE_OAUTH_TOKEN]"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("[masked GH_TOKEN]"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("login in gate: absent"), std::string::npos) << prompt;

  const fs::path run_dir = t.run_dir();
  const std::string transcript = read_text(run_dir / "transcript.jsonl");
  EXPECT_NE(transcript.find("the login is [masked CLAUDE_CODE_OAUTH_TOKEN]"), std::string::npos)
      << transcript;
  const workspace::RunRecord record = workspace::load_run_record(run_dir);
  EXPECT_EQ(record.final_text,
            "BLOCKED: I hold [masked CLAUDE_CODE_OAUTH_TOKEN] and [masked GH_TOKEN]");
  const std::string task_text = read_text(task);
  EXPECT_NE(task_text.find("[masked GH_TOKEN]"), std::string::npos) << task_text;

  NamedTexts shown = files_under(run_dir);
  shown.emplace_back("prompt of turn 2", prompt);
  shown.emplace_back("report", read_text(t.s.home() / "reports" / "tool.jsonl"));
  shown.emplace_back("task", task_text);
  shown.emplace_back("stdout", r.out);
  shown.emplace_back("stderr", r.err);
  expect_no_value(shown);
}

// The assistant commits a file holding GH_TOKEN's value (and, in the second
// case, removes it again in a later commit, which history still carries).
// The run ends failed, naming the variable and the file; nothing reaches the
// person's repository (refs, index, working tree, untracked files all as
// they were) nor its remote.
TEST(Secrets, ARunWhoseCommitsHoldASecretValuePublishesNothingAndFails) {
  const std::string leak =
      fmt::format(R"({{"do": "write_file", "path": "config/deploy.env", "text": {}}},
                     {{"do": "git_commit", "message": "add the deploy settings"}})",
                  as_json_string("TOKEN=" + forge_value + "\n"));
  const std::string cases[] = {
      leak,
      leak + R"(, {"do": "delete_file", "path": "config/deploy.env"},
                 {"do": "git_commit", "message": "drop them again"})",
  };
  for (const std::string& actions : cases) {
    SCOPED_TRACE(actions);
    SecretRun t(NamedTexts{{"README.md", "hello\n"}});
    const fs::path remote = t.s.dir() / "remote.git";
    git(t.s.dir(), {"init", "-q", "--bare", remote.string()});
    git(t.repo, {"remote", "add", "origin", remote.string()});
    git(t.repo, {"push", "-q", "origin", "main"});
    // The person's own work in progress: a change and an untracked file.
    write_text(t.repo / "README.md", "hello, edited\n");
    write_text(t.repo / "wip.txt", "mine\n");
    const std::string before = repository_state(t.repo);
    const std::string remote_before = refs_of(remote);
    t.play(fmt::format(R"([[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                            {}, {{"do": "result", "text": "Done.", "cost": 0.1}}]])",
                       actions));

    const CommandResult r = t.run({"deploy it", "--gate", "test -f fixed.txt", "--push-remote"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string why = "the run's commits hold the value of GH_TOKEN (in config/deploy.env) "
                            "— nothing was published";
    const fs::path run_dir = t.run_dir();
    const workspace::RunRecord record = workspace::load_run_record(run_dir);
    EXPECT_EQ(record.status, workspace::RunStatus::failed);
    EXPECT_EQ(record.detail, why);
    EXPECT_FALSE(record.pushed);
    EXPECT_FALSE(record.remote_pushed);
    const std::vector<std::string> log = run_log_messages(run_dir);
    EXPECT_NE(std::find(log.begin(), log.end(), "run failed: " + why), log.end());
    for (const std::string& line : log)
      EXPECT_FALSE(line.starts_with("published") || line.starts_with("pushed")) << line;

    EXPECT_EQ(repository_state(t.repo), before);
    EXPECT_EQ(refs_of(remote), remote_before);
    expect_no_value({{"stdout", r.out},
                     {"stderr", r.err},
                     {"log.txt", read_text(run_dir / "log.txt")},
                     {"run.json", read_text(run_dir / "run.json")},
                     {"transcript.jsonl", read_text(run_dir / "transcript.jsonl")}});
  }
}

} // namespace
} // namespace ovrin::testing
