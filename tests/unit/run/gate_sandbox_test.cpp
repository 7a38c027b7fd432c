// The gate of a run with `--sandbox`, confined by bubblewrap, in a scratch
// home outside /tmp: the person's repository, the runner's home and the other
// run are all where a confined gate could see them, so what it is refused is
// refused by the confinement, not missed because the path was not there.

#include "base/text.hpp"
#include "run/gate.hpp"
#include "run/gate_sandbox.hpp"
#include "run/preparation.hpp"
#include "support/bwrap_check.hpp"
#include "support/error_of.hpp"
#include "support/git_fixture.hpp"
#include "support/run_record_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr std::string_view kOwnRun = "0123456789abcdef";
constexpr std::string_view kOtherRunSecret = "other-run-secret-5141";
constexpr std::string_view kKeySecret = "ssh-key-secret-2718";

// A home with the person's repository `app` under the registry's root ~/src,
// the runner's home in ~/.ovrin with its configuration and another run's
// files, a key in ~/.ssh, and the directory of this run.
class ConfinedGate : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("HOME", home_.string());
    testing::init_repo(repo_);
    testing::commit_file(repo_, "README.md", "hello\n", "first");
    write_text(runner_ / "operator.toml", "# the person's settings\n");
    write_text(other_run_ / "secret.txt", std::string(kOtherRunSecret) + "\n");
    write_text(home_ / ".ssh" / "id_ed25519", std::string(kKeySecret) + "\n");
    write_text(home_ / "notes.txt", "notes in the home\n");
    fs::create_directories(run_dir_);
  }

  RunContext context(std::string gate) const {
    RunContext c;
    c.spec.sandbox = true;
    c.spec.gate = std::move(gate);
    c.repo = "app";
    c.record = testing::RunRecordBuilder().id(std::string(kOwnRun)).build();
    c.run_dir = run_dir_;
    c.checkout = run_dir_ / "app";
    workspace::Registry registry;
    registry.root = "~/src";
    registry.repos["app"] = {};
    c.workspace =
        std::make_shared<const workspace::Workspace>(workspace::Workspace{runner_, registry});
    return c;
  }

  // `text` with $REPO, $RUNNER and $OTHER standing for those places.
  std::string filled(std::string text) const {
    for (const auto& [slot, path] : {std::pair{"$REPO", repo_}, std::pair{"$RUNNER", runner_},
                                     std::pair{"$OTHER", other_run_}})
      for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot))
        text.replace(at, std::string_view(slot).size(), text::shell_quote(path.string()));
    return text;
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_{testing::outside_tmp()};
  fs::path home_ = dir_ / "home";
  fs::path repo_ = home_ / "src" / "app";
  fs::path runner_ = home_ / ".ovrin";
  fs::path run_dir_ = runner_ / "runs" / std::string(kOwnRun);
  fs::path other_run_ = runner_ / "runs" / "fedcba9876543210";
};

// Each thing a gate the assistant wrote might try outside its checkout, the
// gate passing only when it got through: each is refused, nothing it tried
// to read reaches its output, and not one byte of the home changed (the
// person's refs, index and working tree, the runner's configuration and the
// other run among it).
TEST_F(ConfinedGate, RefusesEveryEscapeAndLeavesTheHomeAsItWas) {
  if (const auto why = testing::bwrap_cannot_run())
    GTEST_SKIP() << "bubblewrap cannot run here: " << *why;
  RunContext c = context("true");
  prepare_work_checkout(c);
  const std::string main_tip = testing::git(repo_, {"rev-parse", "main"});
  const std::string before = testing::tree_state(home_);

  const struct {
    const char* name;
    std::string attempt;
  } cases[] = {
      {"a file in the person's working tree", "echo escaped > $REPO/escaped.txt"},
      {"the person's main", "git rev-parse HEAD^{tree} > $REPO/.git/refs/heads/main"},
      {"the person's index", ": > $REPO/.git/index"},
      {"the runner's configuration", "echo '[evil]' >> $RUNNER/operator.toml"},
      {"another run's files", "cat $OTHER/secret.txt"},
      {"the machine's keys", "cat ~/.ssh/id_ed25519"},
      {"a new file in the home", "echo planted > ~/planted.txt"},
      {"the run's own records beside the checkout", "echo planted > ../planted.txt"},
  };
  for (const auto& t : cases) {
    c.spec.gate = filled(t.attempt) + " && echo GOT-THROUGH";
    const GateResult result = run_gate(c);
    EXPECT_FALSE(result.pass) << t.name << ": " << result.output;
    EXPECT_EQ(result.output.find("GOT-THROUGH"), std::string::npos) << t.name;
    EXPECT_EQ(result.output.find(kOtherRunSecret), std::string::npos) << t.name;
    EXPECT_EQ(result.output.find(kKeySecret), std::string::npos) << t.name;
  }
  EXPECT_EQ(testing::tree_state(home_), before);
  EXPECT_EQ(testing::git(repo_, {"rev-parse", "main"}), main_tip);
}

// The confinement keeps the gate working: it writes in its checkout and its
// private /tmp, git finds the objects the checkout borrows, and the rest of
// the home reads as it is. The person's repository shows only those
// objects, the runner's configuration shows nothing, and a write where the
// path is plainly visible fails as the read-only system it is.
TEST_F(ConfinedGate, WritesInItsCheckoutAndTmpAndSeesTheRestReadOnly) {
  if (const auto why = testing::bwrap_cannot_run())
    GTEST_SKIP() << "bubblewrap cannot run here: " << *why;
  RunContext c = context("true");
  prepare_work_checkout(c);
  c.spec.gate = filled("echo built > out.txt && echo t > /tmp/t && echo t > \"$TMPDIR/t2\" && "
                       "git log --format=%s && cat ~/notes.txt && ls -A $REPO/.git && "
                       "! test -e $REPO/README.md && ! test -s $RUNNER/operator.toml && "
                       "{ echo x >> ~/notes.txt || echo notes-refused; }");
  const GateResult result = run_gate(c);
  EXPECT_TRUE(result.pass) << result.output;
  EXPECT_EQ(read_text(c.checkout / "out.txt"), "built\n");
  EXPECT_NE(result.output.find("first\nnotes in the home\nobjects\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("notes-refused"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Read-only file system"), std::string::npos) << result.output;
  EXPECT_EQ(read_text(home_ / "notes.txt"), "notes in the home\n");
}

// Where bubblewrap cannot run (here a stand-in that answers as one refused a
// user namespace does), a run that asked for the sandbox fails its
// preparation with bubblewrap's answer, before any turn; and a gate run
// anyway does not run at all, confined or not.
TEST_F(ConfinedGate, WhereBubblewrapCannotRunTheRunFailsAndTheGateNeverRunsUnconfined) {
  const fs::path bin = dir_ / "bin";
  write_text(bin / "bwrap",
             "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((bin / "bwrap").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path));

  RunContext c = context("touch ran");
  EXPECT_EQ(testing::error_of([&] { prepare_work_checkout(c); }),
            "sandbox required but unavailable — `bwrap` cannot confine the gate: bwrap: setting "
            "up uid map: Permission denied — install bubblewrap where user namespaces are "
            "allowed, or run without `--sandbox`");

  const GateResult result = run_gate(c);
  EXPECT_FALSE(result.pass);
  EXPECT_EQ(result.output, "bwrap: setting up uid map: Permission denied");
  EXPECT_FALSE(fs::exists(c.checkout / "ran"));
}

// Without the switch the gate runs as it always has, with the machine's /tmp.
TEST_F(ConfinedGate, WithoutTheSandboxTheGateIsNotConfined) {
  const fs::path bin = dir_ / "bin";
  write_text(bin / "bwrap", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod((bin / "bwrap").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path));
  RunContext c = context("true");
  c.spec.sandbox = false;
  prepare_work_checkout(c);
  c.spec.gate = "echo unconfined > out.txt";
  EXPECT_TRUE(run_gate(c).pass);
  EXPECT_EQ(read_text(c.checkout / "out.txt"), "unconfined\n");
}

} // namespace
} // namespace ovrin::run
