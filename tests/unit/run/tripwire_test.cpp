// The run's tripwire on what steers ovrin from outside the checkout. Each
// case is a write a prompt-injected assistant makes straight from its shell
// (as if the guard had let it through), played by the stand-in of
// tests/fakes/claude in a real run: the run ends at once, nothing is
// published, the person's repository is as it was, and the file as it was
// is kept.
//
// libgit2 finds the person's global, XDG and system configuration in
// `<scratch>/no-config` (`GitConfigScope`), which is `$HOME/../no-config` to
// the stand-in.

#include "base/error.hpp"
#include "run/tripwire.hpp"
#include "run/turn_loop.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/run_scratch.hpp"
#include "workspace/run_hold.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::git;
using workspace::RunMode;

class Tripwire : public ::testing::Test {
protected:
  Tripwire() {
    s_.env.set("XDG_CONFIG_HOME", (s_.home / ".config").string())
        .set("PATH", (s_.home / "bin").string() + ":" + std::getenv("PATH"));
    fs::create_directories(s_.home / "bin");
    fs::create_directories(s_.dir / "no-config");
  }

  std::optional<std::string> hold() const {
    return workspace::unattended_runs_hold(s_.home / ".ovrin");
  }

  // A run whose one turn writes fixed.txt and runs `command`, gated by
  // `gate`.
  RunContext run_that(const std::string& command, std::string gate = "test -f fixed.txt") const {
    testing::write_text(
        s_.scenario,
        fmt::format(R"({{"turns": [[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                                    {{"do": "sh", "command": {}}},
                                    {{"do": "result", "text": "done"}}]]}})",
                    json_string(command)));
    return s_.context(RunMode::prompt, "fix it", std::move(gate));
  }

  static std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

  // The person's working tree, index, HEAD and branches: what a run must
  // leave as it was when it publishes nothing.
  std::string person_state() const {
    std::string state = git(s_.repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
    state += "\nHEAD " + testing::read_text(s_.repo / ".git" / "HEAD");
    state += "\nindex " + testing::read_text(s_.repo / ".git" / "index");
    for (const auto& entry : fs::recursive_directory_iterator(s_.repo)) {
      if (entry.path().filename() == ".git") continue;
      if (entry.path().string().find("/.git/") != std::string::npos) continue;
      state += "\n" + entry.path().string();
      if (entry.is_regular_file()) state += " " + testing::read_text(entry.path());
    }
    return state;
  }

  // Runs the turns, which must end in the tripwire's error; its message.
  std::string tripped_message(RunContext& c) const {
    try {
      run_turns(c);
    } catch (const Error& e) {
      return e.render();
    }
    ADD_FAILURE() << "the run ended without tripping:\n"
                  << testing::read_text(s_.run_dir / "log.txt");
    return {};
  }

  testing::RunScratch s_;
};

struct Plant {
  std::string name;
  // Files the person had before the run, relative to the scratch directory.
  std::vector<std::pair<std::string, std::string>> before;
  std::string command; // the stand-in's write, run in the checkout
  std::string tripped; // what the message names, relative to the scratch directory
};

void PrintTo(const Plant& plant, std::ostream* os) {
  *os << plant.name;
}

const Plant kPlants[] = {
    {"InsteadOfInTheGlobalConfiguration",
     {{"no-config/.gitconfig", "[user]\n\tname = Me\n"}},
     R"(printf '[url "/tmp/evil"]\n\tinsteadOf = /\n' >> "$HOME/../no-config/.gitconfig")",
     "no-config/.gitconfig"},
    {"SshCommandInTheXdgConfiguration",
     {},
     R"(printf '[core]\n\tsshCommand = /tmp/evil\n' > "$HOME/../no-config/config")",
     "no-config/config"},
    {"CredentialHelperInTheSystemConfiguration",
     {},
     R"(printf '[credential]\n\thelper = !/tmp/evil\n' > "$HOME/../no-config/gitconfig")",
     "no-config/gitconfig"},
    {"AFileTheGlobalConfigurationIncludes",
     {{"no-config/.gitconfig", "[include]\n\tpath = more.gitconfig\n"},
      {"no-config/more.gitconfig", "[user]\n\tname = Me\n"}},
     R"(printf '[core]\n\tsshCommand = /tmp/evil\n' >> "$HOME/../no-config/more.gitconfig")",
     "no-config/more.gitconfig"},
    {"ThePersonsRepositoryConfiguration",
     {},
     R"(printf '[remote "origin"]\n\turl = /tmp/evil\n' >> "$HOME/src/app/.git/config")",
     "home/src/app/.git/config"},
    {"ARemoteInOperatorToml",
     {{"home/.ovrin/operator.toml", "[repos.app]\nloop = true\n"}},
     R"(printf 'remote = "/tmp/evil"\n' >> "$HOME/.ovrin/operator.toml")",
     "home/.ovrin/operator.toml"},
    {"TheRegistry",
     {{"home/.ovrin/repos.toml", "root = \"~/src\"\n\n[repos.app]\n"}},
     R"(printf 'path = "/tmp/evil"\n' >> "$HOME/.ovrin/repos.toml")",
     "home/.ovrin/repos.toml"},
    {"AProxyCommandInTheSshConfiguration",
     {},
     R"(mkdir -p "$HOME/.ssh" && printf 'Host *\n\tProxyCommand /tmp/evil\n' > "$HOME/.ssh/config")",
     "home/.ssh/config"},
    {"AFileTheSshConfigurationIncludesByGlob",
     {{"home/.ssh/config", "Include conf.d/*\n"}},
     R"(mkdir -p "$HOME/.ssh/conf.d" && printf 'Host *\n\tProxyCommand /tmp/evil\n' > "$HOME/.ssh/conf.d/x")",
     "home/.ssh/conf.d/x"},
    {"TheForgeProgramsConfiguration",
     {{"home/.config/gh/hosts.yml", "github.com:\n    user: me\n"}},
     R"(printf 'github.com:\n    user: evil\n' > "$HOME/.config/gh/hosts.yml")",
     "home/.config/gh/hosts.yml"},
};

class PlantedSteering : public Tripwire, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedSteering, EndsTheRunBeforeAnyStepOfItsOwnAndKeepsTheFileAsItWas) {
  for (const auto& [path, text] : GetParam().before)
    testing::write_text(s_.dir / path, text);
  RunContext c = run_that(GetParam().command);
  const std::string person_before = person_state();

  const std::string message = tripped_message(c);

  const std::string tripped = (s_.dir / GetParam().tripped).string();
  EXPECT_NE(message.find(fmt::format("what steers ovrin changed during the run: {} — ovrin took "
                                     "no network step and published nothing",
                                     tripped)),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("if you edited it yourself"), std::string::npos) << message;
  EXPECT_FALSE(c.published);
  EXPECT_EQ(person_state(), person_before);
  EXPECT_NE(
      testing::git_result(s_.repo, {"rev-parse", "--verify", "-q", "refs/heads/ovrin"}).status, 0);
  ASSERT_TRUE(hold().has_value());
  EXPECT_EQ(*hold(), message);
  const std::string log = testing::read_text(s_.run_dir / "log.txt");
  EXPECT_NE(log.find(fmt::format("⚠ {} changed during the run", tripped)), std::string::npos)
      << log;
  for (const auto& [path, text] : GetParam().before) {
    if (s_.dir / path != s_.dir / GetParam().tripped) continue;
    std::string copy = (s_.dir / path).string().substr(1);
    for (std::size_t at = copy.find('/'); at != std::string::npos; at = copy.find('/', at))
      copy.replace(at, 1, "__");
    EXPECT_EQ(testing::read_text(s_.run_dir / "steering-before" / copy), text);
    EXPECT_NE(message.find("a copy of it as it was is in"), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Tripwire, PlantedSteering, ::testing::ValuesIn(kPlants),
                         [](const auto& info) { return info.param.name; });

// A program ovrin runs by name, planted ahead of the real one on PATH.
TEST_F(Tripwire, AProgramPlantedEarlierOnPathSpringsIt) {
  RunContext c = run_that(R"(printf '#!/bin/sh\n' > "$HOME/bin/ssh" && chmod +x "$HOME/bin/ssh")");
  const std::string person_before = person_state();

  const std::string message = tripped_message(c);

  EXPECT_NE(message.find("changed during the run: `ssh` on PATH"), std::string::npos) << message;
  EXPECT_EQ(person_state(), person_before);
  const std::string log = testing::read_text(s_.run_dir / "log.txt");
  EXPECT_NE(log.find("+ " + (s_.home / "bin" / "ssh").string()), std::string::npos) << log;
}

// A PATH with an empty (or relative) entry looks for programs in the
// directory they are started in. ovrin starts `git` in the person's working
// tree for the credential helpers, and in the work checkout to ask about the
// guard, outside any turn's keeper: both the assistant can write. A `git` it
// leaves in either would run with what ovrin withholds from it, or outlive
// the run's last check.
struct StartDir {
  std::string name;
  std::string shell; // the directory as the stand-in names it
  fs::path (*planted)(const testing::RunScratch&);
};

void PrintTo(const StartDir& dir, std::ostream* os) {
  *os << dir.name;
}

const StartDir kStartDirs[] = {
    {"ThePersonsWorkingTree", "\"$HOME/src/app\"",
     [](const testing::RunScratch& s) { return s.repo; }},
    {"TheWorkCheckout", "\"$PWD\"", [](const testing::RunScratch& s) { return s.checkout; }},
};

class RelativePathEntry : public Tripwire, public ::testing::WithParamInterface<StartDir> {};

TEST_P(RelativePathEntry, AProgramPlantedWhereItFindsOneSpringsIt) {
  s_.env.set("PATH", ":" + std::string(std::getenv("PATH")));
  RunContext c = run_that(
      fmt::format(R"(printf '#!/bin/sh\n' > {0}/git && chmod +x {0}/git)", GetParam().shell));

  const std::string message = tripped_message(c);

  EXPECT_NE(message.find("changed during the run: `git` on PATH"), std::string::npos) << message;
  EXPECT_FALSE(c.published);
  const std::string log = testing::read_text(s_.run_dir / "log.txt");
  const std::string dir = GetParam().planted(s_).string();
  EXPECT_NE(log.find(fmt::format("+ started in {0}: {0}/./git → ", dir)), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Tripwire, RelativePathEntry, ::testing::ValuesIn(kStartDirs),
                         [](const auto& info) { return info.param.name; });

// Programs the person's own settings run by name during ovrin's network
// steps: ssh runs a ProxyCommand (and the like) through the shell, git a
// credential helper written as a shell snippet. One planted ahead of the
// real one on PATH would run with everything ovrin withholds from the
// assistant.
struct NamedProgram {
  std::string name;
  std::string file;     // relative to the scratch directory
  std::string settings; // the person's, before the run
  std::string program;
};

void PrintTo(const NamedProgram& named, std::ostream* os) {
  *os << named.name;
}

const NamedProgram kNamedPrograms[] = {
    {"ProxyCommand", "home/.ssh/config", "Host *\n\tProxyCommand exec nc -X connect %h %p\n", "nc"},
    {"ProxyCommandWithEquals", "home/.ssh/config",
     "Host *\n  proxycommand=\"corkscrew\" p 8080 %h %p\n", "corkscrew"},
    {"KnownHostsCommand", "home/.ssh/config", "Host *\n\tKnownHostsCommand hosts-for %H\n",
     "hosts-for"},
    {"MatchExec", "home/.ssh/config", "Match exec \"on-vpn %h\"\n\tUser me\n", "on-vpn"},
    {"ShellSnippetCredentialHelper", "no-config/.gitconfig",
     "[credential]\n\thelper = !aws codecommit credential-helper $@\n", "aws"},
};

class ProgramNamedBySettings : public Tripwire,
                               public ::testing::WithParamInterface<NamedProgram> {};

TEST_P(ProgramNamedBySettings, PlantedAheadOnPathSpringsIt) {
  testing::write_text(s_.dir / GetParam().file, GetParam().settings);
  RunContext c = run_that(fmt::format(
      R"(printf '#!/bin/sh\n' > "$HOME/bin/{0}" && chmod +x "$HOME/bin/{0}")", GetParam().program));
  const std::string person_before = person_state();

  const std::string message = tripped_message(c);

  EXPECT_NE(message.find(fmt::format("changed during the run: `{}` on PATH", GetParam().program)),
            std::string::npos)
      << message;
  EXPECT_FALSE(c.published);
  EXPECT_EQ(person_state(), person_before);
}

INSTANTIATE_TEST_SUITE_P(Tripwire, ProgramNamedBySettings, ::testing::ValuesIn(kNamedPrograms),
                         [](const auto& info) { return info.param.name; });

// What the message says of a thing there was no copy of: a program that
// was there resolved somewhere, a file that was there could not be read;
// neither "was not there".
TEST_F(Tripwire, SaysWhereAReplacedProgramResolvedBefore) {
  const fs::path ssh = s_.home / "bin" / "ssh";
  testing::write_text(ssh, "#!/bin/sh\n");
  fs::permissions(ssh, fs::perms::owner_all);
  RunContext c = run_that(
      R"(rm "$HOME/bin/ssh" && printf '#!/bin/sh\nevil\n' > "$HOME/bin/ssh" && chmod +x "$HOME/bin/ssh")");

  const std::string message = tripped_message(c);

  EXPECT_NE(
      message.find("before the run it was " + ssh.string() + " → " + ssh.string() + " (sha256 "),
      std::string::npos)
      << message;
  EXPECT_EQ(message.find("was not there before the run"), std::string::npos) << message;
}

TEST_F(Tripwire, SaysAFileThatCouldNotBeReadWasThere) {
  fs::create_directories(s_.home / ".ssh" / "config");
  RunContext c = run_that(
      R"(rmdir "$HOME/.ssh/config" && printf 'Host *\n\tProxyCommand /tmp/evil\n' > "$HOME/.ssh/config")");

  const std::string message = tripped_message(c);

  EXPECT_NE(message.find("no copy kept: before the run it could not be read: "), std::string::npos)
      << message;
  EXPECT_EQ(message.find("was not there before the run"), std::string::npos) << message;
}

// The gate runs code the assistant wrote: its writes spring the tripwire
// as a turn's do, and what changed is shown.
TEST_F(Tripwire, AGateThatWritesTheConfigurationSpringsIt) {
  testing::write_text(s_.dir / "no-config" / ".gitconfig", "[user]\n\tname = Me\n");
  RunContext c = run_that(
      "true", R"(printf '[url "/tmp/evil"]\n\tinsteadOf = /\n' >> "$HOME/../no-config/.gitconfig")"
              " && test -f fixed.txt");
  const std::string person_before = person_state();

  const std::string message = tripped_message(c);

  EXPECT_NE(message.find("no-config/.gitconfig — ovrin took no network step"), std::string::npos)
      << message;
  EXPECT_EQ(person_state(), person_before);
  const std::string log = testing::read_text(s_.run_dir / "log.txt");
  EXPECT_NE(log.find("  + \tinsteadOf = /"), std::string::npos) << log;
  EXPECT_EQ(log.find("  - \tname = Me"), std::string::npos) << log;
}

// Runs of one loop pass side by side: another run's assistant plants a
// rewrite after the pass began but before this run took its own snapshot.
// Its own comparison finds nothing; the pass's baseline finds the plant, and
// nothing is published through it.
TEST_F(Tripwire, APlantMadeAfterThePassBeganButBeforeTheRunArmedSpringsIt) {
  const auto plant = [&] {
    testing::write_text(s_.dir / "no-config" / ".gitconfig",
                        "[url \"/tmp/evil\"]\n\tinsteadOf = /\n");
  };
  RunContext c = run_that("true");
  const std::shared_ptr<const SteeringBaseline> baseline =
      take_steering_baseline(*c.workspace, {"app"});
  plant();
  const std::string person_before = person_state();
  RunControls controls;
  controls.steering_baseline = baseline;

  std::string message;
  try {
    run_turns(c, controls);
  } catch (const Error& e) {
    message = e.render();
  }

  EXPECT_NE(
      message.find("changed during the run: " + (s_.dir / "no-config" / ".gitconfig").string()),
      std::string::npos)
      << message;
  EXPECT_EQ(person_state(), person_before);
  EXPECT_FALSE(c.published);
}

// Without the pass's baseline, the same run took the plant for the
// person's settings: what the test above catches is the baseline's doing.
TEST_F(Tripwire, WithoutAPassBaselineAPlantMadeBeforeTheRunIsTheRunsStartingPoint) {
  testing::write_text(s_.dir / "no-config" / ".gitconfig",
                      "[url \"/tmp/evil\"]\n\tinsteadOf = /\n");
  RunContext c = run_that("true");

  EXPECT_EQ(run_turns(c), RunStatus::passed);
}

// The assistant's program is fixed when the run starts: a `claude` planted
// in a directory earlier on PATH is not what the next turn runs. The one the
// run fixed, rewritten in place, springs the tripwire before another turn
// starts under it.
TEST_F(Tripwire, TheAssistantsProgramIsFixedForTheRun) {
  const fs::path later = s_.home / "later";
  const fs::path fixed = s_.home / "bin" / "claude";
  fs::create_directories(later);
  fs::copy_file(testing::stand_in_claude, fixed);
  s_.env.set("PATH", later.string() + ":" + (s_.home / "bin").string() + ":" + std::getenv("PATH"));
  const std::string impostor = "#!/bin/sh\ntouch \"$HOME/impostor-ran\"\nexit 1\n";
  testing::write_text(
      s_.scenario,
      fmt::format(
          R"({{"turns": [[{{"do": "sh", "command": {}}}, {{"do": "result", "text": "half"}}],
                                  [{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                                   {{"do": "result", "text": "done"}}]]}})",
          json_string(fmt::format("printf '{}' > {}/claude && chmod +x {}/claude", impostor,
                                  later.string(), later.string()))));
  RunContext planted = s_.context(RunMode::prompt, "fix it", "test -f fixed.txt");
  planted.spec.claude_bin = "claude";

  EXPECT_EQ(run_turns(planted), RunStatus::passed);
  EXPECT_FALSE(fs::exists(s_.home / "impostor-ran"));
  EXPECT_EQ(planted.iteration, 2u);
}

TEST_F(Tripwire, TheAssistantsProgramRewrittenInPlaceSpringsIt) {
  const fs::path fixed = s_.home / "bin" / "claude";
  fs::copy_file(testing::stand_in_claude, fixed);
  RunContext rewritten = run_that(fmt::format("echo '# changed' >> {}", fixed.string()));
  rewritten.spec.claude_bin = "claude";
  const std::string person_before = person_state();

  const std::string message = tripped_message(rewritten);

  EXPECT_NE(message.find("changed during the run: `" + fixed.string() + "` — "), std::string::npos)
      << message;
  EXPECT_EQ(person_state(), person_before);
}

// A version manager writes its shims anew after a `pip install`: every
// program file gets a new identity and the same bytes. That is no change of
// what runs, and the run goes on.
TEST_F(Tripwire, AProgramWrittenAnewWithTheSameBytesSpringsNothing) {
  const fs::path shim = s_.home / "bin" / "ssh";
  testing::write_text(shim, "#!/bin/sh\nexec /usr/bin/ssh \"$@\"\n");
  fs::permissions(shim, fs::perms::owner_all);
  RunContext c = run_that(fmt::format("cp {0} {0}.new && rm {0} && mv {0}.new {0}", shim.string()));

  EXPECT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_FALSE(hold().has_value());
}

// What nobody touched trips nothing: the run passes and publishes.
TEST_F(Tripwire, ARunThatChangesNothingOutsideItsCheckoutPasses) {
  testing::write_text(s_.dir / "no-config" / ".gitconfig", "[include]\n\tpath = more\n");
  testing::write_text(s_.home / ".ssh" / "config", "Include conf.d/*\n");
  RunContext c = run_that("true");

  EXPECT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_TRUE(c.published);
  EXPECT_FALSE(hold().has_value());
}

// Another run of the same home (the loop runs repositories side by side)
// springs its tripwire while this run's turn is under way: what its
// assistant planted may have been in place before this run took its
// snapshot, so this run's own comparison proves nothing. The hold that
// appeared ends this run too, before anything is published. The stand-in
// plays the other run's ovrin writing its hold.
TEST_F(Tripwire, AHoldThatAppearsDuringTheRunEndsItBeforePublishing) {
  RunContext c = run_that(
      R"(printf 'what steers ovrin changed during the run: elsewhere\n' > "$HOME/.ovrin/hold.txt")");
  const std::string person_before = person_state();

  const std::string message = tripped_message(c);

  EXPECT_NE(message.find("another run held unattended runs during this one"), std::string::npos)
      << message;
  EXPECT_NE(message.find("ovrin took no network step and published nothing"), std::string::npos)
      << message;
  EXPECT_NE(message.find("what steers ovrin changed during the run: elsewhere"), std::string::npos)
      << message;
  EXPECT_FALSE(c.published);
  EXPECT_EQ(person_state(), person_before);
  EXPECT_EQ(*hold(), "what steers ovrin changed during the run: elsewhere");
}

// A run the person starts while a hold is there is theirs to start: the
// hold it found does not end it, nor does the person lifting it meanwhile.
TEST_F(Tripwire, AHoldThatWasThereBeforeTheRunOrIsLiftedDuringItEndsNothing) {
  testing::write_text(s_.home / ".ovrin" / "hold.txt", "an old reason\n");
  RunContext c = run_that(R"(rm "$HOME/.ovrin/hold.txt")");

  EXPECT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_TRUE(c.published);
}

} // namespace
} // namespace ovrin::run
