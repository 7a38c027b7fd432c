// Review requests: which forge a remote lives on, the request's title and
// body, and the `gh` and `glab` calls as the stand-ins in tests/fakes record
// them (arguments, standard input, the tokens they inherit), with every
// message the step logs.

#include "base/text.hpp"
#include "git/merge.hpp"
#include "run/remote.hpp"
#include "run/review_request.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/known_secrets.hpp"
#include "support/run_record_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"
#include "workspace/run_log.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::RunRecordBuilder;
using workspace::Forge;

TEST(ReviewRequestForge, ReadsTheForgeAndTheOwnerAndNameOutOfARemote) {
  struct Case {
    const char* url;
    Forge forge;
    std::optional<std::string> owner_repo;
  };
  const Case cases[] = {
      {"git@github.com:acme/tool.git", Forge::github, "acme/tool"},
      {"https://someone@github.com:443/acme/tool/", Forge::github, "acme/tool"},
      {"  https://GitHub.com/acme/tool.git\n", Forge::github, "acme/tool"},
      {"https://eu.github.com/acme/tool", Forge::github, "acme/tool"},
      {"https://notgithub.com/acme/tool", Forge::other, "acme/tool"},
      {"git@gitlab.com:group/sub/tool.git", Forge::gitlab, "group/sub/tool"},
      {"ssh://git@git.example.org:2222/acme/tool.git", Forge::other, "acme/tool"},
      // A directory whose name reads as a GitHub address.
      {"file://github.com/acme/tool.git", Forge::github, "acme/tool"},
      {"/srv/git/tool", Forge::other, std::nullopt},
      {"../tool", Forge::other, std::nullopt},
      {"https://github.com", Forge::other, std::nullopt},
      {"git@github.com:tool.git", Forge::github, std::nullopt},
      {"github.com:", Forge::other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(workspace::forge_from_host(c.url), c.forge);
    EXPECT_EQ(owner_repo_of_remote(c.url), c.owner_repo);
  }
}

TEST(ReviewRequestForge, AStanzasHostWinsOverTheUrlUnlessItSaysNothingUsable) {
  struct Case {
    const char* host;
    const char* url;
    Forge forge;
  };
  const Case cases[] = {
      {"gitlab", "ssh://git@git.example.org/acme/tool.git", Forge::gitlab},
      {"GitHub ", "ssh://git@git.example.org/acme/tool.git", Forge::github},
      {"none", "git@github.com:acme/tool.git", Forge::other},
      {"", "git@github.com:acme/tool.git", Forge::github},
      // Refused when the configuration loads; should one reach a run, the
      // URL decides.
      {"bitbucket", "git@gitlab.com:acme/tool.git", Forge::gitlab},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    workspace::Operator config;
    config.repos["tool"].host = c.host;
    EXPECT_EQ(forge_for_repo(&config, "tool", c.url), c.forge);
  }
  EXPECT_EQ(forge_for_repo(nullptr, "tool", "git@gitlab.com:acme/tool.git"), Forge::gitlab);
  EXPECT_EQ(testing::error_of([] { workspace::parse_forge(" BitBucket"); }),
            "`bitbucket` is not a known host (github, gitlab, other)");
}

TEST(ReviewRequestTitle, NamesTheModeTheTaskOrRunAndThePromptsFirstLine) {
  struct Case {
    const char* mode;
    const char* task;
    std::string prompt;
    std::string title;
  };
  const std::string long_line(80, 'x');
  const Case cases[] = {
      {"task", "0007", "\n  Fix the parser  \n\nthen the rest",
       "ovrin/task: task 0007 — Fix the parser"},
      {"task", "0007", " \n\t\n", "ovrin/task: task 0007"},
      {"prompt", "", "add retries\nmore", "ovrin/prompt: add retries"},
      {"prompt", "", "", "ovrin/prompt: run 0123456789abcdef"},
      {"fix", "", "é" + long_line, "ovrin/fix: é" + long_line.substr(0, 71)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const workspace::RunRecord record =
        RunRecordBuilder().mode(c.mode).task(c.task).prompt(c.prompt).build();
    EXPECT_EQ(review_request_title(record), c.title);
  }
}

workspace::Turn turn_on(std::string model) {
  workspace::Turn turn;
  turn.model = std::move(model);
  return turn;
}

TEST(ReviewRequestBody, SaysWhatRanWhatPassedAndQuotesTheAccount) {
  const workspace::RunRecord record =
      RunRecordBuilder()
          .task("0007")
          .gate("make `which test`")
          .commits(3)
          .iteration(2)
          .turns({turn_on("sonnet"), turn_on("sonnet"), turn_on("opus")})
          .final_text("\n  Fixed the parser.\n\nThe `--strict` path too.  \n")
          .build();
  EXPECT_EQ(pr_body(record),
            "Opened by `ovrin` — an autonomous run on a local machine, not a person.\n"
            "\n"
            "- run: `0123456789abcdef`\n"
            "- task: `0007`\n"
            "- mode: `task` · models: `sonnet → opus`\n"
            "- 3 commit(s) over 2 iteration(s)\n"
            "- gate: `make 'which test'`\n"
            "\n"
            "The gate passed on this branch's head. That is the whole of what has been verified "
            "— no human has read this diff yet.\n"
            "\n"
            "### The ovrin's own account\n"
            "\n"
            "> Fixed the parser.\n"
            ">\n"
            "> The `--strict` path too.\n"
            "\n"
            "Every commit carries `Ovrin-Run: 0123456789abcdef`; on the machine that ran it, "
            "`ovrin transcript <commit>` prints the whole conversation.\n");
}

TEST(ReviewRequestBody, WithoutAnAccountEndsAfterTheVerdictAndALongOneIsCut) {
  const workspace::RunRecord bare = RunRecordBuilder().final_text(" \n ").build();
  const std::string body = pr_body(bare);
  EXPECT_TRUE(body.ends_with("no human has read this diff yet.\n")) << body;
  EXPECT_EQ(body.find("account"), std::string::npos);
  // Without a task and without turns: no task line, the record's model.
  EXPECT_EQ(body.find("- task:"), std::string::npos);
  EXPECT_NE(body.find("- mode: `task` · models: `haiku`\n"), std::string::npos) << body;

  const std::string long_text(3999, 'a');
  const workspace::RunRecord record = RunRecordBuilder().final_text(long_text + "b").build();
  const std::string cut = pr_body(record);
  EXPECT_NE(cut.find("\n\n> " + std::string(3000, 'a') + "\n> …\n\nEvery commit carries"),
            std::string::npos);
  EXPECT_EQ(cut.find(std::string(3001, 'a')), std::string::npos);
}

TEST(ReviewRequestOutput, TakesOnlyOneCleanHttpsAddressOnTheRemotesHost) {
  struct UrlCase {
    const char* name;
    std::string text;
    std::optional<std::string> url;
  };
  const std::string long_path(2048 - std::string("https://github.com/").size(), 'p');
  const UrlCase urls[] = {
      {"gh's answer", "https://github.com/acme/tool/pull/7\n",
       "https://github.com/acme/tool/pull/7"},
      {"glab's answer, lines around it",
       "\nCreating merge request\r\n\n!1 title (ovrin)\n\t https://GitHub.com:8443/a/b/-/1\n",
       "https://GitHub.com:8443/a/b/-/1"},
      {"closing punctuation", "(see https://github.com/a/b/pull/1).",
       "https://github.com/a/b/pull/1"},
      {"2 KB exactly", "https://github.com/" + long_path + "\n", "https://github.com/" + long_path},
      {"one byte longer", "https://github.com/" + long_path + "p\n", std::nullopt},
      {"no address", "done\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"http", "http://github.com/a/b/pull/1\n", std::nullopt},
      {"another host", "https://github.com.evil.test/a/b/pull/1\n", std::nullopt},
      {"a subdomain", "https://eu.github.com/a/b/pull/1\n", std::nullopt},
      {"user information", "https://github.com@evil.test/a/b\n", std::nullopt},
      {"a port that is no port", "https://github.com:x@evil.test/\n", std::nullopt},
      {"two addresses", "https://github.com/a/b/pull/1\nhttps://github.com/a/b/pull/2\n",
       std::nullopt},
      {"a second mark of another scheme", "https://github.com/a/b/pull/1 ftp://x\n", std::nullopt},
      {"glued to text", "open:https://github.com/a/b/pull/1\n", std::nullopt},
      {"an escape sequence elsewhere", "\x1b[2J\nhttps://github.com/a/b/pull/1\n", std::nullopt},
      {"a hyperlink escape",
       "\x1b]8;;https://evil.test/\x1b\\https://github.com/a/b/pull/1\x1b]8;;\x1b\\\n",
       std::nullopt},
      {"a C1 control", "https://github.com/a/b/pull/1\u009b2J\n", std::nullopt},
      {"a bell", "\ahttps://github.com/a/b/pull/1\n", std::nullopt},
      {"non-ASCII in the address", "https://github.com/a/b/pull/1\u00a0x\n", std::nullopt},
  };
  for (const UrlCase& c : urls)
    EXPECT_EQ(review_request_address(c.text, "github.com"), c.url) << c.name;
  EXPECT_EQ(review_request_address("https://github.com/a/b/pull/1\n", ""), std::nullopt);
  EXPECT_EQ(review_request_address(std::string(64 * 1024, ' ') + "https://github.com/a/b/pull/1",
                                   "github.com"),
            std::nullopt);

  struct LineCase {
    std::string text;
    std::string line;
  };
  const LineCase lines[] = {
      {"\n  \r\n  HTTP 422: Validation Failed  \r\nmore", "HTTP 422: Validation Failed"},
      {"\x1b]0;owned\x07 failed\x1b[0m", "\\u{1b}]0;owned\\u{7} failed\\u{1b}[0m"},
      {" \n\n", "failed with no output"},
      {std::string(400, 'z'), std::string(300, 'z')},
  };
  for (const LineCase& c : lines)
    EXPECT_EQ(first_output_line(c.text), c.line) << c.text;
}

// A run of `tool` whose person's checkout has `trunk` as its default branch,
// with tests/fakes first on the PATH and the stand-ins recording each call.
struct Requesting {
  testing::TempDir dir;
  fs::path person = dir / "tool";
  fs::path calls = dir / "calls";
  testing::ScopedEnv env;
  RunContext context;
  std::string published;

  Requesting() {
    const char* path = std::getenv("PATH");
    env.set("PATH", std::string(OVRIN_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    env.set("OVRIN_FAKE_FORGE_RECORD", calls.string());
    env.unset("OVRIN_FAKE_FORGE_STDOUT").unset("OVRIN_FAKE_FORGE_STDERR");
    env.unset("OVRIN_FAKE_FORGE_EXIT").unset("OVRIN_FAKE_FORGE_IGNORE_STDIN");
    env.set("GH_TOKEN", "gh-token").set("GITHUB_TOKEN", "github-token");
    env.set("GITLAB_TOKEN", "gitlab-token");
    env.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
    testing::init_repo(person, "trunk");
    testing::commit_file(person, "a.txt", "a\n", "first");
    // The run published `ovrin` here, at the commit its record names.
    testing::git(person, {"branch", "ovrin"});
    published = testing::git(person, {"rev-parse", "ovrin"});
    auto home = std::make_shared<workspace::Workspace>();
    home->registry.root = dir.path().string();
    home->registry.repos["tool"] = workspace::RepoEntry{person.string()};
    context.workspace = home;
    context.repo = "tool";
    context.record = RunRecordBuilder()
                         .repo("tool")
                         .task("0007")
                         .prompt("Fix the parser")
                         .commits(1)
                         .iteration(1)
                         .final_text("Fixed it.")
                         .pushed(true)
                         .published_tip(published)
                         .build();
    context.run_dir = dir / "run";
    fs::create_directories(context.run_dir);
  }

  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> found;
    for (int n = 1; fs::exists(calls / fmt::format("call-{}.json", n)); ++n)
      found.push_back(
          nlohmann::json::parse(testing::read_text(calls / fmt::format("call-{}.json", n))));
    return found;
  }

  std::vector<std::string> log() const {
    std::vector<std::string> messages;
    const std::string log = workspace::read_run_log(context.run_dir);
    for (const std::string_view line : text::split_lines(log))
      messages.emplace_back(line.substr(std::min<std::size_t>(11, line.size())));
    return messages;
  }
};

TEST(OpenReviewRequest, RunsGhOrGlabWithTheBodyOnStandardInput) {
  struct Case {
    const char* remote;
    Forge forge;
    std::vector<std::string> argv; // the body stands in for "{body}"
    const char* logged;
  };
  const std::string title = "ovrin/task: task 0007 — Fix the parser";
  const Case cases[] = {
      {"git@github.com:acme/tool.git",
       Forge::unset,
       {"pr", "create", "--repo", "github.com/acme/tool", "--head", "ovrin", "--base", "trunk",
        "--title", title, "--body-file", "-"},
       "opened pull request: https://github.com/acme/tool/pull/1"},
      {"https://gitlab.com/group/sub/tool.git",
       Forge::unset,
       {"mr", "create", "--repo", "https://gitlab.com/group/sub/tool.git", "--source-branch",
        "ovrin", "--target-branch", "trunk", "--title", title, "--description", "{body}", "--yes",
        "--no-editor"},
       "opened merge request: https://gitlab.com/group/sub/tool/-/merge_requests/1"},
      // The repository's setting names the forge its own host does not.
      {"ssh://git@git.example.org/acme/tool.git",
       Forge::gitlab,
       {"mr", "create", "--repo", "ssh://git@git.example.org/acme/tool.git", "--source-branch",
        "ovrin", "--target-branch", "trunk", "--title", title, "--description", "{body}", "--yes",
        "--no-editor"},
       "opened merge request: https://git.example.org/acme/tool/-/merge_requests/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    Requesting r;
    r.context.spec.push_remote = c.remote;
    r.context.spec.forge = c.forge;
    open_review_request(r.context);

    const std::string body = pr_body(r.context.record);
    std::vector<std::string> argv = c.argv;
    for (std::string& arg : argv)
      if (arg == "{body}") arg = body;
    const std::vector<nlohmann::json> calls = r.recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), argv);
    EXPECT_EQ(calls[0]["stdin"], body);
    EXPECT_EQ(calls[0]["cwd"], fs::current_path().string());
    // The forge tokens reach these calls, unlike a gate's.
    EXPECT_EQ(calls[0]["env"], (nlohmann::json{{"GH_TOKEN", "gh-token"},
                                               {"GITHUB_TOKEN", "github-token"},
                                               {"GITLAB_TOKEN", "gitlab-token"}}));
    EXPECT_EQ(r.log(), std::vector<std::string>{c.logged});
    const std::string logged = c.logged;
    EXPECT_EQ(r.context.record.pr_url, logged.substr(logged.find("https://")));
  }
}

TEST(OpenReviewRequest, EveryAnswerOfTheProgramIsLogged) {
  struct Case {
    const char* name;
    const char* remote;
    std::optional<std::string> out, err;
    const char* exit;
    const char* logged;
    std::optional<std::string> pr_url;
  };
  const Case cases[] = {
      {"progress on stderr, the address on stdout", "git@github.com:acme/tool.git",
       "https://github.com/acme/tool/pull/7).\n", "Creating pull request for ovrin\n", "0",
       "opened pull request: https://github.com/acme/tool/pull/7",
       "https://github.com/acme/tool/pull/7"},
      // Standard error carries notices (a new release, say) with addresses of
      // their own: the request's address is only ever read from the output.
      {"the address only on stderr", "git@github.com:acme/tool.git", "",
       "see https://github.com/acme/tool/pull/9\n", "0",
       "opened a pull request — its address could not be read from what `gh` printed",
       std::nullopt},
      {"no address at all", "git@github.com:acme/tool.git", "done\n", "", "0",
       "opened a pull request — its address could not be read from what `gh` printed",
       std::nullopt},
      {"not logged in", "git@github.com:acme/tool.git", "some output\n",
       "To get started with GitHub CLI, please run:  gh auth login\nAlternatively, populate the "
       "GH_TOKEN environment variable with a GitHub API authentication token.\n",
       "4",
       "opening the pull request failed: gh: To get started with GitHub CLI, please run:  gh "
       "auth login",
       std::nullopt},
      {"a blank error, then the output", "git@github.com:acme/tool.git", "on stdout\n", "\n  \n",
       "1", "opening the pull request failed: gh: on stdout", std::nullopt},
      {"a silent failure", "git@gitlab.com:acme/tool.git", "", "", "1",
       "opening the merge request failed: glab: failed with no output", std::nullopt},
      {"no owner and name", "https://github.com/tool", std::nullopt, std::nullopt, "0",
       "opening the pull request failed: no owner/repo could be read out of "
       "`https://github.com/tool`",
       std::nullopt},
      {"a forge without review requests", "/srv/git/tool", std::nullopt, std::nullopt, "0",
       "/srv/git/tool has no review requests — fetch ovrin and read it", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requesting r;
    if (c.out) r.env.set("OVRIN_FAKE_FORGE_STDOUT", *c.out);
    if (c.err) r.env.set("OVRIN_FAKE_FORGE_STDERR", *c.err);
    r.env.set("OVRIN_FAKE_FORGE_EXIT", c.exit);
    r.context.spec.push_remote = c.remote;
    open_review_request(r.context);
    EXPECT_EQ(r.log(), std::vector<std::string>{c.logged});
    EXPECT_EQ(r.context.record.pr_url, c.pr_url);
    EXPECT_EQ(r.recorded().size(), c.out || c.err ? 1u : 0u);
  }
}

// A password written into the remote's URL is not handed to glab, whose
// arguments every local user can list, and nothing the program prints puts
// it in the permanent log.
TEST(OpenReviewRequest, APasswordInTheRemotesUrlReachesNeitherGlabNorTheLog) {
  const std::string remote = "https://oauth2:s3cret@gitlab.com/group/tool.git";
  struct Case {
    const char* name;
    std::string err;
    const char* exit;
    const char* logged;
  };
  const Case cases[] = {
      {"opened", "", "0", "opened merge request: https://gitlab.com/group/tool/-/merge_requests/1"},
      {"refused, the URL echoed", "could not reach " + remote + "\n", "1",
       "opening the merge request failed: glab: could not reach "
       "https://oauth2:***@gitlab.com/group/tool.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requesting r;
    if (!c.err.empty())
      r.env.set("OVRIN_FAKE_FORGE_STDERR", c.err).set("OVRIN_FAKE_FORGE_STDOUT", "");
    r.env.set("OVRIN_FAKE_FORGE_EXIT", c.exit);
    r.context.spec.push_remote = remote;
    open_review_request(r.context);

    EXPECT_EQ(r.log(), std::vector<std::string>{c.logged});
    const std::vector<nlohmann::json> calls = r.recorded();
    ASSERT_EQ(calls.size(), 1u);
    const auto argv = calls[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "https://oauth2@gitlab.com/group/tool.git") -
                  argv.begin(),
              3);
    for (const std::string& arg : argv)
      EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
  }
}

// `gh` quotes the token it was given in its failure, at a place where the
// first line's cut to 300 characters falls inside it: the log holds the
// marker's start, none of the value's. The body the forge receives quotes
// the model's account, which is masked as well.
TEST(OpenReviewRequest, ATokenTheProgramQuotesOrTheBodyHoldsIsMasked) {
  const std::string token = "ghp_review0123456789abcdef";
  Requesting r;
  const testing::KnownSecrets known({secrets::Secret{"GH_TOKEN", token}});
  r.context.record.final_text = "Fixed it with " + token + ".";
  r.env.set("OVRIN_FAKE_FORGE_STDERR", std::string(290, 'e') + token + "\n")
      .set("OVRIN_FAKE_FORGE_STDOUT", "")
      .set("OVRIN_FAKE_FORGE_EXIT", "1");
  r.context.spec.push_remote = "git@github.com:acme/tool.git";
  open_review_request(r.context);

  EXPECT_EQ(r.log(), std::vector<std::string>{"opening the pull request failed: gh: " +
                                              std::string(290, 'e') + "[masked GH"});
  const std::vector<nlohmann::json> calls = r.recorded();
  ASSERT_EQ(calls.size(), 1u);
  const std::string body = calls[0]["stdin"];
  EXPECT_NE(body.find("Fixed it with [masked GH_TOKEN]."), std::string::npos) << body;
  EXPECT_EQ(body.find(token), std::string::npos) << body;
}

// Whatever the program prints that is not one clean address on the remote's
// host is never recorded as the request's address, and none of it reaches
// the log raw.
TEST(OpenReviewRequest, AnAnswerThatIsNotOneCleanAddressOnTheHostIsNotRecorded) {
  struct Case {
    const char* name;
    const char* remote;
    std::string out, err;
    const char* exit;
    const char* logged;
  };
  const char* const unread_gh =
      "opened a pull request — its address could not be read from what `gh` printed";
  const Case cases[] = {
      {"an escape sequence", "git@github.com:acme/tool.git",
       "\x1b[2K\rhttps://github.com/acme/tool/pull/1\x1b]0;hi\x07\n", "", "0", unread_gh},
      {"another host", "git@github.com:acme/tool.git",
       "https://github.example.test/acme/tool/pull/1\n", "", "0", unread_gh},
      {"two addresses", "git@github.com:acme/tool.git",
       "https://github.com/acme/tool/pull/1\nhttps://github.com/acme/tool/pull/2\n", "", "0",
       unread_gh},
      {"an over-long line", "git@github.com:acme/tool.git",
       "https://github.com/acme/tool/pull/1?" + std::string(4096, 'x') + "\n", "", "0", unread_gh},
      {"glab, styled, on another host", "git@gitlab.com:acme/tool.git",
       "\x1b[1m!1 title\x1b[0m\n https://gitlab.evil.test/acme/tool/-/merge_requests/1\n", "", "0",
       "opened a merge request — its address could not be read from what `glab` printed"},
      {"a failure that writes escapes", "git@github.com:acme/tool.git", "",
       "\x1b]0;pwned\x07\x1b[2Jdenied\n", "1",
       "opening the pull request failed: gh: \\u{1b}]0;pwned\\u{7}\\u{1b}[2Jdenied"},
  };
  // One repository for every case: each starts from an empty log.
  Requesting r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(r.context.run_dir / "log.txt");
    r.context.record.pr_url.reset();
    r.env.set("OVRIN_FAKE_FORGE_STDOUT", c.out).set("OVRIN_FAKE_FORGE_STDERR", c.err);
    r.env.set("OVRIN_FAKE_FORGE_EXIT", c.exit);
    r.context.spec.push_remote = c.remote;
    open_review_request(r.context);
    EXPECT_EQ(r.log(), std::vector<std::string>{c.logged});
    EXPECT_EQ(r.context.record.pr_url, std::nullopt);
  }
}

// `gh` leaving something behind that holds its output open (a sleeper here)
// is done when it exits: the request it opened counts, without waiting for
// the sleeper, let alone for the ten minutes a hung program is given.
TEST(OpenReviewRequest, AProgramIsDoneWhenItExitsWhateverHoldsItsOutput) {
  Requesting r;
  const fs::path bin = r.dir / "bin";
  fs::create_directories(bin);
  testing::write_text(bin / "gh", "#!/bin/sh\n"
                                  "cat >/dev/null\n"
                                  "echo https://github.com/acme/tool/pull/3\n"
                                  "sleep 3600 &\n"
                                  "exit 0\n");
  fs::permissions(bin / "gh", fs::perms::owner_all);
  r.env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  r.context.spec.push_remote = "git@github.com:acme/tool.git";
  open_review_request(r.context);
  EXPECT_EQ(r.log(),
            std::vector<std::string>{"opened pull request: https://github.com/acme/tool/pull/3"});
  EXPECT_EQ(r.context.record.pr_url, "https://github.com/acme/tool/pull/3");
}

TEST(OpenReviewRequest, NothingToAskOrNoOneToAskIsSilent) {
  for (const bool without_remote : {true, false}) {
    SCOPED_TRACE(without_remote ? "no push remote" : "an unregistered repository");
    Requesting r;
    if (without_remote) {
      r.context.spec.push_remote.reset();
    } else {
      r.context.spec.push_remote = "git@github.com:acme/tool.git";
      r.context.repo = "elsewhere";
    }
    open_review_request(r.context);
    EXPECT_EQ(r.log(), std::vector<std::string>{});
    EXPECT_EQ(r.recorded().size(), 0u);
  }
}

// After the run published `ovrin`, the assistant (running as the person) can
// move it in the person's repository. A request offers the branch as the
// run's work, so a branch that no longer holds the commit the run recorded,
// or a record that names none, is offered to nobody: no program runs, the
// log says why, and the person's repository is left as it is.
TEST(OpenReviewRequest, ABranchThatIsNotWhatTheRunPublishedIsNotOffered) {
  struct Case {
    const char* name;
    // Does the bad thing; returns what the log says after "not opening a
    // pull request: ".
    std::function<std::string(Requesting&)> arrange;
  };
  const Case cases[] = {
      {"moved by update-ref",
       [](Requesting& r) {
         const std::string tree = testing::git(r.person, {"rev-parse", "ovrin^{tree}"});
         const std::string evil =
             testing::git(r.person, {"commit-tree", tree, "-p", "ovrin", "-m", "tidy up"});
         testing::git(r.person, {"update-ref", "refs/heads/ovrin", evil});
         const git::AdvanceRefusal moved =
             git::moved_branch_refusal(r.person, "ovrin", r.published, evil);
         return moved.reason + " — " + moved.hint;
       }},
      {"deleted",
       [](Requesting& r) {
         testing::git(r.person, {"branch", "-D", "ovrin"});
         return "`ovrin` is gone from " + r.person.string() + " since a run published it at " +
                r.published.substr(0, 8);
       }},
      {"no commit recorded",
       [](Requesting& r) {
         r.context.record.published_tip.reset();
         return std::string("the run recorded no commit it published");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requesting r;
    r.context.spec.push_remote = "git@github.com:acme/tool.git";
    const std::string why = c.arrange(r);
    const std::string before = testing::repository_state(r.person);
    open_review_request(r.context);
    EXPECT_EQ(r.log(), std::vector<std::string>{"not opening a pull request: " + why});
    EXPECT_EQ(r.recorded().size(), 0u);
    EXPECT_EQ(r.context.record.pr_url, std::nullopt);
    EXPECT_EQ(testing::repository_state(r.person), before);
  }
}

TEST(OpenReviewRequest, AProgramThatCannotRunOrIsStoppedIsAFailedRequest) {
  {
    Requesting r;
    r.env.set("PATH", (r.dir / "empty").string());
    r.context.spec.push_remote = "git@github.com:acme/tool.git";
    open_review_request(r.context);
    ASSERT_EQ(r.log().size(), 1u);
    EXPECT_EQ(r.log()[0].rfind("opening the pull request failed: running `gh` — is it "
                               "installed and logged in?: ",
                               0),
              0u)
        << r.log()[0];
  }
  {
    Requesting r;
    r.context.spec.push_remote = "git@github.com:acme/tool.git";
    std::stop_source stop;
    stop.request_stop();
    open_review_request(r.context, stop.get_token());
    EXPECT_EQ(r.log(), std::vector<std::string>{"opening the pull request failed: waiting for "
                                                "the review-request CLI: stopped before it "
                                                "finished"});
    EXPECT_EQ(r.context.record.pr_url, std::nullopt);
  }
}

// A program that never reads its standard input and exits while a body
// larger than a pipe holds is still being written: the write fails quietly
// (no SIGPIPE, even where its action is the default) and the answer counts.
TEST(OpenReviewRequest, AProgramThatIgnoresTheBodyDoesNotEndTheRunner) {
  struct DefaultSigpipe {
    void (*saved)(int) = std::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigpipe() { std::signal(SIGPIPE, saved); }
  } sigpipe;
  Requesting r;
  r.env.set("OVRIN_FAKE_FORGE_IGNORE_STDIN", "1");
  r.context.record.gate = std::string(1 << 20, 'g');
  r.context.spec.push_remote = "git@github.com:acme/tool.git";
  open_review_request(r.context);
  EXPECT_EQ(r.log(),
            std::vector<std::string>{"opened pull request: https://github.com/acme/tool/pull/1"});
  ASSERT_EQ(r.recorded().size(), 1u);
  EXPECT_EQ(r.recorded()[0]["stdin"], nullptr);
}

} // namespace
} // namespace ovrin::run
