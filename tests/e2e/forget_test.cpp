// `ovrin forget <name>`: the runner lets go of a repository, removing only
// what it put there and keeping the person's checkout, records and tasks.

#include "base/process.hpp"
#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"
#include "support/pasted_hint.hpp"
#include "support/reaped_pid.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

const std::string kOperator = R"(# What the operator may do on its own.
[loop]
enabled = true   # the loop runs

# Alpha: the payments service.
[repos.alpha]
gate = "make test"  # fast enough
merge = "manual"

# Beta stays as it is.
[repos.beta]
triage = true   # beta's issues are read

# CI image for alpha.
[repos.alpha.ci]
image = "rust:1"
)";

// kOperator without the lines of alpha's stanza and of its sub-table: every
// comment, blank line and other stanza stays.
const std::string kOperatorWithoutAlpha = R"(# What the operator may do on its own.
[loop]
enabled = true   # the loop runs

# Alpha: the payments service.

# Beta stays as it is.
[repos.beta]
triage = true   # beta's issues are read

# CI image for alpha.
)";

void put_passed_record(const Scratch& s, const std::string& id, const std::string& repo) {
  write_text(s.home() / "runs" / id / "run.json",
             fmt::format(R"({{"id": "{}", "repo": "{}", "mode": "prompt", "prompt": "p",
 "gate": "true", "branch": "ovrin", "model": "sonnet", "status": "passed",
 "created_at": "2026-12-01T00:00:00Z"}})",
                         id, repo));
}

// A home with `alpha` and `beta` registered through `add` (so alpha carries
// the runner's hook), alpha's stanza, memory, two run records, two task files
// and one unmerged run branch.
struct Home {
  Scratch s;
  fs::path alpha = s.dir() / "alpha";

  Home() {
    for (const char* name : {"alpha", "beta"}) {
      const fs::path checkout = s.dir() / name;
      init_repo(checkout, "main");
      commit_file(checkout, "README", name);
      const CommandResult r = s.ovrin({"add", name, "--path", checkout.string()});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    git(alpha, {"switch", "-q", "-c", "ovrin"});
    commit_file(alpha, "work.txt", "run work");
    git(alpha, {"switch", "-q", "main"});
    s.write_operator(kOperator);
    write_text(s.home() / "memory" / "alpha.json", "{\"repo\": \"alpha\", \"tasks\": {}}\n");
    write_text(s.home() / "memory" / "beta.json", "{\"repo\": \"beta\", \"tasks\": {}}\n");
    put_passed_record(s, "00000000000000a1", "alpha");
    put_passed_record(s, "00000000000000a2", "alpha");
    put_passed_record(s, "00000000000000b1", "beta");
    write_text(s.home() / "tasks" / "alpha" / "0001-first.md", "---\ntitle: first\n---\n");
    write_text(s.home() / "tasks" / "alpha" / "0002-second.md", "---\ntitle: second\n---\n");
    write_text(s.home() / "tasks" / "alpha" / "notes.txt", "not a task\n");
  }

  fs::path hook() const { return alpha / ".git" / "hooks" / "pre-receive"; }
  fs::path lock() const { return s.home() / "locks" / "alpha.lock"; }
};

// Every file under the home and alpha's hook, with its contents.
std::map<std::string, std::string> snapshot(const Home& h) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(h.s.home()))
    if (entry.is_regular_file()) files[entry.path().string()] = read_text(entry.path());
  if (fs::exists(h.hook())) files[h.hook().string()] = read_text(h.hook());
  return files;
}

TEST(Forget, DryRunListsThePlanAndWritesNothing) {
  Home h;
  const auto before = snapshot(h);
  const CommandResult r = h.s.ovrin({"forget", "alpha", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "forget `alpha` — nothing was written:\n"
                   "  registry     repos.toml — the entry\n"
                   "  config       operator.toml — [repos.alpha]\n"
                   "  memory       memory/alpha.json — attempts, pending branches\n"
                   "  hook         the pre-receive protecting the default branch\n"
                   "  kept         " +
                       h.alpha.string() +
                       " — untouched\n"
                       "  kept         2 run record(s) — history, not registry\n"
                       "  kept         tasks/alpha — 2 task file(s), the work list\n"
                       "  ⚠ 1 run branch(es) are unmerged — that work is only in the checkout\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(h), before);
}

TEST(Forget, ARunInFlightIsRefusedInBothModes) {
  Home h;
  process::SpawnOptions options;
  options.argv = {"sleep", "300"};
  options.cwd = "/";
  process::Child sleeper = process::Child::spawn(options);
  // A pid alone names no start time, and `sleep` is no ovrin: still a run
  // may be in flight, so it refuses all the same. "+" is a sign, not a typo.
  for (const std::string& text :
       {fmt::format("{}\n", sleeper.pid()), fmt::format("+{}\n", sleeper.pid())}) {
    write_text(h.lock(), text);
    const auto before = snapshot(h);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"forget", "alpha", "--dry-run"},
          std::vector<std::string>{"forget", "alpha"}}) {
      const CommandResult r = h.s.ovrin(args);
      EXPECT_EQ(r.status, 1) << text;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, fmt::format("error: a run for `alpha` is in flight (pid {}) — wait for "
                                   "it, or `ovrin cancel`\n",
                                   sleeper.pid()));
    }
    EXPECT_EQ(snapshot(h), before);
  }
}

TEST(Forget, RemovesTheFourItemsAndKeepsThePersonsWork) {
  Home h;
  // A lock left by a run that is gone does not hold anything up.
  write_text(h.lock(), fmt::format("{}\n", reaped_pid()));
  const std::string run_tip = git(h.alpha, {"rev-parse", "ovrin"});

  const CommandResult r = h.s.ovrin({"forget", "alpha"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[repos.alpha] removed from operator.toml\n"
                   "the loop's memory removed\n"
                   "`alpha` deregistered — the operator no longer sees it\n"
                   "the pre-receive hook removed\n"
                   "⚠ 1 run branch(es) in " +
                       h.alpha.string() +
                       " were never merged — that work is only there\n"
                       "re-add it with `ovrin add alpha --path " +
                       h.alpha.string() + "`\n");

  EXPECT_EQ(read_text(h.s.home() / "operator.toml"), kOperatorWithoutAlpha);
  const std::string registry = read_text(h.s.home() / "repos.toml");
  EXPECT_EQ(registry.find("alpha"), std::string::npos) << registry;
  EXPECT_EQ(h.s.ovrin({"list"}).out.find("alpha"), std::string::npos);
  EXPECT_NE(h.s.ovrin({"list"}).out.find("beta"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.s.home() / "memory" / "alpha.json"));
  EXPECT_FALSE(fs::exists(h.hook()));

  // Kept: the other repository's memory, the records, the task files, the
  // checkout and its run branch.
  EXPECT_TRUE(fs::exists(h.s.home() / "memory" / "beta.json"));
  EXPECT_TRUE(fs::exists(h.s.dir() / "beta" / ".git" / "hooks" / "pre-receive"));
  for (const char* id : {"00000000000000a1", "00000000000000a2", "00000000000000b1"})
    EXPECT_TRUE(fs::exists(h.s.home() / "runs" / id / "run.json")) << id;
  EXPECT_EQ(names_in(h.s.home() / "tasks" / "alpha"),
            (std::vector<std::string>{"0001-first.md", "0002-second.md", "notes.txt"}));
  EXPECT_EQ(git(h.alpha, {"rev-parse", "ovrin"}), run_tip);
  EXPECT_EQ(read_text(h.alpha / "README"), "alpha");

  const CommandResult again = h.s.ovrin({"forget", "alpha"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: no such repository `alpha` — register your checkout with `ovrin add "
                       "alpha --path <checkout>`"
                       ", or clone one with `ovrin add alpha --from <path-or-url>`\n");
}

// A registry written by hand, or by an older version, may hold two names for
// one checkout. Forgetting one of them keeps the hook that protects the
// other: a plain push to the default branch is still refused. The last name
// to go takes the hook with it.
TEST(Forget, AHookTwoNamesShareStaysUntilTheLastOfThemGoes) {
  Scratch s;
  const fs::path shared = s.dir() / "shared";
  init_repo(shared, "main");
  const std::string main_tip = commit_file(shared, "README", "shared");
  ASSERT_EQ(s.ovrin({"add", "alpha", "--path", shared.string()}).status, 0);
  s.write_registry(fmt::format(
      "root = \"{}\"\n\n[repos.alias]\npath = \"{}/\"\n\n[repos.alpha]\npath = \"{}\"\n",
      s.dir().string(), shared.string(), shared.string()));
  // The person works on another branch: only the hook stands between a push
  // and the default branch.
  git(shared, {"switch", "-q", "-c", "topic"});
  const fs::path hook = shared / ".git" / "hooks" / "pre-receive";
  ASSERT_TRUE(fs::exists(hook));

  CommandResult r = s.ovrin({"forget", "alias", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "forget `alias` — nothing was written:\n"
                   "  registry     repos.toml — the entry\n"
                   "  kept         " +
                       shared.string() +
                       "/ — untouched\n"
                       "  kept         the pre-receive hook — `alpha` uses the same checkout\n");
  r = s.ovrin({"forget", "alias"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "`alias` deregistered — the operator no longer sees it\n"
                   "the pre-receive hook kept — `alpha` uses the same checkout\n"
                   "re-add it with `ovrin add alias --path " +
                       shared.string() + "/`\n");
  EXPECT_TRUE(fs::exists(hook));

  const fs::path pusher = s.dir() / "pusher";
  git(s.dir(), {"clone", "-q", shared.string(), pusher.string()});
  commit_file(pusher, "pushed.txt", "around the runner");
  const CommandResult push = git_result(pusher, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  EXPECT_NE(push.status, 0) << "a plain push moved the default branch";
  EXPECT_EQ(git(shared, {"rev-parse", "main"}), main_tip);

  r = s.ovrin({"forget", "alpha"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("the pre-receive hook removed\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(hook));
}

// A linked worktree registered under a name of its own (by hand, or by an
// older version) shares the hook of the checkout it belongs to: forgetting
// it leaves that hook in place.
TEST(Forget, AWorktreesNameLeavesTheHookOfItsRepositoryInPlace) {
  Scratch s;
  const fs::path main = s.dir() / "main";
  const fs::path side = s.dir() / "side";
  init_repo(main, "main");
  const std::string main_tip = commit_file(main, "README", "shared");
  ASSERT_EQ(s.ovrin({"add", "alpha", "--path", main.string()}).status, 0);
  git(main, {"worktree", "add", "-q", side.string(), "-b", "side"});
  s.write_registry(
      fmt::format("root = \"{}\"\n\n[repos.alpha]\npath = \"{}\"\n\n[repos.side]\npath = \"{}\"\n",
                  s.dir().string(), main.string(), side.string()));
  git(main, {"switch", "-q", "-c", "topic"});
  const fs::path hook = main / ".git" / "hooks" / "pre-receive";
  ASSERT_TRUE(fs::exists(hook));

  const CommandResult r = s.ovrin({"forget", "side"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "`side` deregistered — the operator no longer sees it\n"
                   "the pre-receive hook kept — `alpha` shares its git directory\n"
                   "re-add it with `ovrin add side --path " +
                       side.string() + "`\n");
  EXPECT_TRUE(fs::exists(hook));

  const fs::path pusher = s.dir() / "pusher";
  git(s.dir(), {"clone", "-q", main.string(), pusher.string()});
  commit_file(pusher, "pushed.txt", "around the runner");
  const CommandResult push = git_result(pusher, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  EXPECT_NE(push.status, 0) << "a plain push moved the default branch";
  EXPECT_EQ(git(main, {"rev-parse", "main"}), main_tip);
}

// Hooks the runner must leave alone: someone else's, and its own in a
// directory shared through `core.hooksPath` (listed, since it is the
// runner's, but not deleted).
TEST(Forget, OnlyTheRunnersOwnHookInsideTheGitDirectoryGoes) {
  struct Case {
    const char* label;
    const char* hooks_path; // "" for none
    const char* hook_dir;   // relative to the work tree
    const char* text;
    bool listed;
  };
  const Case cases[] = {
      {"someone else's hook", "", ".git/hooks", "#!/bin/sh\nexit 1\n", false},
      {"relative hooksPath outside .git", "hooks", "hooks", "#!/bin/sh\n# ovrin:pre-receive v1\n",
       true},
      {"hooksPath climbing out of .git", ".git/../shared", "shared",
       "#!/bin/sh\n# ovrin:pre-receive v1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch s;
    const fs::path repo = s.dir() / "solo";
    init_repo(repo, "main");
    commit_file(repo, "README", "solo");
    s.write_registry("root = \"" + s.dir().string() + "\"\n\n[repos.solo]\n");
    if (*c.hooks_path) git(repo, {"config", "core.hooksPath", c.hooks_path});
    const fs::path hook = repo / c.hook_dir / "pre-receive";
    write_text(hook, c.text);

    CommandResult r = s.ovrin({"forget", "solo", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        std::string("forget `solo` — nothing was written:\n"
                    "  registry     repos.toml — the entry\n") +
            (c.listed ? "  hook         the pre-receive protecting the default branch\n" : "") +
            "  kept         " + repo.string() + " — untouched\n");

    r = s.ovrin({"forget", "solo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "`solo` deregistered — the operator no longer sees it\n"
                     "re-add it with `ovrin add solo --path " +
                         repo.string() + "`\n");
    EXPECT_EQ(read_text(hook), c.text);
  }
}

// The hint at the end is pasted as printed: it takes the same checkout back,
// wherever it is and whatever its path holds, and makes nothing new under
// the root.
TEST(Forget, TheReAddHintTakesTheSameCheckoutBack) {
  Scratch s;
  // A directory name that a shell would run as a command if the path went
  // into the hint unquoted.
  const fs::path repo = s.dir() / "my work's $(touch pwned)" / "web app";
  init_repo(repo, "main");
  const std::string tip = commit_file(repo, "README", "web");
  ASSERT_EQ(s.ovrin({"add", "web", "--path", repo.string()}).status, 0);

  const CommandResult forgot = s.ovrin({"forget", "web"});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  const CommandResult again = paste_into_shell(s, backticked_command(forgot.out, "re-add it"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("added web → " + repo.string() + "\n"), std::string::npos) << again.out;
  EXPECT_EQ(git(repo, {"rev-parse", "main"}), tip);
  EXPECT_TRUE(fs::exists(repo / ".git" / "hooks" / "pre-receive"));
  EXPECT_FALSE(fs::exists(s.user_home() / "telvarine" / "web"));
  EXPECT_FALSE(fs::exists(s.dir() / "pwned"));
  EXPECT_NE(s.ovrin({"doctor"}).out.find("web: ok  (" + repo.string() + ")"), std::string::npos);
}

} // namespace
} // namespace ovrin::testing
