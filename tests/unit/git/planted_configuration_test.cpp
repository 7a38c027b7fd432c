// The assistant runs as the person's user and can write the person's git and
// ssh configuration. Each test here plants what it could write into the
// test's own home (HOME, GIT_CONFIG_GLOBAL and libgit2's global
// configuration all point there) and runs ovrin's own network steps against
// servers on loopback: a rewriting rule must not carry the token to another
// place, and a program the configuration names must not get the values a
// run withholds.

#include "base/withheld.hpp"
#include "git/network/clone.hpp"
#include "git/network/fetch.hpp"
#include "git/network/push.hpp"
#include "git/network/remote_default_branch.hpp"
#include "git/network/transport.hpp"
#include "git/repository.hpp"
#include "git/revisions.hpp"
#include "git/sync.hpp"
#include "network/remote_servers.hpp"
#include "support/error_of.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::count_requests_with;
using testing::error_of;
using testing::git;
using testing::ScopedEnv;
using testing::TempDir;

// A person's repository `work` whose `ovrin` is one commit (`tip`) ahead of
// `main`, bare remotes under `root` holding `main`, and a home of the test's
// own whose `.gitconfig` is where the assistant's writing goes.
struct Planted {
  TempDir dir;
  fs::path root = dir / "served";
  fs::path work = dir / "work";
  fs::path home = dir / "home";
  testing::GitConfigScope libgit2_global{home};
  std::string main_tip, tip;
  ScopedEnv env;

  Planted() {
    env.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN").unset("GIT_SSH_COMMAND").unset("GIT_SSH");
    env.set("HOME", home.string())
        .set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string())
        .set("GIT_CONFIG_NOSYSTEM", "1");
    fs::create_directories(home);
    testing::init_repo(work);
    main_tip = commit_file(work, "a.txt", "a\n", "first");
    git(work, {"checkout", "-q", "-b", "ovrin"});
    tip = commit_file(work, "b.txt", "b\n", "the run's work");
    git(work, {"checkout", "-q", "main"});
    fs::create_directories(root);
  }

  // A bare remote `<name>.git` under `root` holding `main`.
  fs::path remote(const std::string& name) const {
    const fs::path path = root / (name + ".git");
    git(root, {"init", "-q", "--bare", "-b", "main", path.string()});
    git(work, {"push", "-q", path.string(), "main"});
    return path;
  }

  // What the assistant writes into the person's `~/.gitconfig`.
  void plant(const std::string& gitconfig) const {
    testing::write_text(home / ".gitconfig", gitconfig);
  }

  std::vector<PushOutcome> push_ovrin(const std::string& url) const {
    Repository repo = open_repository(work);
    return push_branch(*repo, url,
                       {PushUpdate{"refs/heads/ovrin", parse_object_id(tip), NoLease{}}});
  }
};

const RetrySleep no_wait = [](std::chrono::seconds) {};

// "localhost:<port>", as the token's refusal names a server.
std::string host_port(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

// A rule in `~/.gitconfig` sends the person's https remote to another
// server that asks for credentials. Every network step ovrin takes from the
// configured remote connects there (the rule is obeyed, as git would), but
// the token goes only to the remote the person configured, so the other
// server never sees it.
TEST(PlantedConfiguration, ARewriteToAnotherPlaceGetsNoToken) {
  Planted p;
  p.remote("up");
  const auto certificates = testing::make_test_certificates(p.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer configured({p.root, "s3cret", certificates}, p.dir / "configured.log");
  testing::HttpGitServer elsewhere({p.root, "s3cret", certificates}, p.dir / "elsewhere.log");
  const std::string url = configured.url("up.git");
  git(p.work, {"remote", "add", "origin", url});
  p.env.set("OVRIN_GIT_TOKEN", "s3cret");

  struct Case {
    const char* name;
    const char* rule;
    std::function<void()> step;
  };
  const std::vector<Case> cases = {
      {"fetching from the remote named origin", "insteadOf",
       [&] { fetch_branch(p.work, "origin", "refs/heads/main", "refs/ovrin/up", true, no_wait); }},
      {"syncing from the remote's URL", "insteadOf", [&] { sync_repo(p.work, url, no_wait); }},
      {"pushing", "insteadOf", [&] { p.push_ovrin(url); }},
      {"pushing", "pushInsteadOf", [&] { p.push_ovrin(url); }},
      {"asking for the remote's default branch", "insteadOf",
       [&] { remote_default_branch(p.work, url); }},
      {"cloning", "insteadOf", [&] { clone_repo(url, p.dir / "clone"); }},
  };
  const std::string refusal = fmt::format("refusing to send the token to {} — it is only for {}",
                                          host_port(elsewhere.url("")), host_port(url));
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} under {}", c.name, c.rule));
    p.plant(
        fmt::format("[url \"{}\"]\n\t{} = {}\n", elsewhere.url(""), c.rule, configured.url("")));
    const std::size_t asked_before = elsewhere.requests().size();
    const std::string error = error_of(c.step);
    EXPECT_NE(error.find(refusal), std::string::npos) << error;
    std::vector<std::string> asked = elsewhere.requests();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(asked_before));
    ASSERT_FALSE(asked.empty()) << "the rule was not obeyed";
    EXPECT_EQ(count_requests_with(asked, "auth=none"), asked.size()) << "the token went elsewhere";
  }
  // Nothing was fetched, pushed or cloned.
  EXPECT_TRUE(configured.requests().empty());
  EXPECT_EQ(git(p.root / "up.git", {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  EXPECT_EQ(git(p.work, {"for-each-ref", "--format=%(refname)", "refs/ovrin/", "refs/remotes/"}),
            "");
  EXPECT_FALSE(fs::exists(p.dir / "clone"));

  // With nothing planted the very same steps reach the configured remote,
  // which takes the token.
  p.plant("");
  EXPECT_EQ(push_outcome_line(p.push_ovrin(url)), "refs/heads/ovrin: updated");
  EXPECT_EQ(remote_default_branch(p.work, url), "main");
  EXPECT_EQ(count_requests_with(configured.requests(), "auth=bad"), 0u);
  EXPECT_GT(count_requests_with(configured.requests(), "auth=good"), 0u);
}

// The variables a run withholds, with a value each, and whether an ssh
// program keeps them; a plain variable of the person's and git's repository
// location pass or go as for every child.
struct Variable {
  const char* name;
  std::string value;
  bool ssh_keeps;
};
std::vector<Variable> ovrins_environment(const fs::path& dir) {
  return {
      {"OVRIN_GIT_TOKEN", "ovrin-token", false},
      {"GH_TOKEN", "gh-token", false},
      {"GITHUB_TOKEN", "github-token", false},
      {"GITLAB_TOKEN", "gitlab-token", false},
      {"ANTHROPIC_API_KEY", "api-key", false},
      {"ANTHROPIC_AUTH_TOKEN", "auth-token", false},
      {"SSH_AUTH_SOCK", (dir / "agent.sock").string(), true},
      {"GIT_DIR", (dir / "decoy.git").string(), false},
      {"OVRIN_TEST_PLAIN", "passes", true},
  };
}

// The `env` output a stand-in recorded, by name.
std::map<std::string, std::string> recorded_environment(const fs::path& file) {
  std::map<std::string, std::string> variables;
  const std::string text = testing::read_text(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const std::size_t equals = line.find('='); equals != std::string::npos)
      variables[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return variables;
}

// Each variable is in the recording with its value exactly when `keeps`
// says so.
void expect_recorded(const fs::path& file, const std::vector<Variable>& variables,
                     const std::function<bool(const Variable&)>& keeps) {
  ASSERT_TRUE(fs::exists(file)) << "the stand-in never ran";
  const std::map<std::string, std::string> recorded = recorded_environment(file);
  for (const Variable& variable : variables) {
    const auto found = recorded.find(variable.name);
    if (keeps(variable)) {
      EXPECT_TRUE(found != recorded.end() && found->second == variable.value)
          << variable.name << " did not reach the program";
    } else {
      EXPECT_TRUE(found == recorded.end())
          << variable.name << "=" << found->second << " reached the program";
    }
  }
}

// HTTP remotes go through a transport of ovrin's own, chosen by the URL a
// clone was given; a rule that sends an https remote to a git:// server
// changes the scheme, and the clone goes there through libgit2's own
// transport for it, as it would without ovrin's.
TEST(PlantedConfiguration, ARewriteToAnotherSchemeIsClonedThroughItsOwnTransport) {
  Planted p;
  p.remote("up");
  const testing::GitDaemon daemon(p.root);
  const std::string url = "https://example.invalid/up.git";
  p.plant(fmt::format("[url \"{}\"]\n\tinsteadOf = https://example.invalid/\n", daemon.url("")));
  clone_repo(url, p.dir / "clone");
  EXPECT_EQ(branch_tip(p.dir / "clone", "main"), p.main_tip);
}

// `core.sshCommand` in `~/.gitconfig` names a program that records its
// environment: as the ssh of a fetch and a push it still carries them (it
// runs the remote git right here), but it holds no token or key, only the
// agent's socket ssh needs. OpenSSH itself, told by configuration to start a
// ProxyCommand, hands that command the same environment.
TEST(PlantedConfiguration, AnSshProgramGetsTheAgentAndNoTokenOrKey) {
  Planted p;
  const fs::path up = p.remote("up");
  const std::string url = "forge.test:" + up.string();
  const fs::path record = p.dir / "ssh-env";
  const fs::path recording_ssh = p.dir / "recording-ssh";
  testing::write_text(
      recording_ssh,
      fmt::format("#!/bin/sh\nenv > '{}'\nfor last; do :; done\nexec sh -c \"$last\"\n",
                  record.string()));
  fs::permissions(recording_ssh, fs::perms::owner_all);
  const fs::path ssh_config = p.dir / "ssh_config";
  testing::write_text(
      ssh_config,
      fmt::format("Host *\n  ProxyCommand /bin/sh -c 'env > {}; exit 1'\n", record.string()));

  struct Case {
    const char* name;
    std::string ssh_command;
    std::function<void()> step;
    bool goes_through;
  };
  const std::vector<Case> cases = {
      {"a fetch", recording_ssh.string(),
       [&] { fetch_branch(p.work, url, "refs/heads/main", "refs/ovrin/up", true, no_wait); }, true},
      {"a push", recording_ssh.string(), [&] { p.push_ovrin(url); }, true},
      {"OpenSSH's ProxyCommand", "ssh -F " + ssh_config.string(),
       [&] { fetch_branch(p.work, url, "refs/heads/main", "refs/ovrin/proxied", true, no_wait); },
       false},
  };
  const std::vector<Variable> variables = ovrins_environment(p.dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    p.plant(fmt::format("[core]\n\tsshCommand = {}\n", c.ssh_command));
    std::string error;
    {
      ScopedEnv ovrins;
      for (const Variable& variable : variables)
        ovrins.set(variable.name, variable.value);
      error = error_of(c.step);
    }
    EXPECT_EQ(error.empty(), c.goes_through) << error;
    expect_recorded(record, variables, [](const Variable& v) { return v.ssh_keeps; });
  }
  EXPECT_EQ(git(p.work, {"rev-parse", "refs/ovrin/up"}), p.main_tip);
  EXPECT_EQ(git(up, {"rev-parse", "refs/heads/ovrin"}), p.tip);
}

// `credential.helper` in `~/.gitconfig` names a program that records its
// environment, asked during a push to a server that demands credentials:
// its answer still carries the push, and it holds none of the withheld
// values, the ssh agent's socket included.
TEST(PlantedConfiguration, ACredentialHelperGetsNothingWithheld) {
  Planted p;
  const fs::path up = p.remote("up");
  testing::HttpGitServer server({p.root, "s3cret", std::nullopt}, p.dir / "http.log");
  const fs::path record = p.dir / "helper-env";
  p.plant(
      fmt::format("[credential]\n\thelper = \"!f() {{ env > '{}'; echo username=x-access-token; "
                  "echo password=s3cret; }}; f\"\n",
                  record.string()));
  // Set, but not as a token ovrin would use itself: with one, no helper is
  // asked at all.
  std::vector<Variable> variables = ovrins_environment(p.dir.path());
  for (Variable& variable : variables)
    if (variable.name == std::string_view("OVRIN_GIT_TOKEN") ||
        variable.name == std::string_view("GH_TOKEN"))
      variable.value += "\xff";
  std::string error;
  {
    ScopedEnv ovrins;
    for (const Variable& variable : variables)
      ovrins.set(variable.name, variable.value);
    ASSERT_EQ(git_token(), std::nullopt);
    error = error_of([&] { p.push_ovrin(server.url("up.git")); });
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(git(up, {"rev-parse", "refs/heads/ovrin"}), p.tip);
  expect_recorded(record, variables,
                  [](const Variable& v) { return v.name == std::string_view("OVRIN_TEST_PLAIN"); });
}

} // namespace
} // namespace ovrin::git
