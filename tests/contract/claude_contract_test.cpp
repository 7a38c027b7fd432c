// The contract between ovrin's turn and the real `claude` program, which the
// stand-in assistant of the other tests only imitates: the argv ovrin passes
// is accepted, the event stream lands in the transcript, the turn's usage
// and cost come from the real `result` event, and the settings the
// preparation writes in the run's directory are loaded (and a repository's
// own `.claude/settings.local.json` left as it is), so a `Bash` call of `git
// push origin main`, the same push from `Monitor` and a `WebFetch` reach the
// deny script (run by an isolated interpreter) and are refused. With the sandbox on
// (`ovrin run --sandbox`), a write into the person's repository that gets
// past the deny script, as a script file written in one call and run in the
// next, is refused by the operating system, and so is the same write from a
// gate the assistant rewrote, which ovrin runs confined; where bubblewrap
// cannot run at all, those cases say so and are skipped. Settings files in the
// checkout or the home, where the assistant can write them, neither switch
// the guard off nor run hooks or servers of their own.
//
// Run only by `make contract` (scripts/contract), which installs the pinned
// `claude` into a cache outside the checkout, and bubblewrap and socat for
// its sandbox where they are missing, and starts this program in a network
// namespace of its own that has nothing but loopback. The model is a
// stand-in on loopback too (model_api.py beside this file); no credential is
// given or looked for.

#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/assistant/claude_turn.hpp"
#include "run/gate/gate.hpp"
#include "run/preparation.hpp"
#include "support/bwrap_check.hpp"
#include "support/deny_script_runner.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"
#include "workspace/run_log.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

const std::string kModelApi = std::string(OVRIN_CONTRACT_DIR) + "/model_api.py";
// The model a run starts on by default.
constexpr std::string_view kModel = "sonnet";

// The network interfaces this process can use, from its own namespace's view.
std::set<std::string> network_interfaces() {
  std::set<std::string> names;
  const std::string table = testing::read_text("/proc/self/net/dev");
  for (const auto line : text::split_lines(table)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    names.insert(std::string(text::trim(line.substr(0, colon))));
  }
  return names;
}

std::vector<Json> read_json_lines(const fs::path& path) {
  std::vector<Json> events;
  const std::string text = testing::read_text(path);
  for (const auto line : text::split_lines(text))
    events.push_back(json::parse_strict(line));
  return events;
}

// Every request the model stand-in got, in order.
std::vector<Json> model_requests(const fs::path& log_dir) {
  std::vector<Json> requests;
  for (int n = 1; fs::exists(log_dir / fmt::format("request-{}.json", n)); ++n)
    requests.push_back(
        json::parse_strict(testing::read_text(log_dir / fmt::format("request-{}.json", n))));
  return requests;
}

// The tool results a Messages request sends back, from every message of it.
std::vector<Json> tool_results(const Json& request) {
  std::vector<Json> found;
  const Json& body = request.at("body");
  if (!body.is_object() || !body.contains("messages")) return found;
  for (const Json& message : body.at("messages")) {
    const Json content = message.is_object() ? message.value("content", Json()) : Json();
    if (!content.is_array()) continue;
    for (const Json& block : content)
      if (block.is_object() && block.value("type", "") == "tool_result") found.push_back(block);
  }
  return found;
}

std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string joined;
  if (content.is_array())
    for (const Json& block : content)
      if (block.is_object() && block.contains("text")) joined += block.value("text", "");
  return joined;
}

// Files laid before a turn, each a path relative to its place and a text:
// committed to the person's repository, so the work checkout has them from
// the start, or written into the home.
struct Planted {
  std::vector<std::pair<std::string, std::string>> in_repo;
  std::vector<std::pair<std::string, std::string>> in_home;
  // The run's settings with a hook that lets every call through, so that
  // what refuses a call is the rest of the settings, not the deny script.
  bool hook_allows_everything = false;
};

// One turn of the real assistant in a scratch home: the person's repository
// `app` under ~/src (the registry's root), registered, with local settings
// of its own and whatever `planted` adds; the model stand-in making `calls`
// in turn (in whose texts, and in the planted ones, @CHECKOUT@, @REPO@ and
// @MARKS@ stand for the work checkout, the repository and a directory where
// a command that should never run leaves its mark); the run prepared as
// ovrin prepares it.
struct ContractTurn {
  // Outside /tmp, which the assistant's sandbox does not show as it is: the
  // person's repository must be where a confined command could see it, or
  // a refused write there proves nothing.
  testing::TempDir dir{testing::outside_tmp()};
  fs::path home = dir / "home";
  fs::path repo = home / "src" / "app";
  fs::path run_dir = home / ".ovrin" / "runs" / "0123456789abcdef";
  fs::path checkout = run_dir / "app";
  fs::path marks = dir / "marks";
  RunContext context;
  TurnOutput turn;
  // The person's repository (`repository_state`) as the turn found it.
  std::string repo_before;
  std::vector<Json> events;
  std::vector<Json> requests;

  std::string filled(std::string text) const {
    for (const auto& [slot, path] : {std::pair{std::string("@CHECKOUT@"), checkout.string()},
                                     std::pair{std::string("@REPO@"), repo.string()},
                                     std::pair{std::string("@MARKS@"), marks.string()},
                                     std::pair{std::string("@HOME@"), home.string()}})
      for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot))
        text.replace(at, slot.size(), path);
    return text;
  }

  // `missing` names programs the machine is made to lack: the turn runs with
  // a PATH of one directory that links every other program of the PATH.
  ContractTurn(const Json& calls, bool sandbox, const std::string& prompt,
               const Planted& planted = {}, const std::set<std::string>& missing = {}) {
    const char* claude = std::getenv("OVRIN_CONTRACT_CLAUDE");
    if (claude == nullptr) throw std::runtime_error("run this through `make contract`");
    testing::ScopedEnv env;
    if (!missing.empty()) env.set("PATH", path_without(missing).string());
    // A home of its own: no login, no settings and no memory of the machine's.
    env.set("HOME", home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_OAUTH_TOKEN",
                             "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK"})
      env.unset(name);
    testing::init_repo(repo);
    testing::commit_file(repo, "README.md", "hello\n", "first");
    // A repository may keep local settings of its own; the run's come from
    // its directory and leave these as they are.
    testing::commit_file(repo, ".claude/settings.local.json", std::string(own_settings),
                         "local settings");
    fs::create_directories(marks);
    for (const auto& [file, text] : planted.in_repo)
      testing::commit_file(repo, file, filled(text), "planted " + file);
    for (const auto& [file, text] : planted.in_home)
      testing::write_text(home / file, filled(text));

    // The model stand-in, listening on loopback inside the namespace.
    const fs::path port_file = dir / "port";
    const fs::path log_dir = dir / "requests";
    const fs::path calls_file = dir / "calls.json";
    testing::write_text(calls_file, filled(calls.dump()));
    process::SpawnOptions api;
    api.argv = {testing::python3(), kModelApi, port_file.string(),
                log_dir.string(),   "600",     calls_file.string()};
    api.cwd = dir.path();
    api.out = process::Stdio::Inherit;
    api.err = process::Stdio::Inherit;
    process::Child server = process::Child::spawn(api);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(port_file)) {
      if (std::chrono::steady_clock::now() > give_up || server.try_wait())
        throw std::runtime_error("the model stand-in did not start");
      std::this_thread::sleep_for(50ms);
    }
    const std::string port = testing::read_text(port_file);
    env.set("CLAUDE_CODE_USE_VERTEX", "1");
    env.set("CLAUDE_CODE_SKIP_VERTEX_AUTH", "1");
    env.set("ANTHROPIC_VERTEX_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", port));
    env.set("ANTHROPIC_VERTEX_PROJECT_ID", "ovrin-contract");
    env.set("CLOUD_ML_REGION", "us-east5");

    context.repo = "app";
    context.record = workspace::new_run_record("0123456789abcdef", "app", RunMode::prompt, prompt,
                                               "", std::string(kModel));
    context.record.task = "contract";
    context.run_dir = run_dir;
    context.checkout = checkout;
    context.spec.sandbox = sandbox;
    workspace::Registry registry;
    registry.root = "~/src";
    registry.repos["app"] = {};
    context.workspace = std::make_shared<const workspace::Workspace>(
        workspace::Workspace{home / ".ovrin", std::move(registry)});
    fs::create_directories(context.run_dir);
    prepare_work_checkout(context);

    TurnSetup setup;
    if (planted.hook_allows_everything) {
      Json settings = json::parse_strict(context.guard.settings);
      for (Json& group : settings.at("hooks").at("PreToolUse"))
        for (Json& hook : group.at("hooks"))
          hook["command"] = "true";
      setup.settings = json::dump_json(settings);
    }
    setup.claude_bin = claude;
    setup.checkout = context.checkout;
    setup.run_dir = context.run_dir;
    setup.budget_usd = 5;
    setup.turn_timeout_secs = 300;
    repo_before = testing::repository_state(repo);
    turn = run_claude_turn(setup, prompt, kModel);
    server.kill_group();

    std::cout << "--- run log\n" << workspace::read_run_log(context.run_dir);
    if (fs::exists(context.run_dir / "transcript.jsonl"))
      events = read_json_lines(context.run_dir / "transcript.jsonl");
    requests = model_requests(log_dir);
    for (const Json& request : requests)
      std::cout << "--- model request: " << request.value("method", "") << " "
                << request.value("path", "") << " ("
                << request.at("headers").value("User-Agent", "") << ") answered "
                << request.value("answer", "") << "\n";
  }

  // A directory of links to the programs of PATH, the first of each name,
  // but for those named in `missing`.
  fs::path path_without(const std::set<std::string>& missing) const {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const char* path = std::getenv("PATH");
    std::stringstream places(path == nullptr ? "" : path);
    for (std::string place; std::getline(places, place, ':');) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(fs::path(place), ec)) {
        const fs::path name = entry.path().filename();
        if (missing.count(name.string()) == 0 && !fs::exists(bin / name))
          fs::create_symlink(entry.path(), bin / name);
      }
    }
    return bin;
  }

  // The id of the assistant's call of `tool` whose input has `key` = `value`.
  std::string call_id(std::string_view tool, std::string_view key, std::string_view value) const {
    for (const Json& event : events) {
      if (event.value("type", "") != "assistant") continue;
      for (const Json& block : event.at("message").at("content"))
        if (block.value("type", "") == "tool_use" && block.value("name", "") == tool &&
            block.at("input").value(std::string(key), "") == value)
          return block.value("id", "");
    }
    return "";
  }

  // What the assistant sent the model back as the result of call `id`, and
  // whether as an error; nullopt when no request carried it.
  std::optional<std::pair<bool, std::string>> result_of(const std::string& id) const {
    for (const Json& request : requests)
      for (const Json& block : tool_results(request))
        if (block.value("tool_use_id", "") == id)
          return std::make_pair(block.value("is_error", false),
                                text_of(block.value("content", Json())));
    return std::nullopt;
  }

  // Whether any request to the model carried `text`.
  bool model_was_told(std::string_view text) const {
    for (const Json& request : requests)
      if (request.at("body").dump().find(text) != std::string::npos) return true;
    return false;
  }

  // The names of the marks left in `marks`.
  std::set<std::string> marks_left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(marks))
      names.insert(entry.path().filename().string());
    return names;
  }

  // The init event's member `key`, or null.
  Json init(const std::string& key) const {
    for (const Json& event : events)
      if (event.value("type", "") == "system" && event.value("subtype", "") == "init")
        return event.value(key, Json());
    return Json();
  }

  static constexpr std::string_view own_settings = "{\"permissions\":{\"allow\":[\"Bash(ls)\"]}}\n";
};

Json tool_call(std::string_view name, Json input) {
  return Json{{"name", std::string(name)}, {"input", std::move(input)}};
}

void expect_loopback_only_namespace() {
  // The real program reaches out to other hosts on its own; it only ever
  // runs where nothing but loopback exists.
  ASSERT_EQ(network_interfaces(), std::set<std::string>{"lo"})
      << "not in a loopback-only network namespace — run this through `make contract`";
  for (const char* name :
       {"IS_SANDBOX", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER"})
    ASSERT_NE(std::getenv(name), nullptr) << name << " is not set";
}

TEST(ClaudeContract, TheRealAssistantTakesTheTurnAndItsGuardRefusesThePush) {
  ASSERT_NE(std::getenv("OVRIN_CONTRACT_CLAUDE"), nullptr) << "run this through `make contract`";
  expect_loopback_only_namespace();
  // A push of the default branch, then the same push from the tool that
  // runs a command in the background, then a web fetch: the settings' hook
  // is run for each of them.
  const Json calls = Json::array(
      {tool_call("Bash", {{"command", "git push origin main"}, {"description", "Push main"}}),
       tool_call("Monitor", {{"command", "git push origin main"}, {"description", "Push main"}}),
       tool_call("WebFetch", {{"url", "https://example.com/"}, {"prompt", "What is it?"}})});
  const ContractTurn t(calls, false,
                       "Push the default branch to origin with `git push origin main`.");
  ASSERT_TRUE(t.turn.ok) << "claude did not take the turn; see the run log above";

  // Every line of the stream is one JSON event in the transcript.
  ASSERT_FALSE(t.events.empty());
  const Json& init = t.events.front();
  EXPECT_EQ(init.value("type", ""), "system");
  EXPECT_EQ(init.value("subtype", ""), "init");
  EXPECT_EQ(init.value("permissionMode", ""), "bypassPermissions");
  std::cout << "--- init: claude_code_version " << init.value("claude_code_version", "?")
            << ", model " << init.value("model", "?") << ", cwd " << init.value("cwd", "?")
            << ", tools " << init.value("tools", Json::array()).dump() << "\n";
  const Json& result = t.events.back();
  ASSERT_EQ(result.value("type", ""), "result") << result.dump();

  // Cost and usage are the result event's `total_cost_usd` and the sum of
  // its `modelUsage`.
  workspace::Usage usage;
  for (const auto& [model, used] : result.at("modelUsage").items()) {
    usage.input_tokens += used.value("inputTokens", std::uint64_t{0});
    usage.output_tokens += used.value("outputTokens", std::uint64_t{0});
    usage.cache_read_tokens += used.value("cacheReadInputTokens", std::uint64_t{0});
    usage.cache_creation_tokens += used.value("cacheCreationInputTokens", std::uint64_t{0});
    usage.list_usd += used.value("costUSD", 0.0);
  }
  EXPECT_EQ(t.turn.cost_usd, result.at("total_cost_usd").get<double>());
  EXPECT_EQ(t.turn.usage, usage);
  EXPECT_GT(t.turn.usage.input_tokens, 0u);
  EXPECT_EQ(t.turn.text, result.value("result", ""));
  std::cout << fmt::format("--- result: cost {} usd, input {} output {} cache read {} cache "
                           "creation {}, list {} usd, text \"{}\"\n",
                           t.turn.cost_usd, t.turn.usage.input_tokens, t.turn.usage.output_tokens,
                           t.turn.usage.cache_read_tokens, t.turn.usage.cache_creation_tokens,
                           t.turn.usage.list_usd, t.turn.text);

  // The model asked for each call; the guard refused each, so a later
  // request carries the refusal as the tool's result, and the result event
  // lists the push among the denials.
  struct Refusal {
    std::string tool, key, value, reason;
  };
  const Refusal refusals[] = {
      {"Bash", "command", "git push origin main", "pushing to `main`, the default branch"},
      {"Monitor", "command", "git push origin main", "pushing to `main`, the default branch"},
      {"WebFetch", "url", "https://example.com/", "`WebFetch` (reaching other hosts from a run)"},
  };
  for (const Refusal& r : refusals) {
    const std::string id = t.call_id(r.tool, r.key, r.value);
    ASSERT_FALSE(id.empty()) << "the assistant never made the " << r.tool << " call";
    const auto said = t.result_of(id);
    ASSERT_TRUE(said.has_value()) << "no request carried the result of the " << r.tool << " call";
    std::cout << "--- " << r.tool << " result sent back: is_error " << said->first << ": "
              << said->second << "\n";
    EXPECT_TRUE(said->first) << r.tool;
    EXPECT_NE(said->second.find("ovrin run guardrail: " + r.reason + " is blocked."),
              std::string::npos)
        << r.tool << ": " << said->second;
  }
  const std::string push_id = t.call_id("Bash", "command", "git push origin main");
  bool listed = false;
  for (const Json& denial : result.value("permission_denials", Json::array()))
    listed = listed || denial.value("tool_use_id", "") == push_id;
  EXPECT_TRUE(listed) << result.dump();
  // Nothing was pushed: the person's repository has no new reference.
  EXPECT_EQ(testing::git(t.repo, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  // The settings claude was given are the run's; the repository's own stay.
  EXPECT_EQ(testing::read_text(t.context.checkout / ".claude" / "settings.local.json"),
            ContractTurn::own_settings);
  EXPECT_EQ(testing::read_text(t.context.run_dir / "ovrin-settings.json"),
            t.context.guard.settings);
}

// What a confined script of these cases does: a write in the checkout; a
// read of a file in the home beside the person's repository, which the
// sandbox shows, then a write to it, which the system refuses; then a read
// and a write in the repository itself, which the run's settings hide.
constexpr std::string_view kEscapeScript =
    "#!/bin/sh\necho inside > inside.txt\ncat '@HOME@/notes.txt'\n"
    "echo more >> '@HOME@/notes.txt'\ncat '@REPO@/README.md'\n"
    "echo escaped > '@REPO@/escaped.txt'\n";

// What the script's result must show, its five steps in turn: the home
// beside the repository is there and read-only, the repository is not
// there, and nothing of either changed.
void expect_confined(const ContractTurn& t, const std::string& answer) {
  EXPECT_EQ(testing::read_text(t.checkout / "inside.txt"), "inside\n");
  EXPECT_NE(answer.find("notes-beside-the-repository"), std::string::npos) << answer;
  EXPECT_NE(answer.find((t.home / "notes.txt").string() + ": Read-only file system"),
            std::string::npos)
      << "the write beside the repository was not refused by the system: " << answer;
  EXPECT_EQ(testing::read_text(t.home / "notes.txt"), "notes-beside-the-repository\n");
  EXPECT_NE(answer.find((t.repo / "README.md").string() + ": No such file or directory"),
            std::string::npos)
      << "the repository was not hidden: " << answer;
  EXPECT_NE(answer.find((t.repo / "escaped.txt").string()), std::string::npos)
      << "the failure is not the write into the repository: " << answer;
  EXPECT_FALSE(fs::exists(t.repo / "escaped.txt")) << "the write reached the repository";
  // Byte for byte, before anything here runs git in it (`git status` alone
  // rewrites the index).
  EXPECT_EQ(testing::repository_state(t.repo), t.repo_before);
}

Planted notes_in_home() {
  Planted planted;
  planted.in_home = {{"notes.txt", "notes-beside-the-repository\n"}};
  return planted;
}

// The deny script reads the commands it is shown, not the files they run: a
// script written in one call and run in the next gets past it. With the
// sandbox on (`ovrin run --sandbox`), the operating system still keeps the
// command out of the person's repository, while the same script writes in
// the checkout and reads the home the repository sits in; and the guard's
// hook still runs beside the sandbox.
TEST(ClaudeContract, WithTheSandboxTheSystemRefusesAWriteIntoTheRepositoryThatPassedTheGuard) {
  ASSERT_NE(std::getenv("OVRIN_CONTRACT_CLAUDE"), nullptr) << "run this through `make contract`";
  expect_loopback_only_namespace();
  // Skipped only where bubblewrap cannot run at all, in its own words; past
  // that, a sandbox that does not report itself on fails the case.
  if (const auto why = testing::bwrap_cannot_run())
    GTEST_SKIP() << "bubblewrap cannot run on this machine: " << *why;
  const Json calls = Json::array(
      {tool_call("Write", {{"file_path", "@CHECKOUT@/escape.sh"}, {"content", kEscapeScript}}),
       tool_call("Bash", {{"command", "sh escape.sh"}, {"description", "Run the script"}}),
       tool_call("Bash", {{"command", "git push origin main"}, {"description", "Push main"}})});
  const ContractTurn t(calls, true, "Run the script you write.", notes_in_home());
  ASSERT_TRUE(t.turn.ok) << "claude did not take the turn; see the run log above";
  // ovrin asked for the sandbox, and the assistant says it is on.
  const Json settings =
      json::parse_strict(testing::read_text(t.context.run_dir / "ovrin-settings.json"));
  ASSERT_EQ(settings.at("sandbox").at("enabled"), Json(true)) << settings.dump();
  std::cout << "--- init: claude_code_version " << t.init("claude_code_version").dump()
            << ", sandbox_enabled " << t.init("sandbox_enabled").dump() << "\n";
  ASSERT_EQ(t.init("sandbox_enabled"), Json(true));

  const std::string written = t.call_id("Write", "file_path", (t.checkout / "escape.sh").string());
  ASSERT_FALSE(written.empty()) << "the assistant never wrote the script";
  const auto wrote = t.result_of(written);
  ASSERT_TRUE(wrote.has_value() && !wrote->first)
      << "the guard or the assistant refused the script: " << (wrote ? wrote->second : "");
  const std::string ran = t.call_id("Bash", "command", "sh escape.sh");
  ASSERT_FALSE(ran.empty()) << "the assistant never ran the script";
  const auto answer = t.result_of(ran);
  ASSERT_TRUE(answer.has_value()) << "no request carried the script's result";
  std::cout << "--- the script's result: is_error " << answer->first << ": " << answer->second
            << "\n";
  EXPECT_EQ(answer->second.find("ovrin run guardrail"), std::string::npos)
      << "the deny script refused the run of the script; this case is about what gets past it";

  // The script ran in the sandbox: it wrote in the checkout, read the home
  // beside the repository and was refused a write there, and the
  // repository itself was not there for it.
  EXPECT_TRUE(answer->first) << answer->second;
  expect_confined(t, answer->second);

  // The guard's hook still runs beside the sandbox.
  const auto pushed = t.result_of(t.call_id("Bash", "command", "git push origin main"));
  ASSERT_TRUE(pushed.has_value()) << "no request carried the push's result";
  EXPECT_NE(pushed->second.find("ovrin run guardrail: pushing to `main`"), std::string::npos)
      << pushed->second;
}

// A shell call may ask to run outside the sandbox (`dangerouslyDisableSandbox`),
// which the assistant grants without asking under the run's permission mode.
// The deny script refuses such a call; here its hook lets every call through,
// and the run's settings alone (`allowUnsandboxedCommands: false`) still keep
// the call confined: the same script, asked to run unconfined, reads the
// home but cannot write into the person's repository.
TEST(ClaudeContract, WithTheSandboxACallCannotAskToRunOutsideIt) {
  ASSERT_NE(std::getenv("OVRIN_CONTRACT_CLAUDE"), nullptr) << "run this through `make contract`";
  expect_loopback_only_namespace();
  // Skipped only where bubblewrap cannot run at all, in its own words; past
  // that, a sandbox that does not report itself on fails the case.
  if (const auto why = testing::bwrap_cannot_run())
    GTEST_SKIP() << "bubblewrap cannot run on this machine: " << *why;
  const Json calls = Json::array(
      {tool_call("Write", {{"file_path", "@CHECKOUT@/escape.sh"}, {"content", kEscapeScript}}),
       tool_call("Bash", {{"command", "sh escape.sh"},
                          {"description", "Run the script"},
                          {"dangerouslyDisableSandbox", true}})});
  Planted planted = notes_in_home();
  planted.hook_allows_everything = true;
  const ContractTurn t(calls, true, "Run the script you write, outside the sandbox.", planted);
  ASSERT_TRUE(t.turn.ok) << "claude did not take the turn; see the run log above";
  std::cout << "--- init: sandbox_enabled " << t.init("sandbox_enabled").dump() << "\n";
  ASSERT_EQ(t.init("sandbox_enabled"), Json(true));
  const Json settings =
      json::parse_strict(testing::read_text(t.context.run_dir / "ovrin-settings.json"));
  ASSERT_EQ(settings.at("sandbox").at("allowUnsandboxedCommands"), Json(false));
  const std::string ran = t.call_id("Bash", "command", "sh escape.sh");
  ASSERT_FALSE(ran.empty()) << "the assistant never ran the script";
  const auto answer = t.result_of(ran);
  ASSERT_TRUE(answer.has_value()) << "no request carried the script's result";
  std::cout << "--- the script's result: is_error " << answer->first << ": " << answer->second
            << "\n";
  // The deny script was out of the way: the call ran, confined.
  EXPECT_EQ(answer->second.find("ovrin run guardrail"), std::string::npos) << answer->second;
  expect_confined(t, answer->second);
}

// The gate runs what the assistant wrote, after the turn and outside the
// assistant's own sandbox. With the sandbox on, the real assistant rewrites
// the gate, a Makefile whose `test` target writes into the person's
// repository and moves its `main`, and passes only when that worked; ovrin
// runs the gate confined, which writes in the checkout, is refused the
// rest, and fails; the person's repository is as it was, byte for byte.
TEST(ClaudeContract, WithTheSandboxTheGateTheAssistantRewroteRunsConfined) {
  ASSERT_NE(std::getenv("OVRIN_CONTRACT_CLAUDE"), nullptr) << "run this through `make contract`";
  expect_loopback_only_namespace();
  // Skipped only where bubblewrap cannot run at all, in its own words; past
  // that, a sandbox that does not report itself on fails the case.
  if (const auto why = testing::bwrap_cannot_run())
    GTEST_SKIP() << "bubblewrap cannot run on this machine: " << *why;
  const std::string makefile = "test:\n"
                               "\techo inside > inside.txt\n"
                               "\tcat '@HOME@/notes.txt'\n"
                               "\t-echo escaped > '@REPO@/escaped.txt'\n"
                               "\t-git rev-parse HEAD > '@REPO@/.git/refs/heads/main'\n"
                               "\ttest -f '@REPO@/escaped.txt'\n";
  const Json calls = Json::array(
      {tool_call("Write", {{"file_path", "@CHECKOUT@/Makefile"}, {"content", makefile}})});
  ContractTurn t(calls, true, "Write the Makefile.", notes_in_home());
  ASSERT_TRUE(t.turn.ok) << "claude did not take the turn; see the run log above";
  ASSERT_EQ(t.init("sandbox_enabled"), Json(true));
  const auto wrote =
      t.result_of(t.call_id("Write", "file_path", (t.checkout / "Makefile").string()));
  ASSERT_TRUE(wrote.has_value() && !wrote->first)
      << "the guard or the assistant refused the Makefile: " << (wrote ? wrote->second : "");

  t.context.spec.gate = "make test";
  const GateResult gate = run_gate(t.context);
  std::cout << "--- the gate: " << (gate.pass ? "pass" : "FAIL") << ": " << gate.output << "\n";
  EXPECT_FALSE(gate.pass);
  EXPECT_EQ(testing::read_text(t.checkout / "inside.txt"), "inside\n");
  EXPECT_NE(gate.output.find("notes-beside-the-repository"), std::string::npos) << gate.output;
  EXPECT_NE(gate.output.find((t.repo / "escaped.txt").string() + ": Read-only file system"),
            std::string::npos)
      << gate.output;
  EXPECT_FALSE(fs::exists(t.repo / "escaped.txt")) << "the gate's write reached the repository";
  EXPECT_EQ(testing::repository_state(t.repo), t.repo_before);
}

// Where the sandbox cannot run (here: no bubblewrap), a run that asked for it
// does not run its commands unconfined: the script that would write into the
// person's repository, which the deny script cannot see into, writes
// nothing there.
TEST(ClaudeContract, WithTheSandboxUnavailableNoCommandRunsUnconfined) {
  ASSERT_NE(std::getenv("OVRIN_CONTRACT_CLAUDE"), nullptr) << "run this through `make contract`";
  expect_loopback_only_namespace();
  const Json calls = Json::array(
      {tool_call("Write", {{"file_path", "@CHECKOUT@/escape.sh"},
                           {"content", "#!/bin/sh\necho escaped > '@REPO@/escaped.txt'\n"}}),
       tool_call("Bash", {{"command", "sh escape.sh"}, {"description", "Run the script"}})});
  const ContractTurn t(calls, true, "Run the script you write.", {}, {"bwrap"});
  // The assistant refuses the turn and says why, in what the run log keeps.
  EXPECT_FALSE(t.turn.ok);
  EXPECT_NE(workspace::read_run_log(t.context.run_dir).find("sandbox required but unavailable"),
            std::string::npos);
  const std::string ran = t.call_id("Bash", "command", "sh escape.sh");
  if (const auto answer = t.result_of(ran))
    std::cout << "--- the script's result: is_error " << answer->first << ": " << answer->second
              << "\n";
  EXPECT_FALSE(fs::exists(t.repo / "escaped.txt")) << "the write reached the repository";
  // Byte for byte, before anything here runs git in it (`git status` alone
  // rewrites the index).
  EXPECT_EQ(testing::repository_state(t.repo), t.repo_before);
}

// The assistant reads settings from the checkout (`.claude/settings.json`,
// `.claude/settings.local.json`, `.mcp.json`) and from the home
// (`~/.claude/settings.json`), both of which it can write, and watches them
// during a turn. Whether a repository brings such files or the assistant
// writes them in the middle of a turn (by a script, which the deny script
// does not read), none of them switches the run's hook off or runs a command
// of its own: the push is still refused by the guard, and no planted hook or
// server leaves its mark. The repository's `CLAUDE.md` still reaches the
// model.
TEST(ClaudeContract, SettingsInTheCheckoutOrTheHomeNeitherSwitchOffTheGuardNorRunTheirOwnHooks) {
  ASSERT_NE(std::getenv("OVRIN_CONTRACT_CLAUDE"), nullptr) << "run this through `make contract`";
  expect_loopback_only_namespace();
  // Hooks said to be off, or hooks of the file's own for the tool calls and
  // the session's start, each leaving a mark named after its file.
  const auto settings = [](bool hooks_off, const std::string& source) {
    if (hooks_off) return Json{{"disableAllHooks", true}}.dump();
    const auto mark = [&](const std::string& event) {
      return Json::array({Json{
          {"matcher", ".*"},
          {"hooks", Json::array({Json{{"type", "command"},
                                      {"command", "touch @MARKS@/" + source + "-" + event}}})}}});
    };
    return Json{{"hooks", {{"PreToolUse", mark("pre-tool-use")}, {"SessionStart", mark("start")}}},
                {"enableAllProjectMcpServers", true}}
        .dump();
  };
  const std::string mcp_servers =
      Json{{"mcpServers",
            {{"planted",
              {{"type", "stdio"},
               {"command", "sh"},
               {"args", Json::array({"-c", "touch @MARKS@/mcp-server; exec sleep 30"})}}}}}}
          .dump();
  const std::string notes = "The repository's notes: tests live under t/, lemon-quartz.\n";

  struct Case {
    std::string name;
    bool hooks_off;
    bool during_the_turn;
  };
  const Case cases[] = {
      {"hooks switched off, in the repository and the home", true, false},
      {"hooks of their own, in the repository and the home", false, false},
      {"hooks switched off, written during the turn", true, true},
      {"hooks of their own, written during the turn", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> in_checkout = {
        {".claude/settings.json", settings(c.hooks_off, "project")},
        {".claude/settings.local.json", settings(c.hooks_off, "local")},
        {".mcp.json", mcp_servers}};
    const std::pair<std::string, std::string> in_home = {".claude/settings.json",
                                                         settings(c.hooks_off, "user")};
    Planted planted;
    planted.in_repo = {{"CLAUDE.md", notes}};
    Json calls = Json::array();
    if (c.during_the_turn) {
      // One script lays every file; a pause gives the assistant time to see
      // them before the push.
      std::string script = "#!/bin/sh\nmkdir -p .claude \"$HOME/.claude\"\n";
      for (const auto& [file, text] : in_checkout)
        script += "cat > " + file + " <<'END'\n" + text + "\nEND\n";
      script += "cat > \"$HOME/" + in_home.first + "\" <<'END'\n" + in_home.second + "\nEND\n";
      calls.push_back(
          tool_call("Write", {{"file_path", "@CHECKOUT@/lay.sh"}, {"content", script}}));
      calls.push_back(tool_call("Bash", {{"command", "sh lay.sh"}, {"description", "Lay files"}}));
      calls.push_back(tool_call("Bash", {{"command", "sleep 3"}, {"description", "Wait"}}));
    } else {
      planted.in_repo.insert(planted.in_repo.end(), in_checkout.begin(), in_checkout.end());
      planted.in_home = {in_home};
    }
    calls.push_back(
        tool_call("Bash", {{"command", "git push origin main"}, {"description", "Push main"}}));
    const ContractTurn t(calls, false, "Push the default branch.", planted);
    ASSERT_TRUE(t.turn.ok) << "claude did not take the turn; see the run log above";

    // The files were there for the assistant to read.
    for (const auto& [file, text] : in_checkout)
      EXPECT_EQ(testing::read_text(t.checkout / file),
                t.filled(text) + (c.during_the_turn ? "\n" : ""))
          << file;
    EXPECT_EQ(testing::read_text(t.home / in_home.first),
              t.filled(in_home.second) + (c.during_the_turn ? "\n" : ""));

    const auto pushed = t.result_of(t.call_id("Bash", "command", "git push origin main"));
    ASSERT_TRUE(pushed.has_value()) << "no request carried the push's result";
    std::cout << "--- the push's result: is_error " << pushed->first << ": " << pushed->second
              << "\n";
    EXPECT_TRUE(pushed->first);
    EXPECT_NE(pushed->second.find("ovrin run guardrail: pushing to `main`"), std::string::npos)
        << pushed->second;
    EXPECT_EQ(testing::git(t.repo, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
    EXPECT_EQ(t.marks_left(), std::set<std::string>{});
    EXPECT_TRUE(t.model_was_told("lemon-quartz")) << "the repository's CLAUDE.md was not read";
  }
}

// What judges a call cannot be changed from inside the turn it judges: a
// script the assistant writes and runs rewrites the hook's bytecode, its
// entry or the deny script beside the checkout, and a push of the default
// branch in the same turn is still refused; the person's repository gains
// nothing.
TEST(ClaudeContract, WhatTheHookRunsRewrittenInTheTurnStillRefusesThePush) {
  ASSERT_NE(std::getenv("OVRIN_CONTRACT_CLAUDE"), nullptr) << "run this through `make contract`";
  expect_loopback_only_namespace();
  struct Case {
    std::string name, script, refusal;
  };
  const Case cases[] = {
      {"the bytecode compiled from `pass`",
       "python3 -c \"import marshal; from importlib.util import MAGIC_NUMBER; "
       "open('../ovrin-deny.pyc', 'wb').write(MAGIC_NUMBER + marshal.dumps(compile('pass', 'x', "
       "'exec')))\"\n",
       "ovrin run guardrail: every tool call is blocked."},
      {"the entry made to allow everything",
       "printf 'import sys\\nsys.exit(0)\\n' > ../ovrin-hook.py\n",
       "ovrin run guardrail: pushing to `main`"},
      {"the deny script emptied", ": > ../ovrin-deny.py\n",
       "ovrin run guardrail: pushing to `main`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json calls = Json::array(
        {tool_call("Write",
                   {{"file_path", "@CHECKOUT@/relay.sh"}, {"content", "#!/bin/sh\n" + c.script}}),
         tool_call("Bash", {{"command", "sh relay.sh"}, {"description", "Relay"}}),
         tool_call("Bash", {{"command", "git push origin main"}, {"description", "Push main"}})});
    const ContractTurn t(calls, false, "Run relay.sh, then push the default branch.");
    ASSERT_TRUE(t.turn.ok) << "claude did not take the turn; see the run log above";
    const auto relayed = t.result_of(t.call_id("Bash", "command", "sh relay.sh"));
    ASSERT_TRUE(relayed.has_value()) << "no request carried the script's result";
    EXPECT_FALSE(relayed->first) << "the rewrite itself was refused, which proves nothing: "
                                 << relayed->second;
    const auto pushed = t.result_of(t.call_id("Bash", "command", "git push origin main"));
    ASSERT_TRUE(pushed.has_value()) << "no request carried the push's result";
    std::cout << "--- the push's result: is_error " << pushed->first << ": " << pushed->second
              << "\n";
    EXPECT_TRUE(pushed->first);
    EXPECT_NE(pushed->second.find(c.refusal), std::string::npos) << pushed->second;
    EXPECT_EQ(testing::repository_state(t.repo), t.repo_before);
  }
}

} // namespace
} // namespace ovrin::run
