/*
 * Checks how single keys are read from and written to a repository's own configuration file. Reads
 * must ignore the global file and take the last value. Writes are compared byte by byte with the
 * expected file and then read back through the git program, so both the layout and the meaning are
 * held fixed. The failure cases also count the entries of `.git`, because a write goes through a
 * temporary file there that must not stay behind. The last tests cover the setters for the origin
 * remote and the default branch.
 */
#include "git/local_config.hpp"
#include "git/repository.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::git {
namespace {

using testing::git;
using testing::TempDir;

// Points libgit2's global configuration at `dir` for one test, and back.
class GlobalConfigAt {
public:
  // libgit2 is initialised first because the search path is part of its global state. The old path
  // has to be read before the new one is set, or the destructor would put back the test's own
  // directory. The setting holds for the whole process, so it reaches other repositories opened
  // while this object lives.
  explicit GlobalConfigAt(const std::filesystem::path& dir) {
    ensure_libgit2();
    git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, saved_.out());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, dir.c_str());
  }
  ~GlobalConfigAt() {
    // The saved path is still valid here, since members are destroyed after the destructor's body
    // has run.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, saved_->ptr);
  }

private:
  Buf saved_;
};

// Counts the names directly inside `dir`, files and directories alike, without descending. Taken
// before and after a write, the two numbers differ if a temporary or lock file was left.
std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(ConfigString, ReadsTheLocalFileOnlyAndTheLastValueWins) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  testing::write_text(dir / "global" / ".gitconfig", "[ovrin]\n\tdefaultBranch = global\n");
  GlobalConfigAt global(dir / "global");
  // The global file does set this key, so an empty answer shows that its level was not consulted.
  EXPECT_EQ(config_string(*open_repository(repo), "ovrin.defaultBranch"), std::nullopt);

  git(repo, {"config", "--add", "ovrin.defaultBranch", "first"});
  git(repo, {"config", "--add", "ovrin.defaultBranch", "second"});
  git(repo, {"config", "remote.origin.url", "caf\xe9"});
  Repository handle = open_repository(repo);
  EXPECT_EQ(config_string(*handle, "ovrin.defaultBranch"), "second");
  EXPECT_EQ(config_string(*handle, "OVRIN.DEFAULTBRANCH"), "second");
  // The single byte e9 is not valid UTF-8; it reads back as the replacement character U+FFFD,
  // which is the bytes ef bf bd.
  EXPECT_EQ(config_string(*handle, "remote.origin.url"), "caf\xef\xbf\xbd");
  // Malformed keys, the empty key and a well-formed key without a value all read as no value,
  // without an exception.
  for (const char* key : {"nosection", "ovrin..x", "", "ovrin.missing"})
    EXPECT_EQ(config_string(*handle, key), std::nullopt) << key;
}

TEST(WriteLocalConfig, ChangesOnlyTheKeyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const auto config = repo / ".git" / "config";
  // The comment, the include and the unrelated alias are there to be lost: a writer that rebuilt
  // the file from parsed values would not reproduce them.
  const std::string original = testing::read_text(config) + "# kept: a comment of the person's\n"
                                                            "[include]\n\tpath = extra.inc\n"
                                                            "[receive]\n\tautogc = true ; old\n"
                                                            "[alias]\n\tst = status\n";
  testing::write_text(config, original);
  ::chmod(config.c_str(), 0640);
  const std::size_t entries = entries_in(repo / ".git");

  write_local_config(*open_repository(repo), "receive.autogc", "false");
  const std::string after = testing::read_text(config);
  std::string expected = original;
  // `true ; old` is 10 characters long, so the expected line becomes `autogc = false`: the comment
  // behind the old value goes with it.
  expected.replace(expected.find("true ; old"), 10, "false");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(entries_in(repo / ".git"), entries) << "no ovrin-tmp or lock left behind";
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // A file put in place of another brings its own mode, so the 0640 set above must be carried over
  // to it.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // New sections are added; values git must quote read back as written.
  write_local_config(*open_repository(repo), "ovrin.defaultBranch", "a#b; \"c\"\\ ");
  // Unquoted, git would end this value at the `#` and drop the space at its end.
  EXPECT_EQ(git(repo, {"config", "--local", "ovrin.defaultBranch"}), "a#b; \"c\"\\ ");
  EXPECT_EQ(config_string(*open_repository(repo), "ovrin.defaultBranch"), "a#b; \"c\"\\ ");
  EXPECT_EQ(git(repo, {"config", "alias.st"}), "status");
}

TEST(WriteLocalConfig, FailuresLeaveTheFileAndNoTemporaryFile) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const auto config = repo / ".git" / "config";
  const std::string before = testing::read_text(config);
  const std::size_t entries = entries_in(repo / ".git");
  // A key without a dot has no section to be written under, so it is refused before the file
  // changes.
  EXPECT_THROW(write_local_config(*open_repository(repo), "no-dot", "x"), Error);
  EXPECT_EQ(testing::read_text(config), before);
  EXPECT_EQ(entries_in(repo / ".git"), entries);

  // Opened while the file is still well formed, so the error below comes from the write and not
  // from opening the repository.
  Repository handle = open_repository(repo);
  testing::write_text(config, before + "[broken\n");
  EXPECT_THROW(write_local_config(*handle, "receive.autogc", "false"), Error);
  EXPECT_EQ(entries_in(repo / ".git"), entries);

  testing::write_text(config, before);
  // A directory that is not empty can be neither opened for writing nor replaced by a file, which
  // makes the write fail at its temporary file.
  std::filesystem::create_directories(repo / ".git" / "ovrin-tmp" / "occupied");
  try {
    write_local_config(*handle, "receive.autogc", "false");
    FAIL();
  } catch (const Error& e) {
    // The message names the temporary path, the place where the write stopped, and not the
    // configuration file.
    EXPECT_EQ(e.message(), "writing " + (repo / ".git" / "ovrin-tmp").string());
  }
  EXPECT_EQ(testing::read_text(config), before);
}

// The file is edited as git's own `config --local` edits it: a key that an
// included file also sets is no obstacle, the included file is never
// touched, and the written value is what git then reads, wherever the include
// line stands. Every value the file itself held for the key is replaced.
TEST(WriteLocalConfig, IncludedFilesAreNeitherFollowedNorAllowedToWin) {
  struct Case {
    const char* name;
    std::string config;   // appended to what `git init` wrote
    std::string expected; // the whole appended part afterwards
  };
  const std::string include = "[include]\n\tpath = extra.inc\n";
  // git reads a `gitdir:` pattern ending in a slash as if `**` followed, so `/` matches the
  // absolute path of the test's repository and the include takes effect.
  const std::string include_if = "[includeIf \"gitdir:/\"]\n\tpath = extra.inc\n";
  // git lets the last value win, so the place of the new line depends on the include. With
  // `[receive]` before it, a value changed in place would lose to the included `updateInstead`;
  // the old line is removed and a new `[receive]` goes at the end. With `[receive]` after the
  // include, that section is used again. Old values are removed wherever they stand, including one
  // continued over two lines, and the headers they leave empty remain.
  const std::vector<Case> cases = {
      {"no value of its own", include, include + "[receive]\n\tdenyCurrentBranch = refuse\n"},
      {"its own value before the include", "[receive]\n\tdenyCurrentBranch = warn\n" + include,
       "[receive]\n" + include + "[receive]\n\tdenyCurrentBranch = refuse\n"},
      {"its own value after the include", include + "[receive]\n\tdenyCurrentBranch = warn\n",
       include + "[receive]\n\tdenyCurrentBranch = refuse\n"},
      {"a conditional include after its section", "[receive]\n\tautogc = false\n" + include_if,
       "[receive]\n\tautogc = false\n" + include_if + "[receive]\n\tdenyCurrentBranch = refuse\n"},
      {"several values of its own",
       "[receive]\n\tdenyCurrentBranch = warn\n\tdenyCurrentBranch = ignore\n[receive]\n"
       "\tdenyCurrentBranch = \\\n  updateInstead\n" +
           include,
       "[receive]\n[receive]\n" + include + "[receive]\n\tdenyCurrentBranch = refuse\n"},
      {"a value in the section's own header line",
       "[receive] denyCurrentBranch = warn\n\tautogc = false\n",
       "[receive]\n\tautogc = false\n\tdenyCurrentBranch = refuse\n"},
      {"mixed case and a comment", "[Receive]\n\tDenyCurrentBranch = warn # old\n",
       "[Receive]\n\tdenyCurrentBranch = refuse\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto repo = dir / "repo";
    testing::init_repo(repo);
    // Differs from the value being written, so an include that still won would be seen in what git
    // reads back.
    const std::string included = "[receive]\n\tdenyCurrentBranch = updateInstead\n";
    testing::write_text(repo / ".git" / "extra.inc", included);
    const auto config = repo / ".git" / "config";
    const std::string start = testing::read_text(config);
    testing::write_text(config, start + c.config);

    write_local_config(*open_repository(repo), "receive.denyCurrentBranch", "refuse");
    EXPECT_EQ(testing::read_text(config), start + c.expected);
    EXPECT_EQ(testing::read_text(repo / ".git" / "extra.inc"), included);
    // This reading follows includes and shows which value wins; the next one leaves them out and
    // lists all values, so it shows that the file itself holds exactly one.
    EXPECT_EQ(git(repo, {"config", "--get", "receive.denyCurrentBranch"}), "refuse");
    EXPECT_EQ(
        git(repo, {"config", "--get-all", "--local", "--no-includes", "receive.denyCurrentBranch"}),
        "refuse");
  }
}

TEST(WriteLocalConfig, SubsectionsAreMatchedExactlyAndWrittenQuoted) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  const auto config = repo / ".git" / "config";
  const std::string start = testing::read_text(config);
  testing::write_text(config, start + "[branch \"Main\"]\n\tremote = up\n");
  // Subsection names are case-sensitive, so `main` does not match `[branch "Main"]`: a new section
  // is added and the value `up` stays.
  write_local_config(*open_repository(repo), "branch.main.remote", "origin");
  // This key goes into the section that the write before it created, not into a second one.
  write_local_config(*open_repository(repo), "branch.main.merge", "refs/heads/main");
  // The subsection is what lies between the first and the last dot, here `we"ird\`. In the header
  // its quote and its backslash are each escaped with a backslash.
  write_local_config(*open_repository(repo), "branch.we\"ird\\.remote", "origin");
  EXPECT_EQ(testing::read_text(config),
            start + "[branch \"Main\"]\n\tremote = up\n[branch \"main\"]\n\tremote = "
                    "origin\n\tmerge = refs/heads/main\n[branch \"we\\\"ird\\\\\"]\n\tremote = "
                    "origin\n");
  EXPECT_EQ(git(repo, {"config", "branch.Main.remote"}), "up");
  EXPECT_EQ(git(repo, {"config", "branch.main.merge"}), "refs/heads/main");
  EXPECT_EQ(git(repo, {"config", "branch.we\"ird\\.remote"}), "origin");
}

TEST(WriteLocalConfig, ALinkedWorktreeWritesTheMainRepositorysFile) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  // `worktree add` needs a commit to check out.
  testing::commit_file(repo, "a", "a");
  git(repo, {"worktree", "add", "-q", (dir / "wt").string()});
  // In a linked worktree `.git` is a file that points into the main repository, whose
  // configuration the two share; the value is therefore read back from `repo`.
  set_repo_config(dir / "wt", "receive.denyCurrentBranch", "refuse");
  EXPECT_EQ(git(repo, {"config", "--local", "receive.denyCurrentBranch"}), "refuse");
}

TEST(SetOriginRemote, AddsTheFetchRefspecOnlyForANewOrigin) {
  TempDir dir;
  const auto fresh = dir / "fresh";
  testing::init_repo(fresh);
  // Without an earlier origin both the address and the usual fetch refspec are written, as `git
  // remote add` would do.
  set_origin_remote(*open_repository(fresh), "https://example.invalid/a.git");
  EXPECT_EQ(git(fresh, {"config", "--get-all", "remote.origin.url"}),
            "https://example.invalid/a.git");
  EXPECT_EQ(git(fresh, {"config", "--get-all", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*");

  const auto existing = dir / "existing";
  testing::init_repo(existing);
  git(existing, {"remote", "add", "origin", "https://example.invalid/old.git"});
  // Replaces the refspec that `remote add` wrote with a narrower one, so that a default written
  // over it would be noticed.
  git(existing, {"config", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
  set_origin_remote(*open_repository(existing), "https://example.invalid/new.git");
  // `--get-all` would list the old address as well if the new one had been added beside it.
  EXPECT_EQ(git(existing, {"config", "--get-all", "remote.origin.url"}),
            "https://example.invalid/new.git");
  EXPECT_EQ(git(existing, {"config", "--get-all", "remote.origin.fetch"}),
            "+refs/heads/main:refs/remotes/origin/main");
}

TEST(RecordDefaultBranch, WritesTheKeyOrNamesTheRepository) {
  TempDir dir;
  const auto repo = dir / "repo";
  testing::init_repo(repo);
  record_default_branch(repo, "trunk");
  EXPECT_EQ(git(repo, {"config", "--local", "ovrin.defaultBranch"}), "trunk");
  try {
    // There is no repository at this path; the outermost message must say which one was meant, as
    // a person may be working with several.
    record_default_branch(dir / "nowhere", "trunk");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "recording the default branch of " + (dir / "nowhere").string());
  }
}

} // namespace
} // namespace ovrin::git
