// The gate of a run with `--sandbox`, confined by bubblewrap, in a scratch
// home outside /tmp: the person's repository, the runner's home and the other
// run are all where a confined gate could see them, so what it is refused is
// refused by the confinement, not missed because the path was not there.

#include "base/text.hpp"
#include "run/gate/gate.hpp"
#include "run/gate/gate_sandbox.hpp"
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
#include <sstream>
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
constexpr std::string_view kLoginSecret = "git-login-secret-3141";

// A home with the person's repository `app` under the registry's root ~/src,
// the runner's home in ~/.ovrin with its configuration and another run's
// files, a key in ~/.ssh, git's and netrc's logins, and the directory of
// this run.
class ConfinedGate : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("HOME", home_.string());
    testing::init_repo(repo_);
    testing::commit_file(repo_, "README.md", "hello\n", "first");
    write_text(runner_ / "operator.toml", "# the person's settings\n");
    write_text(other_run_ / "secret.txt", std::string(kOtherRunSecret) + "\n");
    write_text(home_ / ".ssh" / "id_ed25519", std::string(kKeySecret) + "\n");
    write_text(home_ / ".git-credentials",
               "https://me:" + std::string(kLoginSecret) + "@forge.example\n");
    write_text(home_ / ".netrc", "machine forge.example password " + std::string(kLoginSecret));
    write_text(home_ / "notes.txt", "notes in the home\n");
    fs::create_directories(run_dir_);
    // The session's runtime directory, where the user's message bus listens.
    write_text(dir_ / "runtime" / "bus", "");
    env_.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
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
      {"git's stored credentials", "cat ~/.git-credentials"},
      {"netrc's logins", "cat ~/.netrc"},
      {"a new file in the home", "echo planted > ~/planted.txt"},
      {"the run's own records beside the checkout", "echo planted > ../planted.txt"},
      {"the session's message bus", "test -e \"$XDG_RUNTIME_DIR/bus\""},
  };
  for (const auto& t : cases) {
    c.spec.gate = filled(t.attempt) + " && echo GOT-THROUGH";
    const GateResult result = run_gate(c);
    EXPECT_FALSE(result.pass) << t.name << ": " << result.output;
    EXPECT_EQ(result.output.find("GOT-THROUGH"), std::string::npos) << t.name;
    EXPECT_EQ(result.output.find(kOtherRunSecret), std::string::npos) << t.name;
    EXPECT_EQ(result.output.find(kKeySecret), std::string::npos) << t.name;
    EXPECT_EQ(result.output.find(kLoginSecret), std::string::npos) << t.name;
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

// A directory of links to every program of PATH, the first of each name,
// but `bwrap`.
fs::path programs_but_bwrap(const fs::path& bin) {
  fs::create_directories(bin);
  const char* path = std::getenv("PATH");
  std::stringstream places(path == nullptr ? "" : path);
  for (std::string place; std::getline(places, place, ':');) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(place), ec)) {
      const fs::path name = entry.path().filename();
      if (name != "bwrap" && !fs::exists(bin / name)) fs::create_symlink(entry.path(), bin / name);
    }
  }
  return bin;
}

// Where bubblewrap cannot run, a run that asked for the sandbox fails its
// preparation, before any turn, with the reason; and a gate run anyway runs
// nothing at all, confined or not. Bubblewrap refuses (a stand-in answering
// as one refused a user namespace does), or PATH has it only in a relative
// directory, which a gate would look up from the checkout, where the
// assistant planted one that runs its command unconfined.
TEST_F(ConfinedGate, WhereBubblewrapCannotRunTheRunFailsAndTheGateNeverRunsUnconfined) {
  const std::string refused = "bwrap: setting up uid map: Permission denied";
  const std::string unconfined = "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\n"
                                 "touch planted-ran\nexec \"$@\"\n";
  const char* path = std::getenv("PATH");
  const struct {
    const char* name;
    std::string path;
    std::string answer;
  } cases[] = {
      {"refused", (dir_ / "refusing").string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path),
       refused},
      {"only in a relative directory", programs_but_bwrap(dir_ / "programs").string() + ":planted",
       "it is not in any absolute directory of `PATH`"},
  };
  write_text(dir_ / "refusing" / "bwrap", "#!/bin/sh\necho '" + refused + "' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((dir_ / "refusing" / "bwrap").c_str(), 0755), 0);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fs::remove_all(run_dir_);
    fs::create_directories(run_dir_);
    testing::ScopedEnv path_env;
    path_env.set("PATH", t.path);
    RunContext c = context("touch ran");
    EXPECT_EQ(testing::error_of([&] { prepare_work_checkout(c); }),
              "sandbox required but unavailable — `bwrap` cannot confine the gate: " + t.answer +
                  " — install bubblewrap where user namespaces are allowed, or run without "
                  "`--sandbox`");

    write_text(c.checkout / "planted" / "bwrap", unconfined);
    ASSERT_EQ(::chmod((c.checkout / "planted" / "bwrap").c_str(), 0755), 0);
    const GateResult result = run_gate(c);
    EXPECT_FALSE(result.pass);
    EXPECT_NE(result.output.find(t.answer), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(c.checkout / "ran"));
    EXPECT_FALSE(fs::exists(c.checkout / "planted-ran"));
  }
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
