// One turn of the assistant, played by the scriptable stand-in in
// tests/fakes/claude: what reaches the child, what the turn keeps of its
// output, and that no child, hung, silent or gone, can wedge or kill the
// runner.

#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "run/assistant/claude_turn.hpp"
#include "run/prompts.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_log.hpp"

#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovrin::run {
namespace {

using testing::run_log_messages;
using testing::stand_in_claude;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json::Json;
using testing::error_of;

// The processes whose command line holds `marker`. Only ever looked at: a
// test must not signal a process it did not start itself.
std::vector<std::string> processes_with(const std::string& marker) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Process directories are named by their pid; entries such as `meminfo` are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = testing::read_text(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue; // gone meanwhile
    }
    // The arguments in `cmdline` are separated by NUL bytes, so a marker is found only if it lies
    // within a single argument.
    if (cmdline.find(marker) != std::string::npos) found.push_back(name);
  }
  return found;
}

// Whether every process with `marker` has gone. A killed process may take a
// moment to disappear, so this waits, with a generous bound.
bool all_gone(const std::string& marker) {
  // A steady clock, so that a change of the system time can neither shorten nor stretch the wait.
  const auto give_up = Clock::now() + 60s;
  while (!processes_with(marker).empty()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pid separates test processes running side by side, and the clock reading separates the tests
// within one, so a search finds only the orphan its own test started.
std::string unique_marker(const char* what) {
  return fmt::format("ovrin-test-{}-{}-{}", what, ::getpid(),
                     Clock::now().time_since_epoch().count());
}

class ClaudeTurn : public ::testing::Test {
protected:
  void SetUp() override {
    // The runner must live without ignoring SIGPIPE: the turn's own writes
    // never raise it.
    old_sigpipe_ = std::signal(SIGPIPE, SIG_DFL);
    // Creates the run directory too, since the checkout lies inside it.
    fs::create_directories(checkout_);
    // The settings a run lays before each turn; like the real assistant, the
    // stand-in does not start without them.
    testing::write_text(run_dir_ / "ovrin-settings.json", "{}");
    env_.set("OVRIN_FAKE_CLAUDE_SCENARIO", scenario_.string());
  }
  void TearDown() override { std::signal(SIGPIPE, old_sigpipe_); }

  // Writes the scenario: one list of actions per turn.
  void play(const std::vector<std::vector<Json>>& turns) {
    testing::write_text(scenario_, json::dump_json(Json{{"turns", turns}}));
  }

  // The 10 of budget and 2.5 already spent are what the argument test sees again as "7.50". The
  // default timeout is long enough that only tests which pass their own are about time.
  TurnSetup setup(std::uint64_t timeout_secs = 600) const {
    TurnSetup s;
    s.claude_bin = stand_in_claude;
    s.checkout = checkout_;
    s.run_dir = run_dir_;
    s.budget_usd = 10;
    s.spent_usd = 2.5;
    s.turn_timeout_secs = timeout_secs;
    return s;
  }

  // What the stand-in recorded of its Nth invocation.
  Json call(int n) const {
    // Calls are numbered from 1.
    return json::parse_strict(testing::read_text(records_ / fmt::format("call-{}.json", n)));
  }

  // A missing file and an empty one both read as "", so a test that cares about the difference has
  // to look for the file itself.
  std::string transcript() const {
    const fs::path path = run_dir_ / "transcript.jsonl";
    return fs::exists(path) ? testing::read_text(path) : "";
  }

  // Members are initialised in the order they are declared, and the paths below are built from
  // this one, so it has to stay first.
  testing::TempDir dir_;
  fs::path run_dir_ = dir_ / "runs/0001";
  fs::path checkout_ = run_dir_ / "repo";
  fs::path scenario_ = dir_ / "scenario.json";
  fs::path records_ = dir_ / "scenario.json.calls";
  testing::ScopedEnv env_;

private:
  void (*old_sigpipe_)(int) = SIG_DFL;
};

// The bytes go out as they are, with no line feed added, so that a test can also write an
// unfinished line or a carriage return.
Json raw(const std::string& bytes) {
  return Json{{"do", "raw"}, {"text", bytes}};
}

TEST_F(ClaudeTurn, EveryKindOfLineLeavesExactlyItsTranscriptBytesAndLogLines) {
  // Longer than the 100 characters of a tool argument that the log shows.
  const std::string long_command(150, 'c');
  struct Line {
    std::string written;
    // Empty for a line of white space, which leaves nothing in the transcript or in the log.
    std::optional<std::string> kept; // in the transcript, without its '\n'
  };
  // Each text is trimmed and the two are joined by a space, giving "· Hello world". The tool call
  // between them is not logged, because a message with text logs only its text.
  const std::string assistant_text =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"\n  Hello  \n"},)"
      R"({"type":"tool_use","name":"Read","input":{"file_path":"/z"}},)"
      R"({"type":"text","text":"\n world \n"}]}})";
  // Without text the tools are listed on one line. This Bash call has only a description, so it
  // appears by its name alone.
  const std::string assistant_tools =
      R"({"type":"assistant","message":{"content":[)"
      R"({"type":"tool_use","name":"Read","input":{"file_path":"/x/y.rs"}},)"
      R"({"type":"tool_use","name":"Bash","input":{"description":"no argument"}}]}})";
  const std::string long_tool =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")" +
      long_command + R"("}}]}})";
  // Two failed calls in one message give a single log line, whether the content is a string or a
  // list.
  const std::string two_failures =
      R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":"a"},)"
      R"({"type":"tool_result","is_error":true,"content":[{"type":"text","text":"b"}]}]}})";
  // Replaced as a whole by the later result: the cost ends at 0.25, not at the sum 0.35, and the
  // usage of model `m` is dropped.
  const std::string first_result =
      R"({"type":"result","total_cost_usd":0.1,"result":"first","modelUsage":{"m":{"inputTokens":1}}})";
  // The token counts come from `modelUsage`, so the 77 under `usage` must not show up. `is_error`
  // is true here and the turn is still ok, because the exit status decides that.
  const std::string second_result =
      R"({"type":"result","subtype":"success","is_error":true,"total_cost_usd":0.25,"result":"second",)"
      R"("usage":{"input_tokens":77},"modelUsage":{"opus":{"inputTokens":1200,"outputTokens":50,)"
      R"("cacheReadInputTokens":4000,"cacheCreationInputTokens":300,"costUSD":0.0125}}})";
  const Line lines[] = {
      {R"({"type":"system","subtype":"init","session_id":"s"})"
       "\n",
       R"({"type":"system","subtype":"init","session_id":"s"})"},
      {assistant_text + "\n", assistant_text},
      {"\n", std::nullopt},
      {"  \t \n", std::nullopt},
      {"\r\n", std::nullopt},
      {"\xe2\x80\x83\xc2\xa0\n", std::nullopt}, // Unicode white space only
      {assistant_tools + "\n", assistant_tools},
      {long_tool + "\n", long_tool},
      {two_failures + "\r\n", two_failures},
      {"not json at all\n", "not json at all"},
      {"[1,2,3]\n", "[1,2,3]"},
      // One carriage return goes with the line feed, no more.
      {"{\"type\":\"rate_limit_event\"}\r\r\n", "{\"type\":\"rate_limit_event\"}\r"},
      {first_result + "\n", first_result},
      {"  " + second_result + " \n", "  " + second_result + " "},
      // The last line has no line feed of its own.
      {R"({"type":"system","subtype":"status"})", R"({"type":"system","subtype":"status"})"},
  };
  std::vector<Json> actions;
  std::string expected;
  for (const auto& line : lines) {
    actions.push_back(raw(line.written));
    // The transcript ends every kept line with a line feed, even the last one, which arrived
    // without.
    if (line.kept) expected += *line.kept + "\n";
  }
  // Standard error of a turn that exits 0 is not reported.
  actions.push_back(Json{{"do", "stderr"}, {"text", "noise on stderr\n"}});
  play({actions});
  // An earlier turn's lines stay in front.
  testing::write_text(run_dir_ / "transcript.jsonl", "earlier turn\n");

  const TurnOutput turn = run_claude_turn(setup(), "the prompt", "opus");

  EXPECT_EQ(transcript(), "earlier turn\n" + expected);
  EXPECT_EQ(run_log_messages(run_dir_), (std::vector<std::string>{
                                            "· Hello world",
                                            "  Read /x/y.rs, Bash",
                                            "  Bash " + std::string(100, 'c') + "…",
                                            "  ! a tool call failed",
                                        }));
  // The three flags are ok, timed_out and transient, in that order.
  EXPECT_EQ(turn, (TurnOutput{"second", 0.25, {1200, 50, 4000, 300, 0.0125}, true, false, false}));
}

TEST_F(ClaudeTurn, TheChildGetsTheArgumentsThePromptAndAFilteredEnvironment) {
  // Credentials the runner may hold in its own environment. Each is set to a value here, since the
  // check for its absence would otherwise prove nothing.
  const std::vector<std::string> hidden = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                           "OVRIN_GIT_TOKEN",   "GH_TOKEN",
                                           "GITHUB_TOKEN",      "GITLAB_TOKEN"};
  for (const auto& name : hidden)
    env_.set(name, "secret-" + name);
  // This variable and the next two must get through, which shows that the filter removes chosen
  // names and does not start from an empty environment.
  env_.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
  env_.set("IS_SANDBOX", "1");
  env_.set("OVRIN_TEST_PASSED_THROUGH", "yes");
  play({{Json{{"do", "system"}}, Json{{"do", "result"}, {"text", "done"}, {"cost", 0.5}}}});
  // Blank lines, backticks and the final line feed must arrive byte for byte. The prompt goes over
  // standard input and is not among the arguments.
  const std::string prompt = "Fix the build.\n\nIt fails: `make` says\n  error: x\n";
  std::optional<std::uint32_t> started_pid;
  std::optional<std::string> started_at;
  TurnSetup s = setup();
  s.on_started = [&](std::uint32_t pid, const std::optional<std::string>& started) {
    started_pid = pid;
    started_at = started;
  };

  const TurnOutput turn = run_claude_turn(s, prompt, "claude-opus-x");

  EXPECT_TRUE(turn.ok);
  EXPECT_EQ(turn.text, "done");
  EXPECT_EQ(turn.cost_usd, 0.5);
  const Json recorded = call(1);
  const std::vector<std::string> argv = recorded.at("argv").get<std::vector<std::string>>();
  // The order counts as well, since the whole list is compared. The budget is what is left, 10 -
  // 2.5, not the full amount.
  const std::vector<std::string> expected_arguments = {
      "-p",
      "--output-format",
      "stream-json",
      "--verbose",
      "--permission-mode",
      "bypassPermissions",
      "--settings",
      (run_dir_ / "ovrin-settings.json").string(),
      // No settings file but the run's: none of the checkout's or the home's,
      // which the assistant can write, and no MCP server from either.
      "--setting-sources",
      "",
      "--strict-mcp-config",
      // The checkout's `CLAUDE.md` read all the same; the directory list
      // ends at the next option.
      "--add-dir",
      checkout_.string(),
      "--append-system-prompt",
      std::string(system_prompt()),
      "--model",
      "claude-opus-x",
      "--max-budget-usd",
      "7.50",
      "--disallowed-tools",
      "AskUserQuestion",
      "ExitPlanMode",
  };
  ASSERT_FALSE(argv.empty());
  // The first entry is the program's own path, which is not what this test is about.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), expected_arguments);
  EXPECT_EQ(recorded.at("cwd").get<std::string>(), checkout_.string());
  EXPECT_EQ(recorded.at("stdin").get<std::string>(), prompt);
  const Json& env = recorded.at("env");
  for (const auto& name : hidden)
    EXPECT_FALSE(env.contains(name)) << name;
  EXPECT_EQ(env.value("ANTHROPIC_BASE_URL", ""), "http://127.0.0.1:9");
  EXPECT_EQ(env.value("IS_SANDBOX", ""), "1");
  EXPECT_EQ(env.value("OVRIN_TEST_PASSED_THROUGH", ""), "yes");
  // Nothing in this test sets this variable, so it has to be added by the turn itself.
  EXPECT_EQ(env.value("CLAUDE_CODE_ADDITIONAL_DIRECTORIES_CLAUDE_MD", ""), "1");
  // The child's own pid and start time were handed over before it ran.
  ASSERT_TRUE(started_pid.has_value());
  // The pid in the record was written by the child about itself, so a match proves that the
  // callback named the real child and not some process in between.
  EXPECT_EQ(*started_pid, recorded.at("pid").get<std::uint32_t>());
  EXPECT_TRUE(started_at.has_value());
}

// 10 - 11.2 is negative and becomes 0.00, and 5 - 1.2345 = 3.7655 rounds to 3.77. Comparisons with
// NaN are false, so a clamp written the wrong way round would let it through as text instead of
// giving 0.00.
TEST(ClaudeArguments, TheBudgetLeftHasTwoDecimalsAndNeverGoesBelowZero) {
  struct Case {
    double budget, spent;
    std::string text;
  };
  const Case cases[] = {
      {10, 11.2, "0.00"}, {12, 0, "12.00"}, {5, 1.2345, "3.77"}, {std::nan(""), 0, "0.00"}};
  for (const auto& c : cases)
    EXPECT_EQ(remaining_budget(c.budget, c.spent), c.text) << c.budget << " - " << c.spent;
}

TEST_F(ClaudeTurn, HowTheChildEndsDecidesOkAndWhatStandardErrorReports) {
  std::string three_hundred;
  for (int n = 101; n <= 300; ++n)
    three_hundred += (n > 101 ? " | line " : "line ") + std::to_string(n);
  struct Case {
    std::string name;
    std::vector<Json> actions;
    bool ok;
    bool transient;
    std::vector<std::string> log;
  };
  // Standard error is read for signs of a passing fault only when the child fails: the same
  // "Connection refused" is transient with exit 1 and ignored with exit 0. A death by signal
  // counts as a failure like any other.
  const std::vector<Case> cases = {
      {"exit 0 with noise",
       {Json{{"do", "stderr"}, {"text", "API Error: Connection refused\n"}}},
       true,
       false,
       {}},
      {"exit 1, transient",
       {Json{{"do", "stderr"}, {"text", "warming up\nAPI Error: Connection refused\n"}},
        Json{{"do", "exit"}, {"code", 1}}},
       false,
       true,
       {"claude stderr: warming up | API Error: Connection refused"}},
      {"exit 1, not transient",
       {Json{{"do", "stderr"}, {"text", "Rate limited\n"}}, Json{{"do", "exit"}, {"code", 1}}},
       false,
       false,
       {"claude stderr: Rate limited"}},
      {"300 lines",
       {Json{{"do", "stderr"}, {"lines", 300}}, Json{{"do", "exit"}, {"code", 1}}},
       false,
       false,
       {"claude stderr: " + three_hundred.substr(0, 500) + "…"}},
      {"silent exit 2", {Json{{"do", "exit"}, {"code", 2}}}, false, false, {}},
      {"killed by a signal",
       {Json{{"do", "stderr"}, {"text", "no route to host\n"}},
        Json{{"do", "exit"}, {"signal", "TERM"}}},
       false,
       true,
       {"claude stderr: no route to host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one run directory. Without this clean-up the log lines of one case would be
    // compared with those of the next.
    fs::remove_all(records_);
    fs::remove(run_dir_ / "log.txt");
    play({c.actions});
    const TurnOutput turn = run_claude_turn(setup(), "p", "m");
    EXPECT_EQ(turn.ok, c.ok);
    EXPECT_EQ(turn.transient, c.transient);
    EXPECT_FALSE(turn.timed_out);
    EXPECT_EQ(run_log_messages(run_dir_), c.log);
  }
}

// SIGPIPE has its default action here, so a write that raised it would end the whole test program.
// The turn has to see the broken pipe as an ordinary write error.
TEST_F(ClaudeTurn, AChildThatExitsWithoutReadingABigPromptFailsTheTurnAndTheRunnerLives) {
  TurnSetup s = setup();
  // `true` takes any arguments, reads nothing and exits with 0.
  s.claude_bin = "true";
  // One mebibyte is far more than a pipe holds by default on Linux, so the write cannot finish
  // without a reader, and the result does not depend on timing.
  const std::string prompt(1 << 20, 'p');
  EXPECT_EQ(error_of([&] { run_claude_turn(s, prompt, "m"); }),
            "writing the prompt to claude: Broken pipe");
  EXPECT_EQ(transcript(), "");
}

TEST_F(ClaudeTurn, AShortPromptToAChildThatPrintsNothingEndsAsAnEmptyStreamOrABrokenPipe) {
  TurnSetup s = setup();
  s.claude_bin = "true";
  TurnOutput turn;
  // The child may be gone before the prompt is written; the pipe holds a
  // short prompt otherwise.
  const std::string error = error_of([&] { turn = run_claude_turn(s, "short", "m"); });
  // No error means that the write won the race. A child that exits with 0 and prints nothing is an
  // ok turn with empty text.
  if (error.empty()) {
    EXPECT_EQ(turn, (TurnOutput{"", 0.0, {}, true, false, false}));
  } else {
    EXPECT_EQ(error, "writing the prompt to claude: Broken pipe");
  }
  EXPECT_EQ(transcript(), "");
}

// What arrived before the hang is kept: the text "partial" and its cost of 0.75 are returned
// although ok is false, so the money spent is not lost from the count.
TEST_F(ClaudeTurn, AHungChildIsKilledAtTheTimeoutWithEverythingItStarted) {
  const std::string marker = unique_marker("hung");
  play({{Json{{"do", "orphan"}, {"marker", marker}},
         raw(R"({"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}})"
             "\n"),
         raw(R"({"type":"result","total_cost_usd":0.75,"result":"partial"})"
             "\n"),
         Json{{"do", "stderr"}, {"text", "still thinking\n"}}, Json{{"do", "hang"}}}});

  // Long enough for the stand-in to start and print on a loaded machine.
  const TurnOutput turn = run_claude_turn(setup(8), "p", "m");

  EXPECT_EQ(turn, (TurnOutput{"partial", 0.75, {}, false, true, false}));
  // Standard error is reported after the kill is logged, as for any turn that does not exit with
  // 0.
  EXPECT_EQ(run_log_messages(run_dir_),
            (std::vector<std::string>{"· working",
                                      "turn killed after 8s — a hung stream must not wedge the run",
                                      "claude stderr: still thinking"}));
  // The orphan is not the turn's direct child, so it goes only if the kill reaches everything the
  // child started.
  EXPECT_TRUE(all_gone(marker));
}

// The turn is stuck while still writing the prompt, so the timeout has to cover that step and not
// just the reading of output.
TEST_F(ClaudeTurn, AChildThatNeverReadsABigPromptIsKilledAtTheTimeout) {
  play({{Json{{"do", "ignore_input"}}, Json{{"do", "hang"}}}});
  const std::string prompt(1 << 20, 'p');
  const TurnOutput turn = run_claude_turn(setup(1), prompt, "m");
  EXPECT_TRUE(turn.timed_out);
  EXPECT_FALSE(turn.ok);
}

// The orphan inherits the write ends of the pipes, so end of file does not come while it lives.
// The turn has to end on the child's exit, keep what was already written, and then kill what is
// left.
TEST_F(ClaudeTurn, AnOrphanHoldingThePipesDoesNotHoldTheTurnAfterTheChildExits) {
  const std::string marker = unique_marker("left-behind");
  play({{Json{{"do", "orphan"}, {"marker", marker}},
         raw(R"({"type":"result","total_cost_usd":0.5,"result":"done"})"
             "\n")}});
  // With an hour to go, only the child's exit can end this turn in time.
  const TurnOutput turn = run_claude_turn(setup(3600), "p", "m");
  EXPECT_EQ(turn, (TurnOutput{"done", 0.5, {}, true, false, false}));
  EXPECT_TRUE(all_gone(marker));
}

TEST_F(ClaudeTurn, AFiveMegabyteLineIsWrittenWhole) {
  // The length of the whole JSON line without its line feed, which is why the first line feed is
  // expected at exactly this offset.
  const std::size_t size = 5 * 1024 * 1024;
  play({{Json{{"do", "long_line"}, {"bytes", size}}, raw(R"({"type":"result","result":"after"})"
                                                         "\n")}});
  const TurnOutput turn = run_claude_turn(setup(), "p", "m");
  EXPECT_EQ(turn.text, "after");
  const std::string kept = transcript();
  const std::size_t first_end = kept.find('\n');
  // Fatal on failure, because the substr calls below would make no sense with an offset of npos.
  ASSERT_EQ(first_end, size);
  // Parsing the line and finding nothing but `x` in its text shows that no piece was lost or
  // doubled where the reads were put together.
  EXPECT_EQ(json::parse_strict(kept.substr(0, first_end))
                .at("message")
                .at("content")
                .at(0)
                .at("text")
                .get<std::string>()
                .find_first_not_of('x'),
            std::string::npos);
  EXPECT_EQ(kept.substr(first_end + 1), "{\"type\":\"result\",\"result\":\"after\"}\n");
  // The transcript keeps the full line, while the log shows the first 300 characters of the text.
  EXPECT_EQ(run_log_messages(run_dir_),
            std::vector<std::string>{"· " + std::string(300, 'x') + "…"});
}

// A line past the cap is not parsed, so its text is missing from the log and only the warning
// appears. The rest of it is thrown away up to its line feed, and the result on the next line is
// read as usual.
TEST_F(ClaudeTurn, ALineLongerThanTheCapIsCutAndTheTurnReadsOn) {
  play({{Json{{"do", "long_line"}, {"bytes", 5000}}, raw(R"({"type":"result","result":"after"})"
                                                         "\n")}});
  TurnSetup s = setup();
  s.line_cap = 1000;
  const TurnOutput turn = run_claude_turn(s, "p", "m");
  EXPECT_EQ(turn.text, "after");
  const std::string start = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
  // The cap counts the JSON around the text too, so the number of `x` left is 1000 less the length
  // of `start`. The ellipsis comes on top of the 1000 bytes.
  EXPECT_EQ(transcript(), start + std::string(1000 - start.size(), 'x') +
                              "…\n{\"type\":\"result\",\"result\":\"after\"}\n");
  EXPECT_EQ(run_log_messages(run_dir_),
            std::vector<std::string>{"line 1 of claude's output ran past 1000 bytes — the "
                                     "transcript keeps its start, and the run does not read it"});
}

// The byte 0xff occurs nowhere in valid UTF-8. The turn fails at that line and returns no result,
// though the line before it is already in the transcript; the bad line and those after it are not
// written.
TEST_F(ClaudeTurn, ALineThatIsNotUtf8EndsTheTurnWithoutWaitingForTheChild) {
  const std::string marker = unique_marker("after-bad-line");
  play({{Json{{"do", "orphan"}, {"marker", marker}},
         raw(R"({"type":"result","total_cost_usd":0.5,"result":"kept"})"
             "\n"),
         Json{{"do", "raw"}, {"hex", "7b22ff227d0a"}}, // {"\xff"}
         raw("{\"type\":\"system\"}\n"), Json{{"do", "hang"}}}});
  // The child hangs and the timeout is an hour away: the error must not wait
  // for either.
  EXPECT_EQ(error_of([&] { run_claude_turn(setup(3600), "p", "m"); }),
            "reading claude's output: line 2 is not valid UTF-8");
  EXPECT_EQ(transcript(), "{\"type\":\"result\",\"total_cost_usd\":0.5,\"result\":\"kept\"}\n");
  EXPECT_TRUE(all_gone(marker));
}

TEST_F(ClaudeTurn, AStopKillsTheChildsGroupAndCancelsTheTurn) {
  const std::string marker = unique_marker("stopped");
  play({{Json{{"do", "orphan"}, {"marker", marker}}, Json{{"do", "hang"}}}});
  // Declared before the thread that uses it, so that the thread is joined before this is
  // destroyed.
  std::stop_source stop;
  // Stops once the orphan runs, so the stop lands mid-turn with something
  // to kill beside the child.
  std::jthread stopper([&] {
    const auto give_up = Clock::now() + 60s;
    // Gives up after a minute and asks for the stop anyway; otherwise an orphan that never started
    // would leave the turn hanging for its full hour.
    while (processes_with(marker).empty() && Clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  TurnSetup s = setup(3600);
  s.stop = stop.get_token();
  // Caught by hand because the kind matters as well as the text: a caller can tell a turn that was
  // stopped from one that failed.
  try {
    run_claude_turn(s, "p", "m");
    ADD_FAILURE() << "the turn ended without an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::cancelled);
    EXPECT_EQ(e.render(), "the turn was stopped — claude and everything it started were killed");
  }
  EXPECT_TRUE(all_gone(marker));
}

// A program that cannot be started is reported by the turn as an error that names it, not as a
// child with a bad exit status.
TEST_F(ClaudeTurn, AMissingProgramFailsTheTurnAtTheStart) {
  TurnSetup s = setup();
  s.claude_bin = "ovrin-no-such-claude";
  EXPECT_EQ(error_of([&] { run_claude_turn(s, "p", "m"); }),
            "spawning ovrin-no-such-claude: No such file or directory");
  // Looks for the file itself, since transcript() would return "" either way. The transcript must
  // not be created before the child has started.
  EXPECT_FALSE(fs::exists(run_dir_ / "transcript.jsonl"));
}

TEST_F(ClaudeTurn, TheStandInEditsCommitsAndRaisesTheCancelFlag) {
  testing::init_repo(checkout_);
  testing::commit_file(checkout_, "old.txt", "old\n", "start");
  // The commit is made by git inside the child, so the identity has to reach it through the
  // environment. Switching off the system and global configuration keeps the machine's own
  // settings out.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"GIT_CONFIG_GLOBAL", "/dev/null"},
           {"GIT_AUTHOR_NAME", "Stand In"},
           {"GIT_AUTHOR_EMAIL", "s@example.invalid"},
           {"GIT_COMMITTER_NAME", "Stand In"},
           {"GIT_COMMITTER_EMAIL", "s@example.invalid"}})
    env_.set(name, value);
  play({{Json{{"do", "write_file"}, {"path", "src/new.txt"}, {"text", "new\n"}},
         Json{{"do", "delete_file"}, {"path", "old.txt"}},
         Json{{"do", "git_commit"}, {"message", "stand-in work"}}, Json{{"do", "cancel"}}}});
  EXPECT_TRUE(run_claude_turn(setup(), "p", "m").ok);
  EXPECT_EQ(testing::git(checkout_, {"log", "-1", "--format=%s"}), "stand-in work");
  // Only the new file is listed, so the one commit took in both the added file and the deletion.
  EXPECT_EQ(testing::git(checkout_, {"ls-files"}), "src/new.txt");
  // The flag is a file in the run directory, outside the checkout, so it is not part of the
  // commit. Raising it does not make the turn itself fail.
  EXPECT_TRUE(fs::exists(run_dir_ / "cancel"));
}

// The guard gets the tool call on standard input, where grep reads it. Exit 2 denies the call, and
// what the guard wrote to standard error becomes the reason.
TEST_F(ClaudeTurn, TheStandInAsksTheSettingsHooksAboutAToolCall) {
  const fs::path script = run_dir_ / "guard.sh";
  // Denies pushes by exit 2, blesses everything else.
  testing::write_text(script, "#!/bin/sh\n"
                              "if grep -q 'git push' ; then echo 'blocked: no pushing' >&2; "
                              "exit 2; fi\nexit 0\n");
  // The hook is run by its path, so the script needs the execute bit.
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    std::string matcher;
    std::string command;
    std::string decision;
    // 0 when the matcher does not name the tool: "Write|Edit" leaves Bash alone, so even the push
    // is allowed without the guard being asked.
    std::size_t hooks_run;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"Bash",
       "git push origin main",
       "deny",
       1,
       {"  Bash git push origin main", "  ! a tool call failed"}},
      {"Bash", "ls", "allow", 1, {"  Bash ls"}},
      {"Write|Edit", "git push origin main", "allow", 0, {"  Bash git push origin main"}},
      {"*",
       "git push origin main",
       "deny",
       1,
       {"  Bash git push origin main", "  ! a tool call failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.matcher + " / " + c.command);
    // Also removes `hooks.jsonl` of the case before; the strict parse below expects exactly one
    // document in it.
    fs::remove_all(records_);
    fs::remove(run_dir_ / "log.txt");
    // Replaces the empty settings from SetUp with one hook for one matcher. The turn passes this
    // file to the child by its path, so it has to be written before the turn starts.
    testing::write_text(
        run_dir_ / "ovrin-settings.json",
        json::dump_json(Json{
            {"hooks",
             {{"PreToolUse",
               {{{"matcher", c.matcher},
                 {"hooks",
                  {{{"type", "command"}, {"command", script.string()}, {"timeout", 30}}}}}}}}}}));
    play({{Json{{"do", "hook_probe"}, {"tool", "Bash"}, {"input", {{"command", c.command}}}}}});
    // Holds for the denied cases too: a refused tool call is logged as a failed call but does not
    // fail the turn.
    EXPECT_TRUE(run_claude_turn(setup(), "p", "m").ok);
    const Json probe = json::parse_strict(testing::read_text(records_ / "hooks.jsonl"));
    EXPECT_EQ(probe.at("decision"), c.decision);
    EXPECT_EQ(probe.at("hooks").size(), c.hooks_run);
    if (c.decision == "deny") {
      EXPECT_EQ(probe.at("reason"), "blocked: no pushing");
    }
    EXPECT_EQ(run_log_messages(run_dir_), c.log);
  }
}

} // namespace
} // namespace ovrin::run
