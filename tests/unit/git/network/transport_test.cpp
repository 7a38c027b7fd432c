#include "base/stop_check.hpp"
#include "git/network/transport.hpp"
#include "git/repository.hpp"
#include "remote_servers.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <git2/sys/credential.h>
#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(GitToken, TakesTheFirstUsableVariableUntrimmed) {
  struct Case {
    const char* name;
    std::optional<std::string> ovrin;
    std::optional<std::string> gh;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
      {"ovrin first", "tok-o", "tok-g", "tok-o"},
      {"gh alone", std::nullopt, "tok-g", "tok-g"},
      {"blank ovrin skipped", "  \t", "tok-g", "tok-g"},
      {"unicode blank skipped", "\xe2\x80\x83", "tok-g", "tok-g"},
      {"non-utf8 skipped", "tok\xff", "tok-g", "tok-g"},
      {"both empty", "", "", std::nullopt},
      {"trailing newline kept", "tok-o\n", std::nullopt, "tok-o\n"},
      {"inner and outer spaces kept", " tok o ", std::nullopt, " tok o "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    c.ovrin ? env.set("OVRIN_GIT_TOKEN", *c.ovrin) : env.unset("OVRIN_GIT_TOKEN");
    c.gh ? env.set("GH_TOKEN", *c.gh) : env.unset("GH_TOKEN");
    EXPECT_EQ(git_token(), c.token);
  }
}

// Points libgit2's global configuration at an empty directory for one test,
// so a core.sshCommand in the machine's own ~/.gitconfig cannot leak in.
class NoGlobalConfig {
public:
  NoGlobalConfig() {
    ensure_libgit2();
    git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, saved_.out());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, empty_.path().c_str());
  }
  ~NoGlobalConfig() {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, saved_->ptr);
  }

private:
  TempDir empty_;
  Buf saved_;
};

TEST(SshCommand, EnvironmentThenConfigurationThenTheBatchModeFallback) {
  NoGlobalConfig no_global;
  TempDir dir;
  testing::init_repo(dir / "plain");
  testing::init_repo(dir / "configured");
  testing::git(dir / "configured", {"config", "core.sshCommand", "ssh -i ~/.ssh/work"});
  struct Case {
    const char* name;
    std::optional<std::string> ssh_command_env;
    std::optional<std::string> ssh_env;
    const char* repo; // nullptr: no repository (a clone)
    SshCommand expected;
  };
  const std::string fallback(ssh_fallback_command);
  const Case cases[] = {
      {"GIT_SSH_COMMAND wins", "ssh -v", "/usr/bin/myssh", "configured", {"ssh -v", true}},
      {"empty GIT_SSH_COMMAND is unset",
       "",
       "/usr/bin/myssh",
       "configured",
       {"/usr/bin/myssh", false}},
      {"configuration after the environment", "", "", "configured", {"ssh -i ~/.ssh/work", true}},
      {"fallback without configuration", std::nullopt, std::nullopt, "plain", {fallback, true}},
      {"a clone does not read configuration",
       std::nullopt,
       std::nullopt,
       nullptr,
       {fallback, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    c.ssh_command_env ? env.set("GIT_SSH_COMMAND", *c.ssh_command_env)
                      : env.unset("GIT_SSH_COMMAND");
    c.ssh_env ? env.set("GIT_SSH", *c.ssh_env) : env.unset("GIT_SSH");
    Repository repo;
    if (c.repo != nullptr) repo = open_repository(dir / c.repo);
    const SshCommand command = ssh_command(repo.get());
    EXPECT_EQ(command.text, c.expected.text);
    EXPECT_EQ(command.shell, c.expected.shell);
  }
  EXPECT_EQ(ssh_fallback_command.size(), 20u);
}

TEST(SshArgv, RunsTheRemoteGitThroughTheChosenSsh) {
  const std::string fallback(ssh_fallback_command);
  struct Case {
    const char* name;
    SshCommand command;
    SshTarget target;
    const char* service;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"fallback through the shell, with a port",
       {fallback, true},
       {"git@h", "2222", "/srv/r.git"},
       "git-upload-pack",
       {"/bin/sh", "-c", fallback + " \"$@\"", fallback, "-o", "BatchMode=yes", "-o",
        "ConnectTimeout=30", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "-p",
        "2222", "--", "git@h", "git-upload-pack '/srv/r.git'"}},
      {"GIT_SSH naming OpenSSH runs it directly",
       {"/usr/bin/ssh", false},
       {"h", std::nullopt, "it's"},
       "git-receive-pack",
       {"/usr/bin/ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30", "-o",
        "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "--", "h",
        "git-receive-pack 'it'\\''s'"}},
      {"another program gets only host and command",
       {"'/opt/my wrapper' --flag", true},
       {"h", std::nullopt, "~u/r"},
       "git-upload-pack",
       {"/bin/sh", "-c", "'/opt/my wrapper' --flag \"$@\"", "'/opt/my wrapper' --flag", "h",
        "git-upload-pack '~u/r'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ssh_argv(c.command, c.target, c.service), c.argv);
  }
  // A remote whose host reads as an option never reaches ssh.
  for (const char* host : {"-oProxyCommand=touch${IFS}x", "-p"}) {
    try {
      ssh_argv({fallback, true}, {host, std::nullopt, "r"}, "git-upload-pack");
      ADD_FAILURE() << host << " reached ssh";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), fmt::format("strange hostname '{}' blocked", host));
    }
  }
  try {
    ssh_argv({"plink", true}, {"h", "22", "r"}, "git-upload-pack");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "ssh variant 'simple' does not support setting port");
  }
}

// Calls the credential callback as libgit2 does on a 401 challenge.
struct Ask {
  int rc;
  std::string error;
  std::optional<std::string> user;
};
Ask ask(RemoteSession& session, const char* url,
        unsigned int allowed = GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
  git_error_clear();
  git_credential* credential = nullptr;
  const int rc = token_credentials(&credential, url, nullptr, allowed, &session);
  Ask answer{rc, "", std::nullopt};
  if (const git_error* last = git_error_last(); last != nullptr && last->message != nullptr)
    answer.error = last->message;
  if (credential != nullptr) {
    auto* plain = reinterpret_cast<git_credential_userpass_plaintext*>(credential);
    answer.user = plain->username;
    EXPECT_EQ(git_credential_has_username(credential), 1);
    git_credential_free(credential);
  }
  return answer;
}

TEST(TokenCredentials, OffersTheTokenOnceAndOnlyOverHttps) {
  ensure_libgit2();
  RemoteSession session;
  session.install_token_credentials("secret\n", "https://forge.test/o/r.git");
  const Ask first = ask(session, "https://forge.test/o/r.git");
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.user, "x-access-token");

  // The server refused it and asks again: fail now, never replay it.
  const Ask second = ask(session, "https://forge.test/o/r.git");
  EXPECT_EQ(second.rc, GIT_EAUTH);
  EXPECT_EQ(second.user, std::nullopt);
  EXPECT_EQ(second.error,
            "authentication failed — the server refused the token from OVRIN_GIT_TOKEN or "
            "GH_TOKEN");
  EXPECT_EQ(second.error.find("secret"), std::string::npos);
  EXPECT_EQ(session.credential_requests(), 2);

  RemoteSession plain;
  plain.install_token_credentials("secret", "http://forge.test/o/r.git");
  const Ask http = ask(plain, "http://forge.test/o/r.git");
  EXPECT_EQ(http.rc, GIT_EAUTH);
  EXPECT_EQ(http.user, std::nullopt);
  EXPECT_NE(http.error.find("refusing to send the token over http://"), std::string::npos);

  // Only a user name and password can carry a token.
  RemoteSession keys;
  keys.install_token_credentials("secret", "https://forge.test/r");
  EXPECT_EQ(ask(keys, "https://forge.test/r", GIT_CREDENTIAL_SSH_KEY).rc, GIT_PASSTHROUGH);
}

// After a redirect or a rewriting rule the token is offered only where the
// configured remote leads: the same scheme, host and port, a missing port
// being the scheme's own.
TEST(TokenCredentials, GoOnlyToTheRemotesOwnSchemeHostAndPort) {
  ensure_libgit2();
  struct Case {
    const char* remote; // as configured
    const char* asking;
    const char* refused; // nullptr: offered
  };
  const Case cases[] = {
      {"https://forge.test/o/r.git", "https://Forge.Test/o/r.git", nullptr},
      {"https://forge.test/o/r.git", "https://user@forge.test/other", nullptr},
      {"https://forge.test/o/r.git", "https://forge.test:443/o/r.git", nullptr},
      {"https://forge.test:443/o/r.git", "https://forge.test/o/r.git", nullptr},
      {"https://forge.test:8443/o/r.git", "https://FORGE.test:08443/o/r.git", nullptr},
      {"https://[::1]:8443/r", "https://[::1]:8443/r", nullptr},
      {"https://forge.test/o/r.git", "https://forge.test:8443/o/r.git",
       "refusing to send the token to forge.test:8443 — it is only for forge.test:443"},
      {"https://forge.test:8443/o/r.git", "https://forge.test/o/r.git",
       "refusing to send the token to forge.test:443 — it is only for forge.test:8443"},
      {"https://[::1]:8443/r", "https://[::1]/r",
       "refusing to send the token to [::1]:443 — it is only for [::1]:8443"},
      {"https://forge.test/o/r.git", "https://elsewhere.test/o/r.git",
       "refusing to send the token to elsewhere.test:443 — it is only for forge.test:443"},
      {"https://forge.test/o/r.git", "https://forge.test.evil.test/o/r.git",
       "refusing to send the token to forge.test.evil.test:443 — it is only for forge.test:443"},
      // A remote configured in another form, rewritten to https by a rule.
      {"git@forge.test:o/r.git", "https://forge.test/o/r.git",
       "refusing to send the token to forge.test:443 — it is only for `git@forge.test:o/r.git`"},
      {"https://user:pw@forge.test/o/r.git", "https://elsewhere.test/o/r.git",
       "refusing to send the token to elsewhere.test:443 — it is only for forge.test:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} asked by {}", c.remote, c.asking));
    RemoteSession session;
    session.install_token_credentials("secret", c.remote);
    const Ask answer = ask(session, c.asking);
    if (c.refused == nullptr) {
      EXPECT_EQ(answer.rc, 0);
      EXPECT_EQ(answer.user, "x-access-token");
    } else {
      EXPECT_EQ(answer.rc, GIT_EAUTH);
      EXPECT_EQ(answer.user, std::nullopt);
      EXPECT_EQ(answer.error, c.refused);
    }
  }
}

// libgit2 offers a password written into the URL before it asks; asked
// afterwards, the server refused it. That is said, masked, and nothing else
// is offered in its place: neither the token nor a credential helper.
TEST(TokenCredentials, ARefusedPasswordFromTheUrlIsNamedAsSuch) {
  ensure_libgit2();
  TempDir dir;
  const fs::path repo = dir / "repo";
  testing::init_repo(repo);
  ScopedEnv env;
  env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
  const fs::path asked = dir / "helper-ran";
  testing::git(repo, {"config", "credential.helper",
                      fmt::format("!f() {{ touch '{}'; echo password=p; }}; f", asked.string())});
  const char* url = "https://user:s3cret@forge.test:8443/o/r.git";
  const std::string expected =
      "authentication failed — forge.test:8443 refused the password written in the remote's URL "
      "`https://user:***@forge.test:8443/o/r.git` — correct it there, or take it out and set "
      "OVRIN_GIT_TOKEN or GH_TOKEN, or configure a git credential helper";

  RemoteSession helped;
  helped.use_credential_helpers(repo);
  const Ask by_helper = ask(helped, url);
  EXPECT_EQ(by_helper.rc, GIT_EAUTH);
  EXPECT_EQ(by_helper.user, std::nullopt);
  EXPECT_EQ(by_helper.error, expected);
  EXPECT_FALSE(fs::exists(asked)) << "a credential helper was asked";

  RemoteSession tokened;
  tokened.install_token_credentials("tok", url);
  const Ask by_token = ask(tokened, url);
  EXPECT_EQ(by_token.rc, GIT_EAUTH);
  EXPECT_EQ(by_token.user, std::nullopt);
  EXPECT_EQ(by_token.error, expected);
}

TEST(CredentialFill, AsksOnlyTheConfiguredHelperAndNeverAPerson) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  testing::init_repo(repo);
  ScopedEnv env;
  env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
  // An askpass program would ask a person; it must never run.
  const fs::path asked = dir / "askpass-ran";
  testing::write_text(dir / "askpass",
                      fmt::format("#!/bin/sh\ntouch '{}'\necho x\n", asked.string()));
  fs::permissions(dir / "askpass", fs::perms::owner_all);
  env.set("GIT_ASKPASS", (dir / "askpass").string()).set("SSH_ASKPASS", (dir / "askpass").string());
  const fs::path heard = dir / "heard";
  const auto helper = [&](const std::string& answer) {
    return fmt::format("!f() {{ cat > '{}'; printf '{}'; }}; f", heard.string(), answer);
  };

  struct Case {
    std::string name;
    std::optional<std::string> helper;
    std::optional<std::string> user, password;
  };
  const std::vector<Case> cases = {
      {"a full answer", helper("username=u\\npassword=p=w\\n"), "u", "p=w"},
      {"no user name", helper("password=p\\n"), std::nullopt, std::nullopt},
      {"no helper", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(heard);
    if (c.helper)
      testing::git(repo, {"config", "credential.helper", *c.helper});
    else
      testing::git(repo, {"config", "--unset-all", "credential.helper"});
    const std::optional<UserPassword> identity =
        credential_fill(repo, "https://forge.test/o/r.git");
    EXPECT_EQ(identity ? std::optional(identity->user) : std::nullopt, c.user);
    EXPECT_EQ(identity ? std::optional(identity->password) : std::nullopt, c.password);
    if (c.helper) {
      EXPECT_EQ(testing::read_text(heard), "protocol=https\nhost=forge.test\n");
    }
  }
  EXPECT_FALSE(fs::exists(asked)) << "an askpass program was run";
}

// A credential helper that never answers holds a push only until a stop is
// asked for (Ctrl-C, SIGTERM, `ovrin cancel`), not for the minute it is
// given otherwise.
TEST(CredentialFill, AStopEndsAHelperThatNeverAnswers) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  testing::init_repo(repo);
  ScopedEnv env;
  env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
  testing::git(repo, {"config", "credential.helper", "!f() { sleep 3600; }; f"});

  const testing::UnattendedOutcome outcome = testing::run_unattended(
      [&] {
        const auto asked = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        const stop_check::Scope stop([&] { return std::chrono::steady_clock::now() >= asked; });
        if (credential_fill(repo, "https://forge.test/o/r.git")) throw Error("the helper answered");
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(outcome.finished) << "the stop waited for the helper's minute";
  EXPECT_EQ(outcome.message, "ok");
}

TEST(RemoteSession, InstallsOnlyTheCallbacksItNeeds) {
  RemoteSession bare;
  git_remote_callbacks callbacks = bare.callbacks();
  EXPECT_EQ(callbacks.credentials, nullptr) << "without a token libgit2 keeps its own handling";
  EXPECT_EQ(callbacks.transport, nullptr);

  RemoteSession full(SshCommand{"ssh", true});
  full.install_token_credentials("t", "https://forge.test/r");
  callbacks = full.callbacks();
  EXPECT_NE(callbacks.credentials, nullptr);
  EXPECT_NE(callbacks.transport, nullptr);
  EXPECT_EQ(callbacks.payload, &full);

  // Without a token, a push session answers with the credential helpers.
  RemoteSession helped;
  helped.use_credential_helpers("/nonexistent");
  EXPECT_NE(helped.callbacks().credentials, nullptr);
  EXPECT_EQ(helped.callbacks().push_update_reference, nullptr);
  helped.set_push_hooks(
      {[](const git_push_update**, std::size_t) { return 0; }, [](const char*, const char*) {}});
  EXPECT_NE(helped.callbacks().push_negotiation, nullptr);
  EXPECT_NE(helped.callbacks().push_update_reference, nullptr);
}

} // namespace
} // namespace ovrin::git
