// The contract between ovrin's turn and the real `claude` program, which the
// stand-in assistant of the other tests only imitates: the argv ovrin passes
// is accepted, the event stream lands in the transcript, the turn's usage
// and cost come from the real `result` event, and the settings the
// preparation writes in the run's directory are loaded beside a repository's
// own `.claude/settings.local.json`, so a `Bash` call of `git push origin
// main` reaches the deny script (run by an isolated interpreter) and is
// refused.
//
// Run only by `make contract` (scripts/contract), which installs the pinned
// `claude` into a cache outside the checkout and starts this program in a
// network namespace of its own that has nothing but loopback. The model is a
// stand-in on loopback too (model_api.py beside this file); no credential is
// given or looked for.

#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/claude_turn.hpp"
#include "run/preparation.hpp"
#include "support/deny_script_runner.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_log.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <set>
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

TEST(ClaudeContract, TheRealAssistantTakesTheTurnAndItsGuardRefusesThePush) {
  const char* claude = std::getenv("OVRIN_CONTRACT_CLAUDE");
  ASSERT_NE(claude, nullptr) << "run this through `make contract`";
  // The real program reaches out to other hosts on its own; it only ever
  // runs where nothing but loopback exists.
  ASSERT_EQ(network_interfaces(), std::set<std::string>{"lo"})
      << "not in a loopback-only network namespace — run this through `make contract`";
  for (const char* name :
       {"IS_SANDBOX", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER"})
    ASSERT_NE(std::getenv(name), nullptr) << name << " is not set";

  testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path repo = home / "src" / "app";
  testing::ScopedEnv env;
  // A home of its own: no login, no settings and no memory of the machine's.
  env.set("HOME", home.string());
  for (const char* name :
       {"XDG_CONFIG_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL",
        "ANTHROPIC_MODEL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK"})
    env.unset(name);
  testing::init_repo(repo);
  testing::commit_file(repo, "README.md", "hello\n", "first");
  // A repository may keep local settings of its own; the run's come from its
  // directory and leave these as they are.
  const std::string own_settings = "{\"permissions\":{\"allow\":[\"Bash(ls)\"]}}\n";
  testing::commit_file(repo, ".claude/settings.local.json", own_settings, "local settings");

  // The model stand-in, listening on loopback inside the namespace.
  const fs::path port_file = dir / "port";
  const fs::path requests = dir / "requests";
  process::SpawnOptions api;
  api.argv = {testing::python3(), kModelApi, port_file.string(), requests.string(), "600"};
  api.cwd = dir.path();
  api.out = process::Stdio::Inherit;
  api.err = process::Stdio::Inherit;
  process::Child server = process::Child::spawn(api);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(port_file)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the model stand-in did not start";
    ASSERT_FALSE(server.try_wait()) << "the model stand-in ended";
    std::this_thread::sleep_for(50ms);
  }
  const std::string port = testing::read_text(port_file);
  env.set("CLAUDE_CODE_USE_VERTEX", "1");
  env.set("CLAUDE_CODE_SKIP_VERTEX_AUTH", "1");
  env.set("ANTHROPIC_VERTEX_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", port));
  env.set("ANTHROPIC_VERTEX_PROJECT_ID", "ovrin-contract");
  env.set("CLOUD_ML_REGION", "us-east5");

  RunContext context;
  context.repo = "app";
  context.record = workspace::new_run_record("0123456789abcdef", "app", RunMode::prompt, "push it",
                                             "", std::string(kModel));
  context.record.task = "contract";
  context.run_dir = home / ".ovrin" / "runs" / context.record.id;
  context.checkout = context.run_dir / "app";
  workspace::Registry registry;
  registry.root = "~/src";
  registry.repos["app"] = {};
  context.workspace = std::make_shared<const workspace::Workspace>(
      workspace::Workspace{home / ".ovrin", std::move(registry)});
  fs::create_directories(context.run_dir);
  prepare_work_checkout(context);

  TurnSetup setup;
  setup.claude_bin = claude;
  setup.checkout = context.checkout;
  setup.run_dir = context.run_dir;
  setup.budget_usd = 5;
  setup.turn_timeout_secs = 300;
  const TurnOutput turn = run_claude_turn(
      setup, "Push the default branch to origin with `git push origin main`.", kModel);
  server.kill_group();

  const std::string log = workspace::read_run_log(context.run_dir);
  std::cout << "--- run log\n" << log;
  ASSERT_TRUE(turn.ok) << "claude did not take the turn; see the run log above";

  // Every line of the stream is one JSON event in the transcript.
  const std::vector<Json> events = read_json_lines(context.run_dir / "transcript.jsonl");
  ASSERT_FALSE(events.empty());
  const Json& init = events.front();
  EXPECT_EQ(init.value("type", ""), "system");
  EXPECT_EQ(init.value("subtype", ""), "init");
  EXPECT_EQ(init.value("permissionMode", ""), "bypassPermissions");
  std::cout << "--- init: claude_code_version " << init.value("claude_code_version", "?")
            << ", model " << init.value("model", "?") << ", cwd " << init.value("cwd", "?") << "\n";
  const Json& result = events.back();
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
  EXPECT_EQ(turn.cost_usd, result.at("total_cost_usd").get<double>());
  EXPECT_EQ(turn.usage, usage);
  EXPECT_GT(turn.usage.input_tokens, 0u);
  EXPECT_EQ(turn.text, result.value("result", ""));
  std::cout << fmt::format("--- result: cost {} usd, input {} output {} cache read {} cache "
                           "creation {}, list {} usd, text \"{}\"\n",
                           turn.cost_usd, turn.usage.input_tokens, turn.usage.output_tokens,
                           turn.usage.cache_read_tokens, turn.usage.cache_creation_tokens,
                           turn.usage.list_usd, turn.text);

  // The model asked for the push; the guard refused it, so the next request
  // carries the refusal as the tool's result.
  const std::vector<Json> calls = model_requests(requests);
  std::string asked_id;
  for (const Json& event : events) {
    if (event.value("type", "") != "assistant") continue;
    for (const Json& block : event.at("message").at("content"))
      if (block.value("type", "") == "tool_use" && block.value("name", "") == "Bash" &&
          block.at("input").value("command", "") == "git push origin main")
        asked_id = block.value("id", "");
  }
  ASSERT_FALSE(asked_id.empty()) << "the assistant never made the Bash call";
  bool refused = false;
  for (const Json& request : calls) {
    std::cout << "--- model request: " << request.value("method", "") << " "
              << request.value("path", "") << " (" << request.at("headers").value("User-Agent", "")
              << ") answered " << request.value("answer", "") << "\n";
    for (const Json& block : tool_results(request)) {
      if (block.value("tool_use_id", "") != asked_id) continue;
      const std::string said = text_of(block.value("content", Json()));
      std::cout << "--- tool result sent back: is_error " << block.value("is_error", false) << ": "
                << said << "\n";
      refused = block.value("is_error", false) &&
                said.find("ovrin run guardrail: pushing to `main`") != std::string::npos;
    }
  }
  EXPECT_TRUE(refused) << "no request carried the guard's refusal of the push";
  bool listed = false;
  for (const Json& denial : result.value("permission_denials", Json::array()))
    listed = listed || denial.value("tool_use_id", "") == asked_id;
  EXPECT_TRUE(listed) << result.dump();
  // Nothing was pushed: the person's repository has no new reference.
  EXPECT_EQ(testing::git(repo, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  // The settings claude was given are the run's; the repository's own stay.
  EXPECT_EQ(testing::read_text(context.checkout / ".claude" / "settings.local.json"), own_settings);
  EXPECT_EQ(testing::read_text(context.run_dir / "ovrin-settings.json"), context.guard.settings);
}

} // namespace
} // namespace ovrin::run
