// Preparing a run's work checkout against fixture repositories made with the
// git program: the checkout, its files and their modes, the siblings, the
// sync, and that the files work together when git and the stand-in assistant
// use them.

#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "git/revisions.hpp"
#include "run/assistant/claude_turn.hpp"
#include "run/guard/guard.hpp"
#include "run/guard/guard_files.hpp"
#include "run/guard/guard_proof.hpp"
#include "run/preparation.hpp"
#include "support/deny_script_runner.hpp"
#include "support/error_of.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/interpreter_warning.hpp"
#include "support/run_log.hpp"
#include "support/run_record_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_log.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ovrin::run {
namespace {

using testing::run_log_messages;
using testing::stand_in_claude;

namespace fs = std::filesystem;
using json::Json;
using testing::error_of;
using testing::git;

constexpr std::string_view kPreparedRunId = "0123456789abcdef";
constexpr std::string_view kTaskId = "fix-login";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// git as the assistant runs it in the checkout: the machine's configuration
// is whatever `global_config` holds, nothing of the fixtures' isolation.
process::Output assistant_git(const fs::path& checkout, const fs::path& global_config,
                              const std::vector<std::string>& args) {
  process::SpawnOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = checkout;
  options.env_remove = {
      "GIT_DIR",         "GIT_WORK_TREE",    "GIT_INDEX_FILE",     "GIT_CONFIG_PARAMETERS",
      "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"};
  options.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", global_config.string()}};
  return process::run(options, "", std::chrono::minutes(2));
}

// A home with the person's repository `app` (registered under the root
// ~/src) holding two commits on main, and the directory of run kPreparedRunId.
class Preparation : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("HOME", home_.string());
    testing::init_repo(repo_);
    first_tip_ = testing::commit_file(repo_, "README.md", "hello\n", "first");
    main_tip_ = testing::commit_file(repo_, "src/app.txt", "app\n", "second");
    fs::create_directories(run_dir_);
  }

  RunContext context(RunSpec spec = {}, std::string_view task = kTaskId) const {
    RunContext c;
    c.spec = std::move(spec);
    c.repo = "app";
    c.record =
        testing::RunRecordBuilder().id(std::string(kPreparedRunId)).task(std::string(task)).build();
    c.run_dir = run_dir_;
    c.checkout = checkout_;
    workspace::Registry registry;
    registry.root = "~/src";
    registry.repos["app"] = {};
    c.workspace = std::make_shared<const workspace::Workspace>(
        workspace::Workspace{home_ / ".ovrin", std::move(registry)});
    return c;
  }

  // The roots the registry protects from the assistant: "~/src" as written
  // and expanded.
  std::vector<std::string> roots() const { return {"~/src", src_.string()}; }

  // Where the run stands in the runner's home: every file there is the
  // runner's but the work checkout and the sibling copies named.
  RunPlaces places(const std::vector<std::string>& siblings = {}) const {
    RunPlaces p{(home_ / ".ovrin").string(), {checkout_.string()}};
    for (const auto& name : siblings)
      p.own_copies.push_back((run_dir_ / name).string());
    return p;
  }

  testing::TempDir dir_;
  // libgit2 reads no configuration of the machine's.
  testing::GitConfigScope config_{dir_ / "no-config"};
  testing::ScopedEnv env_;
  fs::path home_ = dir_ / "home";
  fs::path src_ = home_ / "src";
  fs::path repo_ = src_ / "app";
  fs::path run_dir_ = home_ / ".ovrin" / "runs" / std::string(kPreparedRunId);
  fs::path checkout_ = run_dir_ / "app";
  std::string first_tip_;
  std::string main_tip_;
};

TEST_F(Preparation, LeavesExecutableHookAndScriptSettingsBesideThemAndACleanCheckout) {
  RunContext c = context();
  prepare_work_checkout(c);

  EXPECT_EQ(c.base, main_tip_);
  EXPECT_EQ(c.earlier_tip, std::nullopt);
  EXPECT_EQ(git(checkout_, {"symbolic-ref", "HEAD"}), "refs/heads/ovrin");

  const fs::path hook = checkout_ / ".git" / "hooks" / "commit-msg";
  const fs::path script = run_dir_ / "ovrin-deny.py";
  const fs::path bytecode = run_dir_ / "ovrin-deny.pyc";
  const fs::path entry = run_dir_ / "ovrin-hook.py";
  const fs::path settings = run_dir_ / "ovrin-settings.json";
  EXPECT_EQ(testing::read_text(hook), commit_msg_hook_text(kPreparedRunId, kTaskId));
  EXPECT_EQ(testing::read_text(script), write_deny_script("main", roots(), places()));
  // The settings run the script compiled, through the entry their command
  // carries (written beside it too, for a person to read).
  EXPECT_EQ(testing::read_text(bytecode),
            compile_deny_script(hook_interpreter(), testing::read_text(script), script));
  EXPECT_EQ(testing::read_text(entry), write_hook_entry(bytecode, testing::read_text(bytecode)));
  EXPECT_EQ(testing::read_text(settings),
            write_guard_settings(guard_entry_command(hook_interpreter(), testing::read_text(entry)),
                                 false, roots()));
  EXPECT_EQ(mode_of(hook), 0755u);
  EXPECT_EQ(mode_of(script), 0755u);
  EXPECT_EQ(mode_of(bytecode), 0644u);
  EXPECT_EQ(mode_of(entry), 0644u);
  EXPECT_EQ(mode_of(settings), 0644u);
  // The guard a run lays anew before every turn is what was laid here.
  EXPECT_EQ(c.guard.commit_msg_hook, testing::read_text(hook));
  EXPECT_EQ(c.guard.deny_script, testing::read_text(script));
  EXPECT_EQ(c.guard.deny_bytecode, testing::read_text(bytecode));
  EXPECT_EQ(c.guard.hook_entry, testing::read_text(entry));
  EXPECT_EQ(c.guard.settings, testing::read_text(settings));
  // Nothing of the run's is in the checkout's tree.
  EXPECT_FALSE(fs::exists(checkout_ / ".claude"));

  const std::string exclude = testing::read_text(checkout_ / ".git" / "info" / "exclude");
  const std::string lines = "\n# skav — not part of this repository\n.claude/settings.local.json\n";
  ASSERT_GE(exclude.size(), lines.size());
  EXPECT_EQ(exclude.substr(exclude.size() - lines.size()), lines);
  EXPECT_EQ(git(checkout_, {"status", "--porcelain", "--untracked-files=all"}), "");
  // git runs hooks from the checkout's own directory, whatever the machine says.
  EXPECT_EQ(git(checkout_, {"config", "--local", "core.hooksPath"}),
            (checkout_ / ".git" / "hooks").string());
  EXPECT_EQ(run_log_messages(run_dir_), testing::with_interpreter_warning({"cloning app"}, 1));
}

TEST(CommitMsgHook, CarriesTheRunThenTheTaskEachQuotedForTheShell) {
  struct Case {
    std::string run_id, task_id, text;
  };
  const std::string head = "#!/bin/sh\n# written by ovrin for this run only\n"
                           "exec git interpret-trailers --in-place --if-exists addIfDifferent";
  const Case cases[] = {
      {"0123456789abcdef", "fix-login",
       head +
           " --trailer 'Ovrin-Run: 0123456789abcdef' --trailer 'Ovrin-Task: fix-login' \"$1\"\n"},
      {"0123456789abcdef", "", head + " --trailer 'Ovrin-Run: 0123456789abcdef' \"$1\"\n"},
      {"it's", "a'b $x",
       head + " --trailer 'Ovrin-Run: it'\\''s' --trailer 'Ovrin-Task: a'\\''b $x' \"$1\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commit_msg_hook_text(c.run_id, c.task_id), c.text) << c.run_id << " " << c.task_id;
}

// A person whose global configuration sends every repository's hooks to a
// shared directory would otherwise get commits without the trailers.
TEST_F(Preparation, ARealCommitCarriesTheTrailersDespiteAGlobalHooksPath) {
  RunContext c = context();
  prepare_work_checkout(c);
  const fs::path shared_hooks = dir_ / "shared-hooks";
  fs::create_directories(shared_hooks);
  const fs::path global = dir_ / "global.gitconfig";
  testing::write_text(global, fmt::format("[core]\n\thooksPath = {}\n", shared_hooks.string()));

  testing::write_text(checkout_ / "src" / "app.txt", "fixed\n");
  ASSERT_TRUE(
      assistant_git(checkout_, global, {"commit", "-q", "-am", "Fix the app"}).status.success());
  EXPECT_EQ(git(checkout_, {"log", "-1", "--format=%B"}),
            "Fix the app\n\nOvrin-Run: 0123456789abcdef\nOvrin-Task: fix-login\n");

  // A message that already carries the run's trailer does not get it twice.
  testing::write_text(checkout_ / "src" / "app.txt", "fixed again\n");
  const auto second =
      assistant_git(checkout_, global,
                    {"commit", "-q", "-am",
                     "Fix it again\n\nOvrin-Run: 0123456789abcdef\nOvrin-Task: fix-login"});
  ASSERT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(git(checkout_, {"log", "-1", "--format=%B"}),
            "Fix it again\n\nOvrin-Run: 0123456789abcdef\nOvrin-Task: fix-login\n");
}

TEST_F(Preparation, TheEarlierTipIsTheRunBranchInThePersonsRepository) {
  git(repo_, {"branch", "ovrin", first_tip_});
  RunContext c = context();
  prepare_work_checkout(c);
  EXPECT_EQ(c.earlier_tip, first_tip_);
  // The run branch starts from the default branch all the same.
  EXPECT_EQ(c.base, main_tip_);
  EXPECT_EQ(git(checkout_, {"rev-parse", "HEAD"}), main_tip_);
}

TEST_F(Preparation, StartsFromTheDefaultBranchTheRepositoryNamesAndProtectsIt) {
  git(repo_, {"checkout", "-q", "-b", "trunk"});
  const std::string trunk_tip = testing::commit_file(repo_, "trunk.txt", "t\n", "on trunk");
  git(repo_, {"config", "ovrin.defaultBranch", "trunk"});
  RunContext c = context();
  prepare_work_checkout(c);
  EXPECT_EQ(c.base, trunk_tip);
  EXPECT_EQ(testing::read_text(run_dir_ / "ovrin-deny.py"),
            write_deny_script("trunk", roots(), places()));
}

TEST_F(Preparation, WithoutAnyDefaultBranchTheCheckoutIsMadeFromMainOrNotAtAll) {
  // Commits only on `feature`, HEAD on a main that was never born.
  git(repo_, {"branch", "-m", "main", "feature"});
  git(repo_, {"symbolic-ref", "HEAD", "refs/heads/main"});
  RunContext c = context();
  const std::string error = error_of([&] { prepare_work_checkout(c); });
  EXPECT_EQ(error.rfind("making the work checkout on ovrin from refs/heads/main: "
                        "`refs/heads/main` does not resolve in ",
                        0),
            0u)
      << error;
  EXPECT_EQ(c.base, std::nullopt);
}

// One repository per sibling, each with a commit, under ~/sib.
class Siblings : public Preparation {
protected:
  fs::path sibling(const std::string& relative) {
    const fs::path path = home_ / relative;
    testing::init_repo(path);
    testing::commit_file(path, "lib.txt", relative + "\n", "sibling");
    return path;
  }
};

TEST_F(Siblings, AreCopiedByDirectoryNameAndNeverOverARunEntryOrAnEarlierCopy) {
  sibling("src/lib");
  sibling("other/lib");
  sibling("src/tools");
  const std::vector<std::string> run_entries = {
      "cancel",           "ovrin-deny.py", "ovrin-deny.pyc", "ovrin-hook.py", "ovrin-settings.json",
      "transcript.jsonl", "run.json",      "run.json.tmp",   "log.txt"};
  for (const auto& name : run_entries)
    sibling("sib/" + name);
  RunSpec spec;
  spec.siblings = {"~/src/lib", (home_ / "other/lib").string(), "~/src/app", "~/src/tools/"};
  for (const auto& name : run_entries)
    spec.siblings.push_back("~/sib/" + name);
  RunContext c = context(spec);
  prepare_work_checkout(c);

  EXPECT_EQ(testing::read_text(run_dir_ / "lib" / "lib.txt"), "src/lib\n");
  EXPECT_EQ(testing::read_text(run_dir_ / "tools" / "lib.txt"), "src/tools\n");
  EXPECT_FALSE(fs::exists(checkout_ / "lib.txt")) << "the repository itself was overwritten";
  EXPECT_FALSE(fs::exists(run_dir_ / "cancel"));
  EXPECT_FALSE(fs::exists(run_dir_ / "transcript.jsonl"));
  EXPECT_FALSE(fs::exists(run_dir_ / "run.json"));
  EXPECT_FALSE(fs::exists(run_dir_ / "run.json.tmp"));
  EXPECT_TRUE(fs::is_regular_file(run_dir_ / "ovrin-deny.py"));
  EXPECT_TRUE(fs::is_regular_file(run_dir_ / "ovrin-deny.pyc"));
  EXPECT_TRUE(fs::is_regular_file(run_dir_ / "ovrin-hook.py"));
  EXPECT_TRUE(fs::is_regular_file(run_dir_ / "ovrin-settings.json"));
  EXPECT_TRUE(fs::is_regular_file(run_dir_ / "log.txt"));
  // The copies are the run's own to work in, like its checkout.
  EXPECT_EQ(testing::read_text(run_dir_ / "ovrin-deny.py"),
            write_deny_script("main", roots(), places({"lib", "tools"})));
  std::vector<std::string> expected = {"cloning app", "cloned sibling lib", "cloned sibling tools"};
  for (const auto& name : run_entries)
    expected.push_back(
        fmt::format("sibling `~/sib/{}` skipped — `{}` is a file of the run itself", name, name));
  EXPECT_EQ(run_log_messages(run_dir_),
            testing::with_interpreter_warning(expected, expected.size()));
}

TEST_F(Siblings, WithoutAUsableNameOrACopyTheRunFails) {
  sibling("src/lib");
  struct Case {
    std::string sibling;
    std::string error;
  };
  const Case cases[] = {
      {"/", "sibling `/` has no usable directory name"},
      {"~/src/lib/..", "sibling `~/src/lib/..` has no usable directory name"},
      {".", "sibling `.` has no usable directory name"},
      {"~/src/nowhere", "cloning sibling ~/src/nowhere: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(run_dir_);
    fs::create_directories(run_dir_);
    RunSpec spec;
    spec.siblings = {c.sibling};
    RunContext context = this->context(spec);
    const std::string error = error_of([&] { prepare_work_checkout(context); });
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.sibling << ": " << error;
    // The work checkout was made; the files after the siblings were not.
    EXPECT_TRUE(fs::exists(checkout_ / ".git"));
    EXPECT_FALSE(fs::exists(run_dir_ / "ovrin-deny.py"));
  }
}

TEST_F(Preparation, SyncsFromTheRemoteOrGoesOnFromTheLocalBranch) {
  const fs::path remote = dir_ / "remote.git";
  git(dir_.path(), {"clone", "-q", "--bare", repo_.string(), remote.string()});
  const fs::path elsewhere = dir_ / "elsewhere";
  git(dir_.path(), {"clone", "-q", remote.string(), elsewhere.string()});
  const std::string remote_tip = testing::commit_file(elsewhere, "new.txt", "n\n", "upstream");
  git(elsewhere, {"push", "-q", "origin", "main"});

  struct Case {
    std::string url;
    std::string base;
    std::string first_log_line; // a prefix
  };
  const Case cases[] = {
      {(dir_ / "gone.git").string(), main_tip_,
       "remote sync failed, using the local base: fetching main from "},
      {remote.string(), remote_tip,
       fmt::format("sync: {}..{}", main_tip_.substr(0, 8), remote_tip.substr(0, 8))},
  };
  for (const auto& c : cases) {
    fs::remove_all(run_dir_);
    fs::create_directories(run_dir_);
    RunSpec spec;
    spec.sync_remote = c.url;
    RunContext context = this->context(spec);
    prepare_work_checkout(context);
    EXPECT_EQ(context.base, c.base) << c.url;
    const std::vector<std::string> log = run_log_messages(run_dir_);
    ASSERT_EQ(log.size(), testing::with_interpreter_warning({"", ""}, 2).size()) << c.url;
    EXPECT_EQ(log[0].rfind(c.first_log_line, 0), 0u) << log[0];
    EXPECT_EQ(log[1], "cloning app");
  }
}

// Under `--sandbox` the assistant's own sandbox hides the runner's files
// where the home really is (`OVRIN_HOME`), not only under ~/.ovrin: its
// configuration, registry and every other run, but not the run's own
// directory, where its checkout is.
TEST_F(Preparation, TheSandboxHidesTheRunnersFilesWhereverItsHomeIs) {
  const fs::path home = dir_ / "elsewhere";
  const fs::path run = home / "runs" / std::string(kPreparedRunId);
  const fs::path other = home / "runs" / "fedcba9876543210";
  fs::create_directories(run);
  fs::create_directories(other);
  RunSpec spec;
  spec.sandbox = true;
  RunContext c = context(spec);
  c.run_dir = run;
  c.checkout = run / "app";
  c.workspace = std::make_shared<const workspace::Workspace>(
      workspace::Workspace{home, c.workspace->registry});

  prepare_work_checkout(c);

  std::vector<std::string> hidden;
  const Json settings = json::parse_strict(c.guard.settings);
  for (const Json& file : settings.at("sandbox").at("credentials").at("files"))
    hidden.push_back(file.at("path").get<std::string>());
  for (const fs::path& place :
       {home / "operator.toml", home / "repos.toml", home / "tasks", other, src_})
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), place.string()), hidden.end())
        << place << " is not hidden";
  EXPECT_EQ(std::find(hidden.begin(), hidden.end(), run.string()), hidden.end());
}

// The stand-in assistant asks the hooks of the settings it was given, the
// way the real one does: the settings, the script and the matcher work
// together, and its commits carry the trailers.
TEST_F(Preparation, TheAssistantsHooksRefuseAPushOfTheDefaultBranchOnly) {
  RunContext c = context();
  prepare_work_checkout(c);
  const fs::path scenario = dir_ / "scenario.json";
  env_.set("OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string());
  auto probe = [](const std::string& command) {
    return Json{{"do", "hook_probe"}, {"tool", "Bash"}, {"input", {{"command", command}}}};
  };
  testing::write_text(
      scenario,
      json::dump_json(Json{{"turns",
                            {{probe("git push origin main"), probe("git push origin ovrin"),
                              Json{{"do", "write_file"}, {"path", "notes.txt"}, {"text", "n\n"}},
                              Json{{"do", "git_commit"}, {"message", "Add notes"}},
                              Json{{"do", "result"}, {"text", "done"}, {"cost", 0.1}}}}}}));
  TurnSetup setup;
  setup.claude_bin = stand_in_claude;
  setup.checkout = checkout_;
  setup.run_dir = run_dir_;
  setup.budget_usd = 5;
  ASSERT_TRUE(run_claude_turn(setup, "work", "opus").ok);

  std::vector<std::pair<std::string, std::string>> decisions;
  const std::string probes = testing::read_text(dir_ / "scenario.json.calls" / "hooks.jsonl");
  for (const auto line : text::split_lines(probes)) {
    const Json probed = json::parse_strict(line);
    decisions.emplace_back(probed.at("input").at("command"), probed.at("decision"));
    EXPECT_EQ(probed.at("hooks").size(), 1u) << line;
  }
  EXPECT_EQ(decisions, (std::vector<std::pair<std::string, std::string>>{
                           {"git push origin main", "deny"}, {"git push origin ovrin", "allow"}}));
  EXPECT_EQ(git(checkout_, {"log", "-1", "--format=%B"}),
            "Add notes\n\nOvrin-Run: 0123456789abcdef\nOvrin-Task: fix-login\n");
}

// The run engine prepares, and only then starts a turn. A guard that cannot
// run ends the run there: the assistant is never started.
TEST_F(Preparation, AGuardThatCannotRunStopsTheRunBeforeItsFirstTurn) {
  // The stand-in through the interpreter itself, so it would run whatever
  // the PATH holds.
  const fs::path claude = dir_ / "claude";
  testing::write_text(claude, fmt::format("#!/bin/sh\nexec '{}' '{}' \"$@\"\n", testing::python3(),
                                          stand_in_claude));
  fs::permissions(claude, fs::perms::owner_all);
  const fs::path no_python = dir_ / "bin-without-python";
  fs::create_directories(no_python);
  const std::string path = std::getenv("PATH");

  struct Case {
    std::string path;
    bool fails;
  };
  const Case cases[] = {{path, false}, {no_python.string(), true}};
  {
    // Where the machine has an interpreter the user cannot change, the hook
    // runs under it whatever PATH says, and a guard without PATH works.
    testing::ScopedEnv run_env;
    run_env.set("PATH", no_python.string());
    if (!choose_hook_interpreter().changeable)
      GTEST_SKIP() << "the guard runs under " << hook_interpreter() << " whatever PATH says";
  }
  int n = 0;
  for (const auto& c : cases) {
    const fs::path scenario = dir_ / fmt::format("scenario-{}.json", ++n);
    testing::write_text(scenario, R"({"turns":[[{"do":"result","text":"done"}]]})");
    env_.set("OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string());
    fs::remove_all(run_dir_);
    fs::create_directories(run_dir_);
    RunContext context = this->context();
    const std::string error = error_of([&] {
      testing::ScopedEnv run_env;
      run_env.set("PATH", c.path);
      prepare_work_checkout(context);
      TurnSetup setup;
      setup.claude_bin = claude.string();
      setup.checkout = checkout_;
      setup.run_dir = run_dir_;
      run_claude_turn(setup, "work", "opus");
    });
    const bool started = fs::exists(fs::path(scenario.string() + ".calls") / "call-1.json");
    if (c.fails) {
      EXPECT_EQ(error.rfind("the guard does not work — ", 0), 0u) << error;
      EXPECT_NE(error.find("`git push origin main` was let through: its hook `"), std::string::npos)
          << error;
      EXPECT_NE(error.find("python3"), std::string::npos) << error;
      EXPECT_FALSE(started) << "the assistant was started under a guard that does not work";
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(started);
    }
  }
}

} // namespace
} // namespace ovrin::run
