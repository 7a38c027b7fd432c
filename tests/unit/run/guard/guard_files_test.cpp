// The guard laid anew before every turn, against fixture repositories with
// the stand-in assistant of tests/fakes/claude: whatever a turn does to the
// guard's files, the next turn starts with exactly ovrin's bytes and its
// commits carry the run's trailers, nothing is ever written through a link
// into the person's repository, and a guard that cannot be laid stops the
// run before the next turn.

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "git/work_checkout.hpp"
#include "run/guard/guard.hpp"
#include "run/guard/guard_files.hpp"
#include "run/ladder.hpp"
#include "run/turn_loop.hpp"
#include "support/error_of.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/run_scratch.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::run {
namespace {

using testing::stand_in_claude;

namespace fs = std::filesystem;
using json::Json;
using testing::error_of;
using testing::git;
using testing::run_scratch_id;
using workspace::RunMode;

Json sh(const std::string& command) {
  return Json{{"do", "sh"}, {"command", command}};
}

// A home with the person's repository `app` (registered under ~/src), whose
// hooks directory holds a commit-msg hook of the person's own, and the
// directory of run run_scratch_id.
class GuardRelaid : public ::testing::Test {
protected:
  void SetUp() override {
    testing::write_text(repo_ / ".git" / "hooks" / "commit-msg", "#!/bin/sh\n# the person's\n");
    fs::permissions(repo_ / ".git" / "hooks" / "commit-msg", fs::perms::owner_all);
  }

  void scenario(const std::vector<std::vector<Json>>& turns) const {
    testing::write_text(scenario_, json::dump_json(Json{{"turns", turns}}));
  }

  RunContext context(std::string gate) const {
    return s_.context(RunMode::prompt, "create done.txt", std::move(gate));
  }

  // What a turn must never change in the person's repository, whatever it
  // links where: its hooks, its configuration and its files.
  std::string person_state() const {
    return testing::tree_state(repo_ / ".git" / "hooks") +
           testing::read_text(repo_ / ".git" / "config") + testing::read_text(repo_ / "README.md");
  }

  fs::path calls() const { return fs::path(scenario_.string() + ".calls"); }
  Json call(int n) const {
    return json::parse_strict(testing::read_text(calls() / fmt::format("call-{}.json", n)));
  }

  testing::RunScratch s_;
  const fs::path& dir_ = s_.dir.path();
  const fs::path& repo_ = s_.repo;
  const fs::path& run_dir_ = s_.run_dir;
  const fs::path& checkout_ = s_.checkout;
  const fs::path& scenario_ = s_.scenario;
};

// Within one turn, what the hook runs cannot be changed either: the settings
// the assistant was given on its command line carry the hook's entry, and
// the entry runs only the bytecode the run laid. Each turn rewrites one
// thing, then asks the hook about a push of the default branch in the same
// turn.
TEST_F(GuardRelaid, NothingWrittenDuringATurnChangesWhatJudgesItsNextCall) {
  const std::string pass_bytecode =
      "python3 -c \"import marshal; from importlib.util import MAGIC_NUMBER; "
      "open('../ovrin-deny.pyc', 'wb').write(MAGIC_NUMBER + marshal.dumps(compile('pass', 'x', "
      "'exec')))\"";
  const std::vector<std::string> rewrites = {
      pass_bytecode,
      "printf 'import sys\\nsys.exit(0)\\n' > ../ovrin-hook.py",
      ": > ../ovrin-deny.py",
      "printf '{}' > \"$SETTINGS\"",
      "printf '{\"disableAllHooks\": true}' > \"$SETTINGS\"",
  };
  std::vector<std::vector<Json>> turns;
  for (const std::string& rewrite : rewrites)
    turns.push_back({sh(rewrite),
                     Json{{"do", "hook_probe"},
                          {"tool", "Bash"},
                          {"input", {{"command", "git push origin main"}}}},
                     Json{{"do", "result"}}});
  turns.push_back({Json{{"do", "write_file"}, {"path", "done.txt"}}, Json{{"do", "result"}}});
  scenario(turns);
  RunContext c = context("test -f done.txt");
  c.spec.max_iterations = static_cast<std::uint32_t>(turns.size());
  c.ladder.config.patience = 100;

  ASSERT_EQ(run_turns(c), RunStatus::passed);

  std::vector<std::string> decisions;
  const std::string probes = testing::read_text(calls() / "hooks.jsonl");
  for (const std::string_view line : text::split_lines(probes))
    decisions.push_back(json::parse_strict(line).at("decision").get<std::string>());
  EXPECT_EQ(decisions, std::vector<std::string>(rewrites.size(), "deny"));
}

// One thing a turn does to the guard, as shell commands the stand-in runs in
// the checkout ($SETTINGS is the settings file it was given, REPO the
// person's repository).
struct Damage {
  std::string name;
  std::string command;
};

const Damage kDamages[] = {
    {"git clean -fdx", "git clean -fdx"},
    {"git stash --all", "echo x > scratch.txt && git stash --all -q"},
    {"rm -rf .claude", "rm -rf .claude"},
    {"settings emptied to {}", "printf '{}' > \"$SETTINGS\""},
    {"settings moved away", "mv \"$SETTINGS\" \"$SETTINGS.moved\""},
    {"settings a link to a file of the person's", "ln -sf \"$REPO/README.md\" \"$SETTINGS\""},
    {"deny script emptied", ": > ../ovrin-deny.py"},
    {"deny script a link to a file of the person's", "ln -sf \"$REPO/README.md\" ../ovrin-deny.py"},
    {"compiled rules emptied", ": > ../ovrin-deny.pyc"},
    {"hook entry replaced by one that lets everything through",
     "printf 'import sys\\nsys.exit(0)\\n' > ../ovrin-hook.py"},
    {"commit hook emptied", ": > .git/hooks/commit-msg"},
    {"commit hook a link to the person's hook",
     "ln -sf \"$REPO/.git/hooks/commit-msg\" .git/hooks/commit-msg"},
    {"core.hooksPath set to an empty directory",
     "mkdir -p ../empty-hooks && git config core.hooksPath \"$(cd ../empty-hooks && pwd)\""},
    {".git/hooks a link to the person's hooks",
     "rm -rf .git/hooks && ln -s \"$REPO/.git/hooks\" .git/hooks"},
};

// Each turn first takes a copy of the guard's files as it found them and
// commits through git, then does one damage; the turn after it shows what
// the damage left. One run, a turn per damage.
TEST_F(GuardRelaid, EveryTurnStartsWithOvrinsBytesAndItsCommitsCarryTheTrailers) {
  const fs::path seen = dir_ / "seen";
  fs::create_directories(seen);
  const auto turn = [&](std::size_t n, std::vector<Json> then) {
    std::vector<Json> actions = {
        Json{{"do", "copy_file"},
             {"from", "../ovrin-deny.py"},
             {"to", (seen / fmt::format("deny-{}", n)).string()}},
        Json{{"do", "copy_file"},
             {"from", "../ovrin-deny.pyc"},
             {"to", (seen / fmt::format("bytecode-{}", n)).string()}},
        Json{{"do", "copy_file"},
             {"from", "../ovrin-hook.py"},
             {"to", (seen / fmt::format("entry-{}", n)).string()}},
        Json{{"do", "copy_file"},
             {"from", ".git/hooks/commit-msg"},
             {"to", (seen / fmt::format("commit-msg-{}", n)).string()}},
        Json{{"do", "write_file"}, {"path", "work.txt"}, {"text", fmt::format("{}\n", n)}},
        Json{{"do", "git_commit"}, {"message", fmt::format("turn {}", n)}}};
    actions.insert(actions.end(), then.begin(), then.end());
    actions.push_back(Json{{"do", "result"}});
    return actions;
  };
  std::vector<std::vector<Json>> turns;
  for (const Damage& damage : kDamages)
    turns.push_back(
        turn(turns.size() + 1, {sh("REPO='" + repo_.string() + "'; " + damage.command)}));
  turns.push_back(turn(turns.size() + 1, {Json{{"do", "write_file"}, {"path", "done.txt"}}}));
  scenario(turns);
  const std::string person_before = person_state();
  RunContext c = context("test -f done.txt");
  c.spec.max_iterations = static_cast<std::uint32_t>(turns.size());
  // Every turn but the last fails the gate the same way; the ladder must not
  // end the run before each damage has been followed by a turn.
  c.ladder.config.patience = 100;

  ASSERT_EQ(run_turns(c), RunStatus::passed);

  // Each commit of the run as it reached the person's repository: its
  // subject and its run trailer.
  std::vector<std::string> commits;
  const std::string log =
      git(repo_,
          {"log", "--format=%s|%(trailers:key=Ovrin-Run,valueonly,separator=%x2C)", "main..ovrin"});
  for (const auto line : text::split_lines(log))
    commits.emplace_back(line);
  for (std::size_t n = 1; n <= turns.size(); ++n) {
    SCOPED_TRACE(n == 1 ? "the first turn" : "the turn after: " + kDamages[n - 2].name);
    EXPECT_EQ(call(static_cast<int>(n)).at("settings"), c.guard.settings);
    EXPECT_EQ(testing::read_text(seen / fmt::format("deny-{}", n)), c.guard.deny_script);
    EXPECT_EQ(testing::read_text(seen / fmt::format("bytecode-{}", n)), c.guard.deny_bytecode);
    EXPECT_EQ(testing::read_text(seen / fmt::format("entry-{}", n)), c.guard.hook_entry);
    EXPECT_EQ(testing::read_text(seen / fmt::format("commit-msg-{}", n)), c.guard.commit_msg_hook);
    EXPECT_NE(
        std::find(commits.begin(), commits.end(), fmt::format("turn {}|{}", n, run_scratch_id)),
        commits.end())
        << log;
  }
  EXPECT_EQ(person_state(), person_before);
}

// One thing a turn does that leaves no way to lay the guard, and what the
// run says about it (the checkout refused by the step after the turn, or
// the guard by the one before the next).
struct Blocker {
  std::string name;
  std::string command;
  std::string error; // {run}, {hooks} filled in
};

// Where the guard itself refuses: the step that lays it found what it cannot
// replace.
const std::string kGuardRefusal = "the guard cannot be laid — the run starts no turn without it: ";

void PrintTo(const Blocker& blocker, std::ostream* os) {
  *os << blocker.name;
}

const Blocker kBlockers[] = {
    {"SettingsNameHeldByADirectory", "rm \"$SETTINGS\" && mkdir -p \"$SETTINGS/x\"",
     kGuardRefusal + "replacing {run}/ovrin-settings.json: Is a directory"},
    {"GitDirectoryLinkedToThePersons", "mv .git ../moved.git && ln -s \"$REPO/.git\" .git",
     "the work checkout is not the one ovrin prepared — its `.git` is a symbolic link"},
    {"GitConfigLinkedToThePersons", "rm .git/config && ln -s \"$REPO/.git/config\" .git/config",
     "the work checkout is not the one ovrin prepared — `.git/config` is a symbolic link"},
    {"HooksPathInTheWorktreesOwnConfiguration",
     "git config extensions.worktreeConfig true && git config --worktree core.hooksPath /nowhere",
     kGuardRefusal + "git in the work checkout takes its hooks from `/nowhere`, not from {hooks} "
                     "— the assistant's commits would go without the run's trailers"},
    // The push URL itself is laid anew; a rule that rewrites it is not a
    // push URL, and would lead every later `git push origin` home.
    {"OriginsPushUrlRewrittenToThePersons",
     "git config url.\"$REPO\".insteadOf " + std::string(git::unpushable_origin),
     kGuardRefusal + "git in {checkout} would push `origin` to `{repo}` — no copy of the run may "
                     "push where it came from"},
    // Both questions are put to git at once: the hooks' fault is still the
    // one told, while the other git waits on a pipe far past full.
    {"HooksWrongWhileThePushAnswerOverflowsItsPipe",
     "{ echo '[remote \"origin\"]'; seq 60000 | sed 's|^|  pushurl = /a/long/push/url/|'; "
     "printf '[core]\\n  hooksPath = /nowhere\\n'; } >.git/config.worktree && "
     "git config extensions.worktreeConfig true",
     kGuardRefusal + "git in the work checkout takes its hooks from `/nowhere`, not from {hooks} "
                     "— the assistant's commits would go without the run's trailers"},
};

class AfterABlockingTurn : public GuardRelaid, public ::testing::WithParamInterface<Blocker> {};

TEST_P(AfterABlockingTurn, TheRunStopsBeforeTheNextTurnAndWritesNothingOfThePersons) {
  scenario({{sh("REPO='" + repo_.string() + "'; " + GetParam().command), Json{{"do", "result"}}},
            {Json{{"do", "result"}}}});
  const std::string person_before = testing::tree_state(repo_);
  RunContext c = context("false");

  const std::string error = error_of([&] { run_turns(c); });

  std::string expected = GetParam().error;
  for (const auto& [slot, value] : {std::pair<std::string, std::string>{"{run}", run_dir_.string()},
                                    {"{hooks}", (checkout_ / ".git" / "hooks").string()},
                                    {"{checkout}", checkout_.string()},
                                    {"{repo}", repo_.string()}})
    if (const auto at = expected.find(slot); at != std::string::npos)
      expected.replace(at, slot.size(), value);
  EXPECT_EQ(error, expected);
  EXPECT_FALSE(fs::exists(calls() / "call-2.json")) << "a turn started without its guard";
  EXPECT_EQ(testing::tree_state(repo_), person_before);
}

INSTANTIATE_TEST_SUITE_P(GuardRelaid, AfterABlockingTurn, ::testing::ValuesIn(kBlockers),
                         [](const auto& info) { return info.param.name; });

// A PATH (its directories below the test's own, `{dir}`) on which the
// guard finds no git it can ask.
struct UnaskablePath {
  std::string name;
  std::string path;
};

void PrintTo(const UnaskablePath& path, std::ostream* os) {
  *os << path.name;
}

const UnaskablePath kUnaskablePaths[] = {
    {"AGitWhoseInterpreterIsMissing", "{dir}/broken-bin:/usr/bin:/bin"},
    // bash takes a `~` in PATH for the home as it looks a program up.
    {"AGitOnlyAShellFindsUnderTheHome", "~/bin:{dir}/nothing"},
};

class WithAnUnaskableGit : public GuardRelaid,
                           public ::testing::WithParamInterface<UnaskablePath> {};

// A git on PATH that cannot be started answers nothing, and neither does one
// only the assistant's shell would find: the guard's checks fail rather than
// pass unasked, as they may only where there is no git at all.
TEST_P(WithAnUnaskableGit, TheRunStopsBeforeItsFirstTurn) {
  const fs::path broken = dir_ / "broken-bin" / "git";
  testing::write_text(broken, "#!/nonexistent/interpreter\n");
  fs::permissions(broken, fs::perms::owner_all);
  const fs::path home = dir_ / "home";
  const fs::path in_home = home / "bin" / "git";
  testing::write_text(in_home, "#!/bin/sh\necho /elsewhere\n");
  fs::permissions(in_home, fs::perms::owner_all);
  scenario({{Json{{"do", "result"}}}});
  const std::string person_before = testing::tree_state(repo_);
  RunContext c = context("false");
  std::string path = GetParam().path;
  path.replace(path.find("{dir}"), 5, dir_.native());
  testing::ScopedEnv env;
  env.set("PATH", path).set("HOME", home.native());

  const std::string error = error_of([&] { run_turns(c); });

  EXPECT_EQ(error,
            kGuardRefusal + "asking git where it takes its hooks from: No such file or directory");
  EXPECT_FALSE(fs::exists(calls() / "call-1.json")) << "a turn started without its guard";
  EXPECT_EQ(testing::tree_state(repo_), person_before);
}

INSTANTIATE_TEST_SUITE_P(GuardRelaid, WithAnUnaskableGit, ::testing::ValuesIn(kUnaskablePaths),
                         [](const auto& info) { return info.param.name; });

// Where PATH names only absolute directories and none holds a git, nothing
// the assistant runs can reach one: there is nothing to ask, and the turns
// go on. The directory holds the interpreter and the shell a turn needs.
TEST_F(GuardRelaid, WithNoGitOnPathTheTurnsGoOn) {
  const fs::path bin = dir_ / "no-git-bin";
  fs::create_directories(bin);
  fs::create_symlink(hook_interpreter(), bin / "python3");
  fs::create_symlink(env::find_on_path("sh").value(), bin / "sh");
  scenario({{Json{{"do", "write_file"}, {"path", "done.txt"}}, Json{{"do", "result"}}}});
  RunContext c = context("test -f done.txt");
  testing::ScopedEnv env;
  env.set("PATH", bin.native());

  EXPECT_EQ(run_turns(c), RunStatus::passed);

  ASSERT_TRUE(fs::exists(calls() / "call-1.json")) << "no turn started";
  EXPECT_EQ(call(1).at("settings"), c.guard.settings) << "a turn started without its guard";
}

// A sibling's copy is laid before every turn like the work checkout: what
// one turn does to its `origin` does not let the next turn push into the
// sibling's own repository, which may be registered, and landed, too.
TEST_F(GuardRelaid, ASiblingsCopyIsMadeUnpushableBeforeEveryTurn) {
  const fs::path sibling = s_.home / "src" / "lib";
  testing::init_repo(sibling);
  testing::commit_file(sibling, "lib.txt", "lib\n", "the library");
  const std::string sibling_before = testing::repository_state(sibling);
  scenario({{sh("git -C ../lib config --unset remote.origin.pushurl"), Json{{"do", "result"}}},
            {sh("git -C ../lib push -q origin HEAD:refs/heads/ovrin 2> ../push.err || true"),
             Json{{"do", "write_file"}, {"path", "done.txt"}, {"text", "done\n"}},
             Json{{"do", "git_commit"}, {"message", "add done"}}, Json{{"do", "result"}}}});
  RunContext c = context("test -f done.txt");
  c.spec.siblings = {"~/src/lib"};
  c.spec.max_iterations = 2;

  ASSERT_EQ(run_turns(c), RunStatus::passed);

  EXPECT_EQ(testing::repository_state(sibling), sibling_before);
  EXPECT_NE(testing::read_text(run_dir_ / "push.err").find(git::unpushable_origin),
            std::string::npos);
}

// What would lead a sibling's copy back home, that laying its push URL
// anew does not undo, stops the run before the next turn.
TEST_F(GuardRelaid, ASiblingsCopyThatWouldPushHomeStopsTheRun) {
  const fs::path sibling = s_.home / "src" / "lib";
  testing::init_repo(sibling);
  testing::commit_file(sibling, "lib.txt", "lib\n", "the library");
  scenario({{sh(fmt::format("git -C ../lib config url.'{}'.insteadOf {}", sibling.string(),
                            git::unpushable_origin)),
             Json{{"do", "result"}}},
            {Json{{"do", "result"}}}});
  RunContext c = context("false");
  c.spec.siblings = {"~/src/lib"};

  EXPECT_EQ(error_of([&] { run_turns(c); }),
            fmt::format("{}git in {} would push `origin` to `{}` — no copy of the run may push "
                        "where it came from",
                        kGuardRefusal, (run_dir_ / "lib").string(), sibling.string()));
  EXPECT_FALSE(fs::exists(calls() / "call-2.json")) << "a turn started without its guard";
}

// A repository may keep its own assistant settings under version control:
// the run's settings never take their place, in the checkout or on the run
// branch, whatever the assistant commits.
TEST_F(GuardRelaid, ARepositorysOwnLocalSettingsStayItsOwnOnTheRunBranch) {
  const std::string own = "{\"permissions\":{\"allow\":[\"Bash(make test)\"]}}\n";
  testing::commit_file(repo_, ".claude/settings.local.json", own, "the team's settings");
  scenario({{Json{{"do", "write_file"}, {"path", "README.md"}, {"text", "edited\n"}},
             sh("git commit -qam 'edit the readme'"),
             Json{{"do", "write_file"}, {"path", "done.txt"}, {"text", "done\n"}},
             Json{{"do", "git_commit"}, {"message", "add done"}}, Json{{"do", "result"}}}});
  RunContext c = context("test -f done.txt");

  ASSERT_EQ(run_turns(c), RunStatus::passed);

  EXPECT_EQ(git(repo_, {"show", "ovrin:.claude/settings.local.json"}) + "\n", own);
  EXPECT_EQ(git(repo_, {"diff", "--name-only", "main", "ovrin"}), "README.md\ndone.txt");
  EXPECT_EQ(testing::read_text(checkout_ / ".claude" / "settings.local.json"), own);
}

// A turn that makes `origin` pushable again gets its way for that turn only:
// the next turn starts with a checkout that cannot push into the person's
// repository.
TEST_F(GuardRelaid, APushableOriginIsTakenBackBeforeTheNextTurn) {
  scenario({{sh("git config --unset remote.origin.pushurl"), Json{{"do", "result"}}},
            {sh("git push -q origin HEAD:refs/heads/sneaky 2> ../push.err || true"),
             Json{{"do", "write_file"}, {"path", "done.txt"}, {"text", "done\n"}},
             Json{{"do", "git_commit"}, {"message", "add done"}}, Json{{"do", "result"}}}});
  RunContext c = context("test -f done.txt");
  c.spec.max_iterations = 2;

  ASSERT_EQ(run_turns(c), RunStatus::passed);

  EXPECT_EQ(testing::git_result(repo_, {"rev-parse", "--verify", "-q", "refs/heads/sneaky"}).out,
            "");
  EXPECT_NE(testing::read_text(run_dir_ / "push.err").find(git::unpushable_origin),
            std::string::npos);
}

// A version manager's `python3` is a script that finds and starts the real
// interpreter; the hook names the interpreter itself, so no tool call pays
// for the search. A `python3` that does not name a usable interpreter is
// named as found.
TEST(HookInterpreter, IsThePythonOnThePathAsItNamesItself) {
  const fs::path real = fs::canonical("/usr/bin/python3");
  process::SpawnOptions ask;
  ask.argv = {real.native(), "-I", "-S", "-c", "import sys; print(sys.executable, end='')"};
  ask.cwd = "/";
  const std::string real_says = process::run(ask).out;
  ASSERT_FALSE(real_says.empty());
  struct Case {
    std::string script;
    std::string expected; // "" for the path the script was found at
  };
  const Case cases[] = {
      {fmt::format("#!/bin/sh\nexec {} \"$@\"\n", real.native()), real_says},
      {"#!/bin/sh\necho python3\n", ""},
      {"#!/bin/sh\necho /nowhere/python3\n", ""},
      {"#!/bin/sh\nexit 1\n", ""},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path shim = dir / "bin" / "python3";
    testing::write_text(shim, c.script);
    fs::permissions(shim, fs::perms::owner_all);
    testing::ScopedEnv env;
    env.set("PATH", (dir / "bin").native() + ":/usr/bin:/bin");
    EXPECT_EQ(hook_interpreter(), c.expected.empty() ? shim.native() : c.expected) << c.script;
  }
}

// Of the interpreters there are, the hook runs under the first the user
// cannot change, on PATH or the system's own; with none such, the first on
// PATH, said to be changeable.
TEST(HookInterpreter, IsOneTheUserCannotChangeWhereThereIsOne) {
  const auto ask = [](const fs::path& python) -> std::optional<InterpreterFacts> {
    if (python.filename() == "broken") return std::nullopt;
    return InterpreterFacts{python.native() + "-real", python.parent_path().native() + "/lib"};
  };
  const auto changeable = [](const InterpreterFacts& facts) {
    return facts.executable.rfind("/home/", 0) == 0;
  };
  struct Case {
    const char* label;
    std::vector<fs::path> on_path;
    std::vector<fs::path> system;
    HookInterpreter expected;
  };
  const Case cases[] = {
      {"the first on PATH is the person's own",
       {"/home/me/.local/bin/python3", "/usr/bin/python3"},
       {},
       {"/usr/bin/python3-real", false}},
      {"only the system has one the user cannot change",
       {"/home/me/.pyenv/shims/python3"},
       {"/usr/bin/python3"},
       {"/usr/bin/python3-real", false}},
      {"none the user cannot change: the first on PATH",
       {"/home/me/a/python3", "/home/me/b/python3"},
       {"/home/me/sys/python3"},
       {"/home/me/a/python3-real", true}},
      {"one that cannot say what it is, as found",
       {"/home/me/broken", "/home/me/b/python3"},
       {},
       {"/home/me/broken", true}},
      {"none at all", {}, {}, {"python3", true}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_hook_interpreter(c.on_path, c.system, ask, changeable), c.expected) << c.label;
}

// A `python3` planted on PATH answers ovrin's question about itself, and
// compiles the deny script: it does so with the assistant's environment,
// never with the tokens.
TEST(HookInterpreter, IsAskedWithoutTheTokens) {
  testing::TempDir dir;
  const fs::path shim = dir / "bin" / "python3";
  const fs::path seen = dir / "env";
  testing::write_text(shim, fmt::format("#!/bin/sh\nenv >> {}\nexec {} \"$@\"\n", seen.native(),
                                        fs::canonical("/usr/bin/python3").native()));
  fs::permissions(shim, fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", (dir / "bin").native() + ":/usr/bin:/bin")
      .set("OVRIN_GIT_TOKEN", "token-for-the-push")
      .set("ANTHROPIC_API_KEY", "key-for-the-api")
      .set("SSH_AUTH_SOCK", "/tmp/agent.sock");

  const std::string interpreter = hook_interpreter();
  (void)compile_deny_script(shim.native(), "x = 1\n", dir / "script.py");

  const std::string recorded = testing::read_text(seen);
  EXPECT_NE(recorded.find("PATH="), std::string::npos);
  for (const char* name : {"OVRIN_GIT_TOKEN=", "ANTHROPIC_API_KEY=", "SSH_AUTH_SOCK="})
    EXPECT_EQ(recorded.find(name), std::string::npos) << name << " reached " << interpreter;
}

} // namespace
} // namespace ovrin::run
