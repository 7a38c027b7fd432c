// A password written into a remote's URL is shown nowhere: not in what a
// command prints, not in a run's permanent log or record, whichever road the
// URL took (`add --from`, `--remote`, a stanza's `remote`) and however the
// network step failed.

#include "base/process.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "s3cret";

// tests/fakes/git_http_server.py on loopback, serving `root` only to a token
// nobody here has: every request with other credentials is refused with a
// 401 challenge.
class RefusingServer {
public:
  explicit RefusingServer(const fs::path& root) {
    process::SpawnOptions options;
    options.argv = {"python3", std::string(OVRIN_FAKES_DIR) + "/git_http_server.py",
                    "--root",  root.string(),
                    "--token", "nobody-has-this"};
    options.cwd = root;
    options.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    options.out = process::Stdio::Pipe;
    child_.emplace(process::Child::spawn(options));
    // The server names its port on its first line.
    process::LineReader reader(child_->stdout_fd());
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (reader.read_line(line, deadline) != process::LineReader::Result::Line)
      throw std::runtime_error("the git HTTP server did not start");
    port_ = std::stoi(line);
  }
  int port() const { return port_; }

private:
  std::optional<process::Child> child_;
  int port_ = 0;
};

struct Seen {
  std::string where;
  std::string text;
};

void expect_no_password(const std::vector<Seen>& seen) {
  for (const Seen& s : seen)
    EXPECT_EQ(s.text.find(kPassword), std::string::npos) << s.where << ":\n" << s.text;
}

// Every command that names a remote, with a URL carrying a password to a
// loopback server that refuses it, and one that libgit2 cannot even parse.
TEST(UrlPassword, NoCommandShowsIt) {
  Scratch s;
  const fs::path served = s.dir() / "served";
  fs::create_directories(served);
  git(served, {"init", "-q", "--bare", "x.git"});
  RefusingServer server(served);
  const std::string refused =
      fmt::format("http://user:{}@127.0.0.1:{}/x.git", kPassword, server.port());
  const std::string shown = fmt::format("http://user:***@127.0.0.1:{}/x.git", server.port());
  const std::string malformed = fmt::format("https://user:{}@127.0.0.1:/x.git", kPassword);
  // A stanza's remote that is none of the checkout's remotes is fetched by URL.
  const std::string stanza_remote =
      fmt::format("http://user:{}@127.0.0.1:{}/y.git", kPassword, server.port());
  const std::string stanza_shown = fmt::format("http://user:***@127.0.0.1:{}/y.git", server.port());
  for (const char* name : {"web", "odd"}) {
    init_repo(s.dir() / name);
    commit_file(s.dir() / name, "README.md", "hello\n", "first");
  }

  struct Step {
    std::string label;
    std::vector<std::string> args;
    int status;
    std::string must_show;          // in standard output or error
    std::string operator_toml = {}; // written before the step when not empty
  };
  const std::string stanza = fmt::format("[repos.web]\nremote = \"{}\"\n", stanza_remote);
  const std::vector<Step> steps = {
      {"add --from",
       {"add", "cloned", "--path", (s.dir() / "cloned").string(), "--from", refused},
       1,
       "cloning " + shown},
      {"add --remote",
       {"add", "web", "--path", (s.dir() / "web").string(), "--remote", refused},
       0,
       "remote: " + shown + " (other)\n"},
      {"add --remote, malformed",
       {"add", "odd", "--path", (s.dir() / "odd").string(), "--remote", malformed},
       0,
       "https://user:***@127.0.0.1:/x.git"},
      {"list", {"list"}, 0, "web  " + shown + "\n"},
      {"sync, refused", {"sync", "web"}, 1, "web: FAILED — fetching main from origin: "},
      {"sync, malformed", {"sync", "odd"}, 1, "malformed URL 'https://user:***@127.0.0.1:/x.git'"},
      {"sync from a stanza's remote",
       {"sync", "web"},
       1,
       "web: FAILED — fetching main from " + stanza_shown + ": ",
       stanza},
      {"listing a stanza's remote", {"list"}, 0, "web  " + stanza_shown + "\n"},
      {"config listing", {"config", "web"}, 0, "  remote       " + stanza_shown + "\n"},
      {"config --remote",
       {"config", "web", "--remote", refused},
       0,
       "  remote = \"" + shown + "\"\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    if (!step.operator_toml.empty()) s.write_operator(step.operator_toml);
    const CommandResult r = s.ovrin(step.args);
    EXPECT_EQ(r.status, step.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(step.must_show), std::string::npos) << r.out << r.err;
    expect_no_password({{"stdout", r.out}, {"stderr", r.err}});
  }
}

// A run that syncs from the remote and pushes its branch there: both fail
// against the refusing server, and the permanent log, the record and the
// run's output say so with the password masked, naming the password in the
// URL (not a credential helper) as what was refused.
TEST(UrlPassword, ARunsLogAndRecordNeverHoldIt) {
  Scratch s;
  const fs::path served = s.dir() / "served";
  fs::create_directories(served);
  git(served, {"init", "-q", "--bare", "x.git"});
  RefusingServer server(served);
  const std::string refused =
      fmt::format("http://user:{}@127.0.0.1:{}/x.git", kPassword, server.port());
  const std::string shown = fmt::format("http://user:***@127.0.0.1:{}/x.git", server.port());
  const fs::path repo = s.dir() / "tool";
  init_repo(repo);
  commit_file(repo, "README.md", "hello\n", "first");
  ASSERT_EQ(s.ovrin({"add", "tool", "--path", repo.string(), "--remote", refused}).status, 0);
  s.write_operator("[remote]\nsync = true\n");
  const fs::path scenario = s.dir() / "scenario.json";
  write_text(scenario, R"({"turns": [[{"do": "write_file", "path": "fixed.txt", "text": "ok\n"},
                                     {"do": "result", "text": "Created fixed.txt.", "cost": 0.1}]]})");

  const CommandResult r = s.ovrin({"run", "tool", "create fixed.txt", "--gate", "test -f fixed.txt",
                                   "--claude-bin", stand_in_claude, "--push-remote"},
                                  "", {{"OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string()}});
  ASSERT_EQ(names_in(s.home() / "runs").size(), 1u) << r.out << r.err;
  const fs::path run_dir = s.home() / "runs" / names_in(s.home() / "runs").at(0);
  const std::string log = read_text(run_dir / "log.txt");
  expect_no_password({{"stdout", r.out},
                      {"stderr", r.err},
                      {"log.txt", log},
                      {"run.json", read_text(run_dir / "run.json")}});
  EXPECT_NE(log.find("remote sync failed, using the local base: fetching main from origin"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("remote push failed: authentication failed — 127.0.0.1:{} "
                                 "refused the password written in the remote's URL `{}`",
                                 server.port(), shown)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the configured git credential helper"), std::string::npos) << log;
}

} // namespace
} // namespace ovrin::testing
