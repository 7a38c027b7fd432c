// Clones and remote HEAD lookups over real network transports, every server
// on loopback and started here: git daemon, smart HTTP(S) with a token, ssh
// through a stand-in ssh program, and a real sshd.

#include "base/error.hpp"
#include "git/libgit.hpp"
#include "git/network/clone.hpp"
#include "git/remote_url.hpp"
#include "remote_servers.hpp"
#include "support/git_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::count_requests_with;
using testing::fake_ssh;
using testing::git;
using testing::refs_of;
using testing::ScopedEnv;
using testing::TempDir;

// Served repositories under `root`: up.git (main and feature/x, HEAD on
// main) and side.git (HEAD on feature/x).
struct Served {
  TempDir dir;
  fs::path root = dir / "served";
  fs::path up = root / "up.git";
  fs::path side = root / "side.git";

  Served() {
    const fs::path work = dir / "work";
    testing::init_repo(work);
    testing::commit_file(work, "README.md", "hello\n", "first");
    testing::commit_file(work, "src/app.txt", "app\n", "second");
    git(work, {"checkout", "-q", "-b", "feature/x"});
    testing::commit_file(work, "feature.txt", "x\n", "feature");
    git(work, {"checkout", "-q", "main"});
    fs::create_directories(root);
    git(dir.path(), {"clone", "-q", "--bare", work.string(), up.string()});
    git(dir.path(), {"clone", "-q", "--bare", work.string(), side.string()});
    git(side, {"symbolic-ref", "HEAD", "refs/heads/feature/x"});
  }

  // What every road must give: the local clone of up.git.
  std::string expected_refs() {
    const fs::path local = dir / "expected";
    clone_repo(up.string(), local);
    return refs_of(local);
  }
};

// Environment every network test starts from: no token, no ssh choice.
struct CleanEnv {
  ScopedEnv env;
  CleanEnv() {
    env.unset("OVRIN_GIT_TOKEN").unset("GH_TOKEN").unset("GIT_SSH_COMMAND").unset("GIT_SSH");
  }
};

TEST(CloneRepoNetwork, EveryTransportGivesTheSameRefs) {
  CleanEnv clean;
  Served served;
  const std::string expected = served.expected_refs();
  testing::GitDaemon daemon(served.root);
  const auto certificates = testing::make_test_certificates(served.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer https({served.root, "s3cret", certificates}, served.dir / "https.log");

  struct Road {
    std::string name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Road> roads = {
      {"file", "file://" + served.up.string(), {}},
      {"git daemon", daemon.url("up.git"), {}},
      {"https with a token", https.url("up.git"), {{"OVRIN_GIT_TOKEN", "s3cret"}}},
      {"ssh url",
       "ssh://git@forge.test:2222" + served.up.string(),
       {{"GIT_SSH_COMMAND", fake_ssh().string()}}},
      {"scp-like", "git@forge.test:" + served.up.string(), {{"GIT_SSH", fake_ssh().string()}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ScopedEnv env;
    for (const auto& [name, value] : road.env)
      env.set(name, value);
    const fs::path clone = served.dir / ("clone-" + std::to_string(&road - roads.data()));
    clone_repo(road.url, clone);
    EXPECT_EQ(refs_of(clone), expected);
    EXPECT_EQ(git(clone, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(testing::read_text(clone / "src" / "app.txt"), "app\n");
  }
  // One challenge, one offer: the token went out only after the 401.
  const auto requests = https.requests();
  EXPECT_EQ(count_requests_with(requests, "auth=bad"), 0u);
  EXPECT_EQ(count_requests_with(requests, "auth=none"), 1u);
  EXPECT_GE(count_requests_with(requests, "auth=good"), 1u);
}

// A password written into the URL cloned from is the person's to keep in
// the clone's configuration, as git keeps it; the reflogs git and the
// person read later note where the clone came from without it.
TEST(CloneRepoNetwork, APasswordInTheUrlStaysOutOfTheReflogs) {
  CleanEnv clean;
  Served served;
  const auto certificates = testing::make_test_certificates(served.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer https({served.root, "s3cret", certificates}, served.dir / "https.log");
  std::string url = https.url("up.git");
  url.insert(url.find("://") + 3, "x-access-token:s3cret@");
  const fs::path clone = served.dir / "clone";

  clone_repo(url, clone);

  EXPECT_EQ(git(clone, {"config", "remote.origin.url"}), url);
  const std::string reflogs = git(clone, {"log", "-g", "--all", "--format=%gd %gs"}) + "\n" +
                              git(clone, {"log", "-g", "--format=%gd %gs", "HEAD"});
  EXPECT_EQ(reflogs.find("s3cret"), std::string::npos) << reflogs;
  EXPECT_NE(reflogs.find("main@{0} clone: from " + remote_for_display(url)), std::string::npos)
      << reflogs;
  EXPECT_EQ(refs_of(clone), served.expected_refs());
}

TEST(CloneRepoNetwork, OverSshdWithTheSshCommandOfTheEnvironment) {
  CleanEnv clean;
  Served served;
  const std::string expected = served.expected_refs();
  testing::Sshd sshd(served.dir / "sshd");
  {
    ScopedEnv env;
    env.set("GIT_SSH_COMMAND", sshd.ssh_command());
    clone_repo(sshd.url(served.up), served.dir / "over-url");
    EXPECT_EQ(refs_of(served.dir / "over-url"), expected);
    EXPECT_EQ(source_head_branch(served.dir / "over-url", sshd.url(served.side)), "feature/x");
  }
  {
    ScopedEnv env;
    env.set("GIT_SSH_COMMAND", sshd.ssh_command(true));
    clone_repo(sshd.scp_url(served.up), served.dir / "scp-like");
    EXPECT_EQ(refs_of(served.dir / "scp-like"), expected);
  }
  {
    // The test key is the only way in: batch mode fails, it does not ask.
    ScopedEnv env;
    env.set("GIT_SSH_COMMAND", "ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityFile=/dev/null "
                               "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null");
    try {
      clone_repo(sshd.url(served.up), served.dir / "refused");
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain().front(), "ssh ended with exit status: 255");
      EXPECT_NE(e.render().find("Permission denied"), std::string::npos) << e.render();
    }
  }
}

TEST(CloneRepoNetwork, SshRunsInBatchModeAndItsLastWordsReachTheError) {
  CleanEnv clean;
  Served served;
  const fs::path log = served.dir / "ssh.log";
  ScopedEnv env;
  env.set("FAKE_SSH_LOG", log.string());
  // The fallback, found on PATH as git would.
  env.set("PATH", fake_ssh().parent_path().string() + ":" + std::getenv("PATH"));
  clone_repo("ssh://git@forge.test:2222" + served.up.string(), served.dir / "clone");
  EXPECT_EQ(testing::read_text(log),
            fmt::format("-o\nBatchMode=yes\n-o\nBatchMode=yes\n-o\nConnectTimeout=30\n-o\n"
                        "ServerAliveInterval=15\n-o\nServerAliveCountMax=4\n-p\n2222\n--\n"
                        "git@forge.test\n"
                        "git-upload-pack '{}'\n--\nSSH_ASKPASS_REQUIRE=never\n"
                        "GIT_TERMINAL_PROMPT=0\n",
                        served.up.string()));

  env.set("FAKE_SSH_FAIL", "git@forge.test: Permission denied (publickey).");
  try {
    clone_repo("git@forge.test:" + served.up.string(), served.dir / "refused");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{
                             "ssh ended with exit status: 255",
                             "debug1: Connecting to the host; git@forge.test: Permission "
                             "denied (publickey)."}));
  }

  env.set("GIT_SSH_COMMAND", "/nonexistent/ssh");
  try {
    clone_repo("git@forge.test:" + served.up.string(), served.dir / "missing");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "/nonexistent/ssh ended with exit status: 127");
    EXPECT_NE(e.render().find("not found"), std::string::npos) << e.render();
  }

  env.unset("GIT_SSH_COMMAND").set("GIT_SSH", "/nonexistent/ssh-program");
  try {
    clone_repo("git@forge.test:" + served.up.string(), served.dir / "unstartable");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"starting /nonexistent/ssh-program",
                                                   "No such file or directory"}));
  }
}

// ssh has no use for a password written into an ssh URL, but names the
// user it was given when it is refused: the error says so masked.
TEST(CloneRepoNetwork, APasswordInAnSshUrlIsMaskedInSshsLastWords) {
  CleanEnv clean;
  Served served;
  ScopedEnv env;
  env.set("PATH", fake_ssh().parent_path().string() + ":" + std::getenv("PATH"));
  env.set("FAKE_SSH_FAIL", "git:s3cret@forge.test: Permission denied (publickey).");
  try {
    clone_repo("ssh://git:s3cret@forge.test" + served.up.string(), served.dir / "refused");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{
                             "ssh ended with exit status: 255",
                             "debug1: Connecting to the host; git:***@forge.test: Permission "
                             "denied (publickey)."}));
  }
}

TEST(CloneRepoNetwork, AWrongTokenIsOfferedOnceAndFailsWithoutPromptOrHang) {
  CleanEnv clean;
  Served served;
  const auto certificates = testing::make_test_certificates(served.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer https({served.root, "right", certificates}, served.dir / "https.log");
  ScopedEnv env;
  env.set("OVRIN_GIT_TOKEN", "wrong");
  const testing::UnattendedOutcome outcome = testing::run_unattended(
      [&] { clone_repo(https.url("up.git"), served.dir / "clone"); }, std::chrono::seconds(60));
  ASSERT_TRUE(outcome.finished) << "the clone hung";
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.message,
            "authentication failed — the server refused the token from OVRIN_GIT_TOKEN or "
            "GH_TOKEN");
  const auto requests = https.requests();
  EXPECT_EQ(count_requests_with(requests, "auth=bad"), 1u) << "the refused token was offered again";
  EXPECT_EQ(count_requests_with(requests, "auth=good"), 0u);
}

TEST(CloneRepoNetwork, TheTokenGoesOnlyWhereTheServerAsksOverHttps) {
  CleanEnv clean;
  Served served;
  ScopedEnv env;
  env.set("GH_TOKEN", "s3cret");

  // Plain http asking for credentials: the token would travel in clear text.
  testing::HttpGitServer http({served.root, "s3cret", std::nullopt}, served.dir / "http.log");
  try {
    clone_repo(http.url("up.git"), served.dir / "over-http");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(e.render().find("refusing to send the token over http://"), std::string::npos)
        << e.render();
  }
  EXPECT_EQ(count_requests_with(http.requests(), "auth=none"), http.requests().size());

  // An https server that does not ask never sees the token.
  const auto certificates = testing::make_test_certificates(served.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer open({served.root, std::nullopt, certificates}, served.dir / "open.log");
  clone_repo(open.url("up.git"), served.dir / "open");
  EXPECT_FALSE(open.requests().empty());
  EXPECT_EQ(count_requests_with(open.requests(), "auth=none"), open.requests().size());
}

// The remote answers with a redirect to another port of the same host,
// where a server asks for credentials: the token was meant for the remote
// the person configured, so it never goes there.
TEST(CloneRepoNetwork, TheTokenNeverFollowsARedirectToAnotherPort) {
  CleanEnv clean;
  Served served;
  const auto certificates = testing::make_test_certificates(served.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer elsewhere({served.root, "s3cret", certificates},
                                   served.dir / "elsewhere.log");
  const std::string elsewhere_base = elsewhere.url("");
  testing::HttpGitServer remote({served.root, std::nullopt, certificates,
                                 elsewhere_base.substr(0, elsewhere_base.size() - 1)},
                                served.dir / "remote.log");
  ScopedEnv env;
  env.set("OVRIN_GIT_TOKEN", "s3cret");

  const testing::UnattendedOutcome outcome = testing::run_unattended(
      [&] { clone_repo(remote.url("up.git"), served.dir / "clone"); }, std::chrono::seconds(60));
  ASSERT_TRUE(outcome.finished) << "the clone hung";
  EXPECT_EQ(outcome.exit_code, 3);
  // "localhost:<port>", as the refusal names each server.
  const auto host_port = [](const std::string& url) {
    const std::size_t start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
  };
  EXPECT_EQ(outcome.message,
            fmt::format("refusing to send the token to {} — it is only for {}",
                        host_port(elsewhere_base), host_port(remote.url("up.git"))));
  EXPECT_FALSE(remote.requests().empty());
  EXPECT_EQ(count_requests_with(remote.requests(), "auth=none"), remote.requests().size());
  ASSERT_FALSE(elsewhere.requests().empty()) << "the redirect was not followed";
  EXPECT_EQ(count_requests_with(elsewhere.requests(), "auth=none"), elsewhere.requests().size())
      << "the token reached the other port";
}

TEST(SourceHeadBranch, AUrlAnswersWithTheBranchItsHeadAdvertises) {
  CleanEnv clean;
  Served served;
  const fs::path checkout = served.dir / "checkout";
  testing::init_repo(checkout);
  testing::GitDaemon daemon(served.root);
  EXPECT_EQ(source_head_branch(checkout, daemon.url("side.git")), "feature/x");
  EXPECT_EQ(source_head_branch(checkout, daemon.url("up.git")), "main");
  {
    ScopedEnv env;
    env.set("GIT_SSH_COMMAND", fake_ssh().string());
    EXPECT_EQ(source_head_branch(checkout, "git@forge.test:" + served.side.string()), "feature/x");
  }
  const auto certificates = testing::make_test_certificates(served.dir / "tls");
  testing::trust_test_ca(certificates);
  testing::HttpGitServer https({served.root, "s3cret", certificates}, served.dir / "https.log");
  ScopedEnv env;
  env.set("OVRIN_GIT_TOKEN", "s3cret");
  EXPECT_EQ(source_head_branch(checkout, https.url("side.git")), "feature/x");
  EXPECT_THROW(source_head_branch(checkout, daemon.url("missing.git")), Error);
}

} // namespace
} // namespace ovrin::git
