#include "base/semaphore.hpp"
#include "base/text.hpp"
#include "run/gate/gate.hpp"
#include "run/run_context.hpp"
#include "support/git_fixture.hpp"
#include "support/known_secrets.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::run {

void PrintTo(const GateResult& result, std::ostream* os) {
  *os << "{" << (result.pass ? "pass" : "FAIL") << ", " << text::debug_quote(result.output) << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::commit_file;
using testing::git;
using testing::init_repo;
using testing::KnownSecrets;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(LastChars, KeepsTheLastCharactersWhole) {
  const std::string e_acute = "\xc3\xa9";
  const struct {
    const char* name;
    std::string text;
    std::string kept;
  } cases[] = {
      {"empty", "", ""},
      {"short", "abc", "abc"},
      {"exactly 8,000 two-byte characters", repeated(e_acute, 8000), repeated(e_acute, 8000)},
      {"8,001 characters", "A" + repeated(e_acute, 8000), repeated(e_acute, 8000)},
      {"a four-byte character at the cut", "\xf0\x9f\x98\x80" + repeated("x", 8000),
       repeated("x", 8000)},
      {"the first kept character is four bytes", "AB\xf0\x9f\x98\x80" + repeated("x", 7999),
       "\xf0\x9f\x98\x80" + repeated("x", 7999)},
      {"an invalid byte counts as one", "\xff\xfe" + repeated("x", 7999),
       "\xfe" + repeated("x", 7999)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(last_chars(c.text) == c.kept) << c.name;
  }
}

TEST(RunGate, ExitStatusAndOutputMakeTheResult) {
  TempDir checkout;
  const std::string e_acute = "\xc3\xa9";
  // awk writes the bytes it is given; 8,001 characters, the first an "A".
  const std::string long_output = "awk 'BEGIN { printf \"A\"; for (i = 0; i < 8000; i++) "
                                  "printf \"\\303\\251\" }'";
  const struct {
    const char* gate;
    GateResult result;
  } cases[] = {
      {"true", {true, ""}},
      {"false", {false, ""}},
      // Death by a signal is a failure, however quiet.
      {"kill -9 $$", {false, ""}},
      {" \t\n", {true, "(no gate configured)"}},
      {"  echo out; echo err >&2  ", {true, "out\n\nerr"}},
      // Standard error alone: the line feed that joins the streams is trimmed.
      {"echo 'test_x failed' >&2; exit 3", {false, "test_x failed"}},
      {"printf 'bad \\377 byte\\n'", {true, "bad \xef\xbf\xbd byte"}},
      {long_output.c_str(), {true, repeated(e_acute, 8000)}},
      // The checkout is the working directory, standard input is empty.
      {"pwd >/dev/null && cat", {true, ""}},
      {"echo ok > mark && cat mark", {true, "ok"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_gate_command(c.gate, checkout.path(), 1800, nullptr), c.result) << c.gate;
  }
}

// The gate's output goes back to the assistant, so it sees nothing the
// assistant itself is denied, nor the assistant's own login.
TEST(RunGate, TheGateNeverSeesWhatTheAssistantIsDenied) {
  // The secrets, and git's location variables, which would send the gate's
  // own git to another repository than the checkout it runs in.
  const char* const denied[] = {"OVRIN_GIT_TOKEN",
                                "GH_TOKEN",
                                "GITHUB_TOKEN",
                                "GITLAB_TOKEN",
                                "ANTHROPIC_API_KEY",
                                "ANTHROPIC_AUTH_TOKEN",
                                "CLAUDE_CODE_OAUTH_TOKEN",
                                "GIT_DIR",
                                "GIT_WORK_TREE",
                                "GIT_INDEX_FILE",
                                "GIT_COMMON_DIR",
                                "GIT_OBJECT_DIRECTORY"};
  TempDir checkout;
  for (const char* name : denied) {
    SCOPED_TRACE(name);
    ScopedEnv env;
    env.set(name, "ovrin-test-secret").set("OVRIN_GATE_PROBE", "kept");
    const GateResult result = run_gate_command(
        "env | grep -e ovrin-test-secret -e OVRIN_GATE_PROBE", checkout.path(), 1800, nullptr);
    EXPECT_EQ(result, (GateResult{true, "OVRIN_GATE_PROBE=kept"}));
  }
}

// A gate the assistant rewrote prints a token it found: the output, which
// becomes the next prompt and a line of the run log, holds the variable's
// marker instead, on either stream, and the cut to the last characters
// happens after the masking, so it never leaves the end of a value.
TEST(RunGate, ASecretValueTheGatePrintsIsMaskedBeforeTheCut) {
  const std::string token = "ghp_gate0123456789abcdef";
  const KnownSecrets known({{"GH_TOKEN", token}});
  TempDir checkout;
  struct Case {
    std::string gate;
    GateResult result;
  };
  const std::string marker = "[masked GH_TOKEN]";
  const Case cases[] = {
      {"echo token=" + token + "; exit 1", {false, "token=" + marker}},
      {"echo " + token + " >&2", {true, marker}},
      {"echo " + token + "; printf 'x%.0s' $(seq 7995)",
       {true, last_chars(marker + "\n" + std::string(7995, 'x'))}},
      // A stream is cut to its last MiB once two have piled up: these two MiB
      // exactly leave the value's last 12 bytes at the start of what is
      // kept, and the blanks after it are trimmed away.
      {"head -c 1048564 /dev/zero | tr '\\0' x; printf %s " + token +
           "; head -c 1048564 /dev/zero | tr '\\0' ' '",
       {true, marker}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_gate_command(c.gate, checkout.path(), 1800, nullptr), c.result) << c.gate;
}

TEST(RunGate, AGateThatCannotStartFailsWithTheReason) {
  TempDir home;
  const GateResult result = run_gate_command("true", home / "missing", 1800, nullptr);
  EXPECT_FALSE(result.pass);
  EXPECT_TRUE(result.output.starts_with("the gate could not be run: ")) << result.output;
  EXPECT_NE(result.output.find("No such file or directory"), std::string::npos) << result.output;
}

// The live processes named `comm` whose working directory is `dir`: the
// directory is the marker that finds a gate's processes, so nothing here
// needs a pid from anywhere but /proc itself.
std::vector<std::string> processes_in(const fs::path& dir, std::string_view comm) {
  std::vector<std::string> found;
  const fs::path wanted = fs::canonical(dir);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "cwd", gone) != wanted || gone) continue;
    try {
      if (read_text(entry.path() / "comm") == std::string(comm) + "\n") found.push_back(pid);
    } catch (const std::exception&) {
      // Ended meanwhile.
    }
  }
  return found;
}

// Polls, since a killed process takes a moment to leave /proc; a sleep that
// survived would stay for forty seconds, far past this bound.
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 200; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return holds();
}

// Both gates run at once, each in a checkout of its own that marks its
// processes. A limit of 5 s is raised to 30 s; then the shell dies and so does
// every sleep it started, the one in the background too.
TEST(RunGate, ASlowGateIsKilledAtThirtySecondsWithEverythingItStarted) {
  const struct {
    const char* gate;
    std::size_t sleeps;
  } cases[] = {{"sleep 40", 1}, {"sleep 120 & sleep 40; wait", 2}};
  TempDir checkouts[std::size(cases)];
  GateResult results[std::size(cases)];
  {
    std::vector<std::jthread> gates;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      gates.emplace_back([&, i] {
        results[i] = run_gate_command(cases[i].gate, checkouts[i].path(), 5, nullptr);
      });
    // The marker finds the gates' sleeps while they run.
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_TRUE(eventually([&] {
        return processes_in(checkouts[i].path(), "sleep").size() == cases[i].sleeps;
      })) << cases[i].gate;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], (GateResult{false, "the gate was killed after 30s — it must stay cheap"}))
        << cases[i].gate;
    EXPECT_TRUE(eventually([&] { return processes_in(checkouts[i].path(), "sleep").empty(); }))
        << cases[i].gate;
  }
}

// A gate that starts a server and ends leaves it holding its outputs; the
// gate is over when its program is, not when the server lets go (at the
// gate's timeout of 30 s, here), and the server is ended with it.
TEST(RunGate, AGateIsOverWhenItsProgramEndsWhateverItLeftHoldingItsOutput) {
  const struct {
    const char* gate;
    GateResult result;
  } cases[] = {
      {"sleep 600 & echo up", {true, "up"}},
      {"setsid sleep 600 & echo up >&2; exit 4", {false, "up"}},
  };
  for (const auto& c : cases) {
    TempDir checkout;
    EXPECT_EQ(run_gate_command(c.gate, checkout.path(), 5, nullptr), c.result) << c.gate;
    EXPECT_TRUE(eventually([&] { return processes_in(checkout.path(), "sleep").empty(); }))
        << c.gate;
  }
}

TEST(RunGate, AStopEndsTheGateOrItsWaitForASlot) {
  TempDir checkout;
  {
    Semaphore none(0);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(run_gate_command("touch ran", checkout.path(), 1800, &none, stop.get_token()),
              (GateResult{false, "the gate was stopped before it finished"}));
    EXPECT_FALSE(fs::exists(checkout / "ran"));
  }
  std::stop_source stop;
  GateResult result;
  {
    std::jthread gate([&] {
      result = run_gate_command("touch started; sleep 40", checkout.path(), 1800, nullptr,
                                stop.get_token());
    });
    EXPECT_TRUE(eventually([&] { return fs::exists(checkout / "started"); }));
    stop.request_stop();
  }
  EXPECT_EQ(result, (GateResult{false, "the gate was stopped before it finished"}));
  EXPECT_TRUE(eventually([&] { return processes_in(checkout.path(), "sleep").empty(); }));
}

// Four gates through two slots. Each gate notes its start and end in one
// shared log and, once started, waits until the starts reach the next even
// number: so two gates must run side by side before either may end, and a
// third running beside them would show in the log.
TEST(RunGate, TwoSlotsLetNoMoreThanTwoGatesRunAtOnce) {
  TempDir checkout;
  RunContext context;
  context.checkout = checkout.path();
  context.spec.gate_slots = std::make_shared<Semaphore>(2);
  context.spec.gate = "echo start >> log; n=$(grep -c start log); want=$(( (n + 1) / 2 * 2 )); "
                      "i=0; while [ $(grep -c start log) -lt $want ] && [ $i -lt 2000 ]; do "
                      "sleep 0.01; i=$((i + 1)); done; echo end >> log";
  std::vector<GateResult> results(4);
  {
    std::vector<std::jthread> gates;
    for (GateResult& result : results)
      gates.emplace_back([&context, &result] { result = run_gate(context); });
  }
  for (const GateResult& result : results)
    EXPECT_EQ(result, (GateResult{true, ""}));
  int running = 0, most = 0, starts = 0;
  const std::string log = read_text(checkout / "log");
  for (const std::string_view line : text::split_lines(log)) {
    running += line == "start" ? 1 : -1;
    starts += line == "start";
    most = std::max(most, running);
  }
  EXPECT_EQ(starts, 4);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(context.spec.gate_slots->available(), 2u);
}

TEST(InferGate, TheCommittedManifestsOfTheDefaultBranchDecide) {
  TempDir root;
  const struct {
    const char* name;
    std::vector<std::string> committed;
    std::string gate;
  } cases[] = {
      {"pyproject and uv.lock", {"pyproject.toml", "uv.lock"}, "uv run --frozen pytest -q"},
      {"pyproject alone", {"pyproject.toml"}, "python3 -m pytest -q"},
      {"pyproject before Cargo", {"Cargo.toml", "pyproject.toml"}, "python3 -m pytest -q"},
      {"Cargo", {"Cargo.toml", "package.json"}, "cargo test --workspace"},
      {"go", {"go.mod", "package.json"}, "go test ./..."},
      {"npm", {"package.json"}, "npm test"},
      {"uv.lock without pyproject", {"uv.lock"}, ""},
      {"a manifest below the root", {"sub/Cargo.toml"}, ""},
      {"a manifest in another case", {"cargo.toml"}, ""},
      {"no manifest", {"README.md"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = root / c.name;
    init_repo(repo);
    for (const std::string& file : c.committed)
      commit_file(repo, file, "x\n");
    EXPECT_EQ(infer_gate_at(repo), c.gate);
  }
}

TEST(InferGate, WhatIsNotCommittedOnTheDefaultBranchIsNotSeen) {
  TempDir root;
  // In the working tree only.
  const fs::path uncommitted = root / "uncommitted";
  init_repo(uncommitted);
  commit_file(uncommitted, "README.md", "x\n");
  write_text(uncommitted / "Cargo.toml", "x\n");
  EXPECT_EQ(infer_gate_at(uncommitted), "");
  // Committed on a branch that is not the default one, which is checked out.
  const fs::path feature = root / "feature";
  init_repo(feature);
  commit_file(feature, "README.md", "x\n");
  git(feature, {"checkout", "-q", "-b", "feature"});
  commit_file(feature, "go.mod", "x\n");
  EXPECT_EQ(infer_gate_at(feature), "");
  // A tag named like the default branch does not stand in for it.
  git(feature, {"tag", "main"});
  EXPECT_EQ(infer_gate_at(feature), "");
}

TEST(InferGate, ARepositoryThatCannotBeReadHasNoGate) {
  TempDir root;
  write_text(root / "plain" / "package.json", "{}\n");
  EXPECT_EQ(infer_gate_at(root / "plain"), "");
  EXPECT_EQ(infer_gate_at(root / "missing"), "");

  init_repo(root / "web");
  commit_file(root / "web", "package.json", "{}\n");
  const workspace::Workspace ws{root / "home", {root.path().string(), {{"web", {""}}}}};
  EXPECT_EQ(infer_gate(ws, "web"), "npm test");
  EXPECT_EQ(infer_gate(ws, "api"), "");
}

} // namespace
} // namespace ovrin::run
