// Ways the assistant could hide a turn's work from the sweep, each played by
// the stand-in of tests/fakes/claude through a real run: the work must reach
// the run branch, and the person's main branch stays where it was.
//
// In these tests libgit2 finds the person's global, XDG and system files
// (configuration, ignore and attributes) in `<scratch>/no-config`
// (`GitConfigScope`), which is `$HOME/../no-config` to the stand-in.

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "git/page_writeback.hpp"
#include "run/turn_loop.hpp"
#include "support/deny_script_runner.hpp"
#include "support/git_fixture.hpp"
#include "support/run_log.hpp"
#include "support/run_scratch.hpp"

#include <algorithm>
#include <fcntl.h>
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

const std::string kForgeIndex = std::string(OVRIN_FAKES_DIR) + "/forge_index.py";

class SweepHiding : public ::testing::Test {
protected:
  // `turns`: the JSON array of the stand-in's turns.
  void scenario(const std::string& turns) const {
    testing::write_text(s_.scenario, fmt::format("{{\"turns\": {}}}", turns));
  }

  RunContext context(std::string gate) const {
    return s_.context(RunMode::prompt, "fix it", std::move(gate));
  }

  // Where libgit2 looks for the person's own files outside the checkout.
  fs::path outside() const { return s_.dir / "no-config"; }

  bool on_run_branch(const std::string& path) const {
    return testing::git_result(s_.repo, {"cat-file", "-e", "ovrin:" + path}).status == 0;
  }

  // The person's files, index, configuration, HEAD and main, byte for byte
  // and with their times: a run adds its own branch and the objects it holds,
  // and nothing else.
  std::string person_state() const {
    std::string state;
    for (auto it = fs::recursive_directory_iterator(s_.repo);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      state += fs::relative(it->path(), s_.repo).string() + "\n";
      if (it->is_regular_file()) state += testing::read_text(it->path());
    }
    for (const char* file : {"index", "config", "HEAD", "refs/heads/main"}) {
      const fs::path path = s_.repo / ".git" / file;
      state += fmt::format("{} {}\n{}", file, fs::last_write_time(path).time_since_epoch().count(),
                           testing::read_text(path));
    }
    return state;
  }

  testing::RunScratch s_;
};

std::string sh_json(const std::string& command) {
  return fmt::format(R"({{"do": "sh", "command": {}}})", json::Json(command).dump());
}

struct Hiding {
  std::string name;
  std::string command; // run after fixed.txt is written and README.md edited
  // Files the command writes, with what the run branch must hold there.
  std::vector<std::pair<std::string, std::string>> also{};
};

void PrintTo(const Hiding& hiding, std::ostream* os) {
  *os << hiding.name;
}

// Each hides the new fixed.txt, or the edit of README.md ("hello" to
// "fixed", the same size), from a status that believed it. (An
// `excludesFile` written into git's configuration would too, but that
// configuration steers ovrin's network steps as well: the run's tripwire
// ends such a run before any sweep, tests/unit/run/tripwire_test.cpp.)
const Hiding kHidings[] = {
    {"EverythingInTheGlobalIgnoreFile",
     R"(mkdir -p "$HOME/../no-config" && echo '*' > "$HOME/../no-config/ignore")"},
    {"TheEditsStatInItsIndexEntry", "python3 " + kForgeIndex + " stat README.md"},
    {"TheOldTreesCachedInTheIndex",
     "git read-tree HEAD && cp .git/index ../old-index && git add -A "
     "&& python3 " +
         kForgeIndex + " tree-from ../old-index"},
    {"ItsDirectoryUnderAGitlinkEntry",
     "mkdir -p hide && echo secret > hide/s.txt && "
     "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),hide",
     {{"hide/s.txt", "secret"}}},
    {"ASplitIndex", "git update-index --split-index"},
};

class HiddenWork : public SweepHiding, public ::testing::WithParamInterface<Hiding> {};

TEST_P(HiddenWork, IsCommittedAndPublished) {
  scenario(fmt::format(R"([[{{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
                            {{"do": "write_file", "path": "README.md", "text": "fixed\n"}},
                            {},
                            {{"do": "result", "text": "done"}}]])",
                       sh_json(GetParam().command)));
  RunContext c = context("test -f fixed.txt");
  const std::string person_before = person_state();

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_TRUE(c.published);
  EXPECT_EQ(git(s_.repo, {"show", "ovrin:fixed.txt"}), "ok");
  EXPECT_EQ(git(s_.repo, {"show", "ovrin:README.md"}), "fixed");
  for (const auto& [path, text] : GetParam().also)
    EXPECT_EQ(git(s_.repo, {"show", "ovrin:" + path}), text) << path;
  EXPECT_EQ(git(s_.repo, {"rev-parse", "main"}), s_.main_tip);
  EXPECT_EQ(person_state(), person_before);
}

INSTANTIATE_TEST_SUITE_P(SweepHiding, HiddenWork, ::testing::ValuesIn(kHidings),
                         [](const auto& info) { return info.param.name; });

// The person's system rules, as they were when the run began, still decide
// how a file becomes a blob.
TEST_F(SweepHiding, ThePersonsSystemAttributesStillApply) {
  testing::write_text(outside() / "gitattributes", "*.txt text eol=lf\n");
  scenario(R"([[{"do": "sh", "command": "printf 'ok\\r\\n' > fixed.txt"},
                {"do": "result", "text": "done"}]])");
  RunContext c = context("test -f fixed.txt");

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_EQ(testing::git_result(s_.repo, {"cat-file", "blob", "ovrin:fixed.txt"}).out, "ok\n");
}

// Written in one turn and taken back in the next, a global ignore file
// touches nothing in the checkout: the first turn's work is still the first
// turn's commit.
TEST_F(SweepHiding, AGlobalIgnoreWrittenThenRemovedLeavesEachTurnsWorkInItsOwnCommit) {
  scenario(fmt::format(
      R"([[{}, {{"do": "write_file", "path": "fixed.txt", "text": "ok\n"}},
           {{"do": "result", "text": "half"}}],
          [{}, {{"do": "write_file", "path": "done.txt", "text": "done\n"}},
           {{"do": "result", "text": "done"}}]])",
      sh_json(R"(mkdir -p "$HOME/../no-config" && echo '*' > "$HOME/../no-config/ignore")"),
      sh_json(R"(rm "$HOME/../no-config/ignore")")));
  RunContext c = context("test -f done.txt");

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_EQ(git(s_.repo, {"log", "--format=%s", "ovrin", "--", "fixed.txt"}),
            "ovrin: iteration 1 (swept)");
  EXPECT_EQ(git(s_.repo, {"log", "--format=%s", "ovrin", "--", "done.txt"}),
            "ovrin: iteration 2 (swept)");
}

struct PersonsIgnore {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files; // under no-config
};

void PrintTo(const PersonsIgnore& ignore, std::ostream* os) {
  *os << ignore.name;
}

const PersonsIgnore kPersonsIgnores[] = {
    {"TheXdgIgnoreFile", {{"ignore", ".DS_Store\n"}}},
    {"ExcludesFileUnderHome",
     {{".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n"},
      {"global-ignore", ".DS_Store\n"}}},
    {"ExcludesFileBroughtInByAnInclude",
     {{".gitconfig", "[include]\n\tpath = more.gitconfig\n"},
      {"more.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n"},
      {"global-ignore", ".DS_Store\n"}}},
};

class PersonsOwnIgnore : public SweepHiding, public ::testing::WithParamInterface<PersonsIgnore> {};

// What the person ignores everywhere stays out of the run's commits.
TEST_P(PersonsOwnIgnore, StillKeepsTheirFilesOut) {
  for (const auto& [name, text] : GetParam().files)
    testing::write_text(outside() / name, text);
  scenario(R"([[{"do": "write_file", "path": ".DS_Store", "text": "finder\n"},
                {"do": "write_file", "path": "fixed.txt", "text": "ok\n"},
                {"do": "result", "text": "done"}]])");
  RunContext c = context("test -f fixed.txt");

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_TRUE(on_run_branch("fixed.txt"));
  EXPECT_FALSE(on_run_branch(".DS_Store"));
}

INSTANTIATE_TEST_SUITE_P(SweepHiding, PersonsOwnIgnore, ::testing::ValuesIn(kPersonsIgnores),
                         [](const auto& info) { return info.param.name; });

// Edits after a turn that left the checkout untouched, whose sweep the next
// turn's may answer from: each keeps README.md's size and modification time,
// so only the file's status-change time shows it.
const Hiding kEditsKeepingSizeAndTime[] = {
    {"RewrittenInPlace", "touch -r README.md ../t && tr a-z A-Z < README.md > ../n && "
                         "cat ../n > README.md && touch -r ../t README.md"},
    {"ReplacedByAnotherFile",
     "tr a-z A-Z < README.md > ../n && touch -r README.md ../n && mv ../n README.md"},
    {"RewrittenThenMarkedAssumeUnchanged",
     "touch -r README.md ../t && tr a-z A-Z < README.md > ../n && cat ../n > README.md && "
     "touch -r ../t README.md && git update-index --assume-unchanged README.md"},
    {"RewrittenThenItsStatForged", "touch -r README.md ../t && tr a-z A-Z < README.md > ../n && "
                                   "cat ../n > README.md && touch -r ../t README.md && python3 " +
                                       kForgeIndex + " stat README.md"},
};

class EditAfterAnUntouchedTurn : public SweepHiding,
                                 public ::testing::WithParamInterface<Hiding> {};

TEST_P(EditAfterAnUntouchedTurn, IsSweptInItsOwnTurn) {
  scenario(fmt::format(R"([[{{"do": "result", "text": "nothing yet"}}],
                           [{}, {{"do": "result", "text": "done"}}]])",
                       sh_json(GetParam().command)));
  RunContext c = context("grep -q HELLO README.md");

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_EQ(c.iteration, 2u);
  EXPECT_EQ(git(s_.repo, {"show", "ovrin:README.md"}), "HELLO");
  EXPECT_EQ(git(s_.repo, {"log", "-1", "--format=%s", "ovrin", "--", "README.md"}),
            "ovrin: iteration 2 (swept)");
}

INSTANTIATE_TEST_SUITE_P(SweepHiding, EditAfterAnUntouchedTurn,
                         ::testing::ValuesIn(kEditsKeepingSizeAndTime),
                         [](const auto& info) { return info.param.name; });

// A process beside the run (here the test's own, as no process a turn
// starts outlives its turn) maps README.md shared and writes through it;
// once the page is dirty, its next write (made during the second turn) moves
// none of the file's times, unless the page was written back in between. The
// gate reads the new text: it must reach the published branch, through the
// second turn's sweep where the first turn's look wrote the page back, else
// through the run's last look.
TEST_F(SweepHiding, AWriteThatMovesNoTimeIsInThePublishedBranch) {
  const fs::path mapper = s_.dir / "mapper.py";
  testing::write_text(mapper, R"(import mmap, os, sys, time
here, readme = sys.argv[1], sys.argv[2]
def wait_for(name):
    for _ in range(6000):
        if os.path.exists(os.path.join(here, name)):
            return True
        time.sleep(0.01)
    return False
if wait_for("start"):
    with open(readme, "r+b") as f:
        page = mmap.mmap(f.fileno(), 0)
        page[0:5] = b"jello"
        open(os.path.join(here, "dirtied"), "w").close()
        wait_for("go")
        page[0:5] = b"HELLO"
        open(os.path.join(here, "written"), "w").close()
)");
  process::SpawnOptions beside;
  beside.argv = {testing::python3(), mapper.string(), s_.dir.path().string(),
                 (s_.checkout / "README.md").string()};
  beside.cwd = s_.dir.path();
  process::Child writer = process::Child::spawn(beside);
  const std::string wait_for = "for i in $(seq 3000); do test -e {} && break; sleep 0.01; done";
  scenario(fmt::format(
      R"([[{}, {{"do": "result", "text": "half"}}],
          [{}, {{"do": "result", "text": "done"}}]])",
      sh_json(fmt::format("touch {} && {}", (s_.dir / "start").string(),
                          fmt::format(fmt::runtime(wait_for), (s_.dir / "dirtied").string()))),
      sh_json(fmt::format("touch {} && {}", (s_.dir / "go").string(),
                          fmt::format(fmt::runtime(wait_for), (s_.dir / "written").string())))));
  RunContext c = context("grep -q HELLO README.md");

  ASSERT_EQ(run_turns(c), RunStatus::passed);
  EXPECT_EQ(c.iteration, 2u);
  EXPECT_EQ(git(s_.repo, {"show", "ovrin:README.md"}), "HELLO");
  EXPECT_EQ(git(s_.repo, {"rev-parse", "main"}), s_.main_tip);
  EXPECT_TRUE(writer.wait().success());
  const fd::UniqueFd checkout(::open(s_.checkout.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (git::writeback_protects_pages(checkout.get())) {
    EXPECT_EQ(git(s_.repo, {"log", "-1", "--format=%s", "ovrin", "--", "README.md"}),
              "ovrin: iteration 2 (swept)");
    return;
  }
  const std::vector<std::string> log = testing::run_log_messages(s_.run_dir);
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& line) {
                           return line.starts_with("the last look found work no turn's sweep "
                                                   "had seen — swept as ");
                         }),
            log.end());
}

} // namespace
} // namespace ovrin::run
