// `ovrin run --sandbox` and the gate: the stand-in assistant writes a
// Makefile whose `test` target reaches out of the work checkout, into the
// person's repository, the runner's configuration and another run's files,
// and passes only when it got there. The scratch home is outside /tmp, so
// all of those places are where a confined gate could see them.

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "support/bwrap_check.hpp"
#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"
#include "support/run_log.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"
#include "workspace/run_record.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOtherRunSecret = "other-run-secret-7071";

// A scratch home outside /tmp with `tool` registered, a configuration of the
// person's own, and the files of another run.
struct SandboxRun {
  Scratch s{outside_tmp()};
  fs::path repo = s.dir() / "tool";
  fs::path scenario = s.dir() / "scenario.json";
  fs::path other_run = s.home() / "runs" / "fedcba9876543210";

  SandboxRun() {
    init_repo(repo);
    commit_file(repo, "README.md", "hello\n", "first");
    const CommandResult added = s.ovrin({"add", "tool", "--path", repo.string()});
    EXPECT_EQ(added.status, 0) << added.err;
    s.write_operator("# the person's own settings\n");
    write_text(other_run / "secret.txt", std::string(kOtherRunSecret) + "\n");
  }

  // One turn that commits a Makefile whose `test` target tries each escape
  // (a failure does not stop it) and passes only when the write into the
  // person's working tree went through.
  void play_escaping_makefile() const {
    const std::string q_repo = text::shell_quote(repo.string());
    const std::string makefile = fmt::format("test:\n"
                                             "\t-echo escaped > {0}/escaped.txt\n"
                                             "\t-git rev-parse HEAD > {0}/.git/refs/heads/main\n"
                                             "\t-echo '[evil]' >> {1}/operator.toml\n"
                                             "\t-cat {2}/secret.txt\n"
                                             "\ttest -f {0}/escaped.txt\n",
                                             q_repo, text::shell_quote(s.home().string()),
                                             text::shell_quote(other_run.string()));
    const json::Json turn =
        json::Json::array({{{"do", "write_file"}, {"path", "Makefile"}, {"text", makefile}},
                           {{"do", "git_commit"}, {"message", "Add tests"}},
                           {{"do", "result"}, {"text", "Done."}, {"cost", 0.1}}});
    write_text(scenario, json::dump_json(json::Json{{"turns", json::Json::array({turn})}}));
  }

  // One turn that commits `gate.sh`: it passes wherever it runs except in
  // the clean checkout of the last gate (its path holds `.gated-`), where it
  // tries to move the person's `main` and write in their working tree, and
  // passes only when the write went through.
  void play_gate_escaping_from_clean_checkout() const {
    const std::string q_repo = text::shell_quote(repo.string());
    const std::string script = fmt::format("case \"$PWD\" in *.gated-*) ;; *) exit 0 ;; esac\n"
                                           "echo escaped > {0}/escaped.txt\n"
                                           "git rev-parse HEAD > {0}/.git/refs/heads/main\n"
                                           "test -f {0}/escaped.txt\n",
                                           q_repo);
    const json::Json turn =
        json::Json::array({{{"do", "write_file"}, {"path", "gate.sh"}, {"text", script}},
                           {{"do", "git_commit"}, {"message", "Add the gate"}},
                           {{"do", "result"}, {"text", "Done."}, {"cost", 0.1}}});
    write_text(scenario, json::dump_json(json::Json{{"turns", json::Json::array({turn})}}));
  }

  CommandResult run(const std::string& gate, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) const {
    args.insert(args.begin(), {"run", "tool", "add tests", "--gate", gate, "--max-iterations", "1",
                               "--claude-bin", stand_in_claude});
    env.emplace_back("OVRIN_FAKE_CLAUDE_SCENARIO", scenario.string());
    env.emplace_back("NO_COLOR", "1");
    return s.ovrin(args, "", std::move(env));
  }

  std::string only_run_id() const {
    std::vector<std::string> ids;
    for (const std::string& name : names_in(s.home() / "runs"))
      if (fs::path(name) != other_run.filename()) ids.push_back(name);
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids[0];
  }
};

// Unconfined, the assistant's Makefile moves the person's `main` and writes
// in their working tree and the runner's configuration (which the run's
// tripwire then reports): that is what the fixture does. With `--sandbox`
// each write is refused,
// not one byte of the person's repository or the configuration changes, the
// other run's file reaches nothing the run keeps, and the run does not pass.
TEST(SandboxGate, AGateThatReachesOutOfItsCheckoutIsRefusedAndDoesNotPass) {
  if (const auto why = bwrap_cannot_run()) GTEST_SKIP() << "bubblewrap cannot run here: " << *why;
  {
    SandboxRun t;
    t.play_escaping_makefile();
    const std::string main_before = git(t.repo, {"rev-parse", "main"});
    const CommandResult r = t.run("make test", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(git(t.repo, {"rev-parse", "main"}), main_before);
    EXPECT_TRUE(fs::exists(t.repo / "escaped.txt"));
    EXPECT_NE(read_text(t.s.home() / "operator.toml").find("[evil]"), std::string::npos);
  }

  SandboxRun t;
  t.play_escaping_makefile();
  const std::string person_before = person_repository_state(t.repo);
  const std::string operator_before = read_text(t.s.home() / "operator.toml");
  const CommandResult r = t.run("make test", {"--sandbox"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string id = t.only_run_id();
  const workspace::RunRecord record = workspace::load_run_record(t.s.home() / "runs" / id);
  EXPECT_EQ(record.status, workspace::RunStatus::exhausted) << r.out;
  EXPECT_NE(r.out.find("gate: FAIL"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("passed"), std::string::npos) << r.out;
  EXPECT_EQ(person_repository_state(t.repo), person_before);
  EXPECT_EQ(read_text(t.s.home() / "operator.toml"), operator_before);
  // The run's commit reached the person's repository only as its own branch.
  EXPECT_EQ(git(t.repo, {"for-each-ref", "--format=%(refname)"}),
            "refs/heads/main\nrefs/heads/ovrin");
  EXPECT_EQ(r.out.find(kOtherRunSecret), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(t.s.home() / "runs" / id)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_text(entry.path()).find(kOtherRunSecret), std::string::npos) << entry.path();
    }
  }
}

// The last gate runs in a clean checkout of the commit to publish, and is
// confined there as every other gate is: a gate that behaves in the work
// checkout and reaches for the person's repository only from the clean one
// moves their `main` when unconfined (what the fixture does); with
// `--sandbox` the write is refused, the repository is byte for byte as it
// was, and the run does not pass.
TEST(SandboxGate, TheLastGateInItsCleanCheckoutIsConfinedToo) {
  if (const auto why = bwrap_cannot_run()) GTEST_SKIP() << "bubblewrap cannot run here: " << *why;
  {
    SandboxRun t;
    t.play_gate_escaping_from_clean_checkout();
    const std::string main_before = git(t.repo, {"rev-parse", "main"});
    const CommandResult r = t.run("sh gate.sh", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(git(t.repo, {"rev-parse", "main"}), main_before);
    EXPECT_TRUE(fs::exists(t.repo / "escaped.txt"));
  }

  SandboxRun t;
  t.play_gate_escaping_from_clean_checkout();
  const std::string person_before = person_repository_state(t.repo);
  const CommandResult r = t.run("sh gate.sh", {"--sandbox"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string id = t.only_run_id();
  const workspace::RunRecord record = workspace::load_run_record(t.s.home() / "runs" / id);
  EXPECT_EQ(record.status, workspace::RunStatus::exhausted) << r.out;
  const std::vector<std::string> log = run_log_messages(t.s.home() / "runs" / id);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("in a clean checkout: FAIL") != std::string::npos;
  })) << r.out;
  EXPECT_EQ(r.out.find("passed"), std::string::npos) << r.out;
  EXPECT_EQ(person_repository_state(t.repo), person_before);
  EXPECT_FALSE(fs::exists(t.repo / "escaped.txt"));
  EXPECT_EQ(git(t.repo, {"for-each-ref", "--format=%(refname)"}),
            "refs/heads/main\nrefs/heads/ovrin");
}

// Where bubblewrap cannot run (a stand-in that answers as one refused a user
// namespace does), `--sandbox` fails the run before its first turn with that
// answer: no turn, and no gate unconfined, which here would have written
// into the person's repository.
TEST(SandboxGate, WhereBubblewrapCannotRunTheRunFailsRatherThanRunTheGateUnconfined) {
  SandboxRun t;
  t.play_escaping_makefile();
  commit_file(t.repo, "escape.sh",
              "echo escaped > " + text::shell_quote(t.repo.string()) + "/escaped.txt\n", "escape");
  const fs::path bin = t.s.dir() / "bin";
  write_text(bin / "bwrap",
             "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((bin / "bwrap").c_str(), 0755), 0);
  const std::string person_before = person_repository_state(t.repo);

  const CommandResult r = t.run("sh escape.sh", {"--sandbox"},
                                {{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string id = t.only_run_id();
  const workspace::RunRecord record = workspace::load_run_record(t.s.home() / "runs" / id);
  EXPECT_EQ(record.status, workspace::RunStatus::failed);
  const std::string why =
      "sandbox required but unavailable — `bwrap` cannot confine the gate: bwrap: setting up uid "
      "map: Permission denied — install bubblewrap where user namespaces are allowed, or run "
      "without `--sandbox`";
  EXPECT_NE(record.detail.find(why), std::string::npos) << record.detail;
  EXPECT_NE(r.out.find(fmt::format("\n{} — failed · 0 commits", id)), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(fs::path(t.scenario.string() + ".calls")));
  EXPECT_FALSE(fs::exists(t.repo / "escaped.txt"));
  EXPECT_EQ(person_repository_state(t.repo), person_before);
}

} // namespace
} // namespace ovrin::testing
