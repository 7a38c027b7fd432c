// `ovrin add` without a source: adopting a checkout or creating one, with its
// settings, its default branch and the hook that protects it.

#include "support/git_fixture.hpp"
#include "support/ovrin_runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::testing {
namespace {

// Runs the `ovrin` program against throwaway directories and checks what `add` prints, which exit
// status it gives and what it leaves on disk. A test builds a `Scratch`, prepares repositories
// with the git helpers or writes a registry, runs `add`, then reads back git's configuration, the
// `pre-receive` hook and `repos.toml` in the scratch home. That registry links the runs within one
// test: a later `add`, `list` or `doctor` sees what the earlier ones stored. Refusal tests take
// copies of files first, or look for files that must not exist, because an error message alone
// does not show that nothing was written.
std::string git_config(const std::filesystem::path& repo, const std::string& key) {
  // `--local` asks the repository's own file, so a value in the person's global configuration
  // cannot make a check pass.
  return git(repo, {"config", "--local", key});
}

// Counts lines from zero by stepping past `n` newlines: for "a\nb\nc", `n` = 1 moves `start` from
// 0 to 2 and gives "b". The text must hold at least `n` newlines, because a failed `find` gives
// `npos`, and `npos + 1` is 0, the start of the text again.
std::string line(const std::string& text, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i)
    start = text.find('\n', start) + 1;
  // On a last line without a newline the length comes out far too large, and `substr` cuts it off
  // at the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// A fresh repository whose unborn branch is `main`, whatever git's default is.
void make_main_repo(const std::filesystem::path& path) {
  init_repo(path, "main");
}

TEST(Add, CreatesAPreparedCheckoutAndRegistersIt) {
  Scratch s;
  const auto demo = s.dir() / "demo";
  // The directory does not exist yet, so `add` has to create the repository. The blanks around the
  // remote are deliberate: the report, the git setting and the listing below all expect the
  // address without them.
  const auto r = s.ovrin(
      {"add", "demo", "--path", demo.string(), "--remote", " https://example.invalid/demo.git "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added demo → " + demo.string() +
                       "\ndefault branch: main\nremote: https://example.invalid/demo.git "
                       "(other)\n");
  EXPECT_EQ(git_config(demo, "ovrin.defaultBranch"), "main");
  EXPECT_EQ(git_config(demo, "receive.autogc"), "false");
  EXPECT_EQ(git_config(demo, "receive.denyCurrentBranch"), "refuse");
  EXPECT_EQ(git_config(demo, "remote.origin.url"), "https://example.invalid/demo.git");
  // The temporary directory inside `.git` must be gone once `add` has succeeded.
  EXPECT_FALSE(std::filesystem::exists(demo / ".git" / "ovrin-tmp"));
  const auto hook = demo / ".git" / "hooks" / "pre-receive";
  struct stat st {};
  ASSERT_EQ(::stat(hook.c_str(), &st), 0);
  // Git skips a hook that is not executable, so the right text without this bit would protect
  // nothing.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Index 1 is the second line of the hook; the marker there carries a version.
  EXPECT_EQ(line(read_text(hook), 1), "# ovrin:pre-receive v1");
  // The registry did not exist before, so this is the whole file `add` starts with: a default root
  // and one entry. The entry has a `path` because the checkout does not lie at the root under its
  // own name; `ABlankPathMeansTheRoot` shows the entry without one.
  EXPECT_EQ(read_text(s.home() / "repos.toml"),
            "root = \"~/telvarine\"\n\n[repos.demo]\npath = \"" + demo.string() + "\"\n");

  // No `--path` this time: the name alone is enough for the refusal, and the error takes the
  // location from the registry.
  const auto again = s.ovrin({"add", "demo"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: `demo` is already registered at " + demo.string() + "\n");

  const auto list = s.ovrin({"list"});
  EXPECT_EQ(list.out, "demo  https://example.invalid/demo.git\n");
}

TEST(Add, TheHookRefusesPushesToTheDefaultBranchOnly) {
  Scratch s;
  const auto demo = s.dir() / "demo";
  ASSERT_EQ(s.ovrin({"add", "demo", "--path", demo.string()}).status, 0);
  const auto work = s.dir() / "work";
  make_git_repo(work);
  // The push to `main` stands in an `if` because `set -e` would otherwise end the script when it
  // is refused. Its error text goes to a file and is printed last, so the output begins with
  // whichever push was accepted first.
  const auto r = s.shell(R"(set -e
cd "$SCRATCH/work"
git -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m one
if git push -q "$SCRATCH/demo" HEAD:refs/heads/main 2>"$SCRATCH/refused"; then echo pushed-main; fi
git push -q "$SCRATCH/demo" HEAD:refs/heads/topic && echo pushed-topic
cat "$SCRATCH/refused")");
  // `rfind` with position 0 tests for a prefix. Had the push to `main` gone through, "pushed-main"
  // would come first and this would fail.
  EXPECT_EQ(r.out.rfind("pushed-topic\n", 0), 0u) << r.out << r.err;
  // Git's own refusal for a checked-out branch reads "refusing to update checked out branch", so
  // this wording shows that the hook answered and not `receive.denyCurrentBranch`.
  EXPECT_NE(r.out.find("refusing to update refs/heads/main"), std::string::npos) << r.out;
}

TEST(Add, AdoptsAnExistingCheckoutAndKeepsItsOwnHook) {
  Scratch s;
  const auto repo = s.dir() / "src" / "web";
  make_git_repo(repo, "git@github.com:acme/web.git");
  const std::string foreign = "#!/bin/sh\n# the person's own hook\nexit 0\n";
  // A hook without ovrin's marker line, which `add` must take for somebody else's.
  write_text(repo / ".git" / "hooks" / "pre-receive", foreign);
  s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n");
  // No `--path`: the checkout is found as `web` under the root written above. The blanks around
  // `trunk` must be gone from both the report and the stored setting.
  const auto r = s.ovrin({"add", "web", "--default-branch", " trunk "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added web → " + repo.string() +
                       "\ndefault branch: trunk\nremote: git@github.com:acme/web.git (github)\n");
  // The hook must be the same byte for byte, while the default branch is still recorded: keeping a
  // foreign hook does not stop the rest of `add`.
  EXPECT_EQ(read_text(repo / ".git" / "hooks" / "pre-receive"), foreign);
  EXPECT_EQ(git_config(repo, "ovrin.defaultBranch"), "trunk");
  EXPECT_NE(read_text(s.home() / "repos.toml").find("[repos.web]\n"), std::string::npos);
}

TEST(Add, RefusesBadNamesAndCollidingBranchesBeforeRegistering) {
  Scratch s;
  // One name for each rule in the message: a leading dot, 65 characters where 64 is the limit, and
  // a character outside the allowed set. The slash would also turn the name into a nested path.
  for (const std::string& bad : std::vector<std::string>{".x", std::string(65, 'a'), "a/b"}) {
    const auto r = s.ovrin({"add", bad, "--path", (s.dir() / "n").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: `" + bad +
                         "` is not a usable repository name (letters, digits, - _ . only, no "
                         "leading dot, ≤64 chars)\n");
  }
  EXPECT_FALSE(std::filesystem::exists(s.dir() / "n"));

  const auto repo = s.dir() / "clash";
  make_git_repo(repo);
  // The commit comes first because a branch needs a commit to point at. Git keeps refs as paths,
  // so `refs/heads/ovrin` cannot be a branch while `refs/heads/ovrin/x` makes it a directory.
  s.shell(
      R"(cd "$SCRATCH/clash" && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m x && git branch ovrin/x)");
  const auto r = s.ovrin({"add", "clash", "--path", repo.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + repo.string() +
                       " has branches under `ovrin/`, which collide with the `ovrin` branch runs "
                       "publish their work on (git refuses refs/heads/ovrin and refs/heads/ovrin/x "
                       "together). Rename them first.\n");
  EXPECT_FALSE(std::filesystem::exists(s.home() / "repos.toml"));
  // The receive settings were written before the refusal.
  EXPECT_EQ(git_config(repo, "receive.autogc"), "false");
}

// One checkout, one name: a second name for it, however its path is
// spelled, is refused before anything is written, and the error names the
// entry that has it.
TEST(Add, RefusesACheckoutAnotherNameAlreadyUses) {
  Scratch s;
  // With the scratch directory as root, the next `add web` creates its checkout at `web` directly
  // below it, and the paths tried later all lead there.
  s.write_registry("root = \"" + s.dir().string() + "\"\n");
  ASSERT_EQ(s.ovrin({"add", "web"}).status, 0);
  const auto web = s.dir() / "web";
  std::filesystem::create_directory_symlink(web, s.dir() / "link");
  const std::string registry = read_text(s.home() / "repos.toml");
  const std::string hook = read_text(web / ".git" / "hooks" / "pre-receive");

  // A plain path, a trailing slash, a detour through `..` and a symbolic link lead to one
  // directory. Comparing the paths as text would catch just the first.
  for (const std::string& spelling : {web.string(), web.string() + "/",
                                      (web / ".." / "web").string(), (s.dir() / "link").string()}) {
    SCOPED_TRACE(spelling);
    // Asking for `trunk` makes an early write visible: the hook and the recorded branch would
    // change from `main` before the refusal came.
    const auto r = s.ovrin({"add", "alias", "--path", spelling, "--default-branch", "trunk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + spelling +
                         " is registered already, as `web` — one checkout takes one name: work "
                         "with `web`, or `ovrin forget web` first to register it as `alias`\n");
    EXPECT_EQ(read_text(s.home() / "repos.toml"), registry);
    EXPECT_EQ(read_text(web / ".git" / "hooks" / "pre-receive"), hook);
    EXPECT_EQ(git_config(web, "ovrin.defaultBranch"), "main");
  }
  // Another directory is another checkout.
  EXPECT_EQ(s.ovrin({"add", "alias", "--path", (s.dir() / "elsewhere").string()}).status, 0);
}

// A linked worktree is another directory but not another repository: its
// refs, its run branches and the hook in their one git directory are the
// registered checkout's. A name for it is refused, whichever of the two was
// registered first, and nothing of the registered one is touched.
TEST(Add, RefusesALinkedWorktreeOfARegisteredRepository) {
  for (const bool worktree_first : {false, true}) {
    SCOPED_TRACE(worktree_first ? "the worktree registered first" : "the checkout first");
    // A new scratch directory for each order, so the second round starts with an empty registry.
    Scratch s;
    const auto main = s.dir() / "web";
    const auto side = s.dir() / "side";
    make_main_repo(main);
    // The commit gives `worktree add -b side` something to start the new branch from.
    commit_file(main, "README.md", "hello\n", "first");
    git(main, {"worktree", "add", "-q", side.string(), "-b", "side"});
    const auto first = worktree_first ? side : main;
    const auto second = worktree_first ? main : side;
    const std::string first_name = worktree_first ? "side" : "web";
    const std::string second_name = worktree_first ? "web" : "side";
    ASSERT_EQ(s.ovrin({"add", first_name, "--path", first.string()}).status, 0);
    const std::string registry = read_text(s.home() / "repos.toml");
    // The hook is read through the main checkout in both orders. In a linked worktree `.git` is a
    // file that points elsewhere, and the hooks lie in the shared git directory.
    const std::string hook = read_text(main / ".git" / "hooks" / "pre-receive");

    const auto r =
        s.ovrin({"add", second_name, "--path", second.string(), "--default-branch", "trunk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("error: {} shares its git directory with `{}` — one repository "
                                 "takes one name: work with `{}`, or `ovrin forget {}` first to "
                                 "register it as `{}`\n",
                                 second.string(), first_name, first_name, first_name, second_name));
    EXPECT_EQ(read_text(s.home() / "repos.toml"), registry);
    EXPECT_EQ(read_text(main / ".git" / "hooks" / "pre-receive"), hook);
  }
}

// A default branch the repository does not have would be recorded, guarded
// by the hook, and then fail every run; it is refused before anything is
// written, and the branch that is there is taken.
TEST(Add, RefusesADefaultBranchTheRepositoryDoesNotHave) {
  Scratch s;
  const auto repo = s.dir() / "web";
  init_repo(repo);
  commit_file(repo, "a.txt", "a");
  // The rename leaves `trunk` as the sole branch, so neither `dev` nor `main` exists here.
  git(repo, {"branch", "-m", "main", "trunk"});
  const auto r = s.ovrin({"add", "web", "--path", repo.string(), "--default-branch", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: there is no branch `dev` in " + repo.string() +
                       " — runs start from the default branch and the hook guards it; name one "
                       "that exists with `--default-branch <branch>` (`git -C " +
                       repo.string() + " branch` lists them)\n");
  EXPECT_FALSE(std::filesystem::exists(s.home() / "repos.toml"));
  EXPECT_FALSE(std::filesystem::exists(repo / ".git" / "hooks" / "pre-receive"));
  // `git config` exits with 1 for a key that is not set.
  EXPECT_EQ(git_result(repo, {"config", "--local", "ovrin.defaultBranch"}).status, 1);

  // The same name and path work at once with a branch that exists, so the refusal left nothing
  // behind to clean up.
  const auto added = s.ovrin({"add", "web", "--path", repo.string(), "--default-branch", "trunk"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(git_config(repo, "ovrin.defaultBranch"), "trunk");
  EXPECT_EQ(s.ovrin({"doctor"}).out.rfind("web: ok", 0), 0u);
}

TEST(Add, QuotesTheBranchInTheHook) {
  Scratch s;
  const auto repo = s.dir() / "q";
  const auto r = s.ovrin({"add", "q", "--path", repo.string(), "--default-branch", "it's"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without the C++ escapes the hook holds 'it'\''s'. The shell reads a quoted `it`, an escaped
  // quote and a quoted `s`, which join to `it's`; plain quotes around the name would end at its
  // apostrophe.
  EXPECT_NE(read_text(repo / ".git" / "hooks" / "pre-receive").find("B='it'\\''s'"),
            std::string::npos);
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/it's");
}

TEST(Add, StoresARelativePathAsAbsoluteAndNeverAdoptsAnEnclosingRepository) {
  Scratch s;
  const auto outer = s.dir() / "dotfiles";
  make_git_repo(outer);
  // `inner` is a plain directory inside the other work tree. Git started there walks up and finds
  // the outer `.git`, so asking git whether this is a repository is not enough to tell the two
  // apart.
  std::filesystem::create_directories(outer / "inner");
  // Run from the scratch directory with a relative path into the outer repository.
  const auto r = s.ovrin({"add", "inner", "--path", "dotfiles/inner"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(outer / "inner" / ".git"));
  EXPECT_NE(
      read_text(s.home() / "repos.toml").find("path = \"" + (outer / "inner").string() + "\""),
      std::string::npos);
  // Nothing was written into the enclosing repository.
  EXPECT_EQ(s.shell("git -C \"$SCRATCH/dotfiles\" config --local ovrin.defaultBranch; echo $?").out,
            "1\n");
}

TEST(Add, ABlankPathMeansTheRoot) {
  Scratch s;
  s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n");
  const auto r = s.ovrin({"add", "web", "--path", "   "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(s.dir() / "src" / "web" / ".git"));
  EXPECT_NE(read_text(s.home() / "repos.toml").find("[repos.web]\n"), std::string::npos);
  // A checkout at the root under its own name needs no `path`, and a blank one must not be stored
  // as if it were given.
  EXPECT_EQ(read_text(s.home() / "repos.toml").find("path"), std::string::npos);
}

TEST(Add, RefusesADefaultBranchThatIsNotABranchNameBeforeWritingAnything) {
  Scratch s;
  // Where the name comes from: the flag on a new checkout, the flag on an
  // existing one.
  for (const std::string& bad :
       {std::string("x\ntouch PWNED"), std::string("a..b"), std::string("-x"), std::string("HEAD"),
        std::string("a b"), std::string("x.lock"), std::string("\xff")}) {
    // The newline would start a second command in the hook's shell script. `a..b`, `-x`, `HEAD`,
    // `a b` and `x.lock` break git's rules for branch names, and the byte 0xff is not valid UTF-8.
    SCOPED_TRACE(bad);
    const auto fresh = s.dir() / "fresh";
    const auto r = s.ovrin({"add", "fresh", "--path", fresh.string(), "--default-branch", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a valid branch name"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(fresh));

    const auto existing = s.dir() / "existing";
    make_git_repo(existing);
    const auto adopted =
        s.ovrin({"add", "existing", "--path", existing.string(), "--default-branch", bad});
    EXPECT_EQ(adopted.status, 1);
    EXPECT_FALSE(std::filesystem::exists(existing / ".git" / "hooks" / "pre-receive"));
    EXPECT_EQ(
        s.shell("git -C \"$SCRATCH/existing\" config --local ovrin.defaultBranch; echo $?").out,
        "1\n");
    // The next round makes the repository anew, so a hook or setting left by one name cannot be
    // blamed on another.
    std::filesystem::remove_all(existing);
  }
  EXPECT_FALSE(std::filesystem::exists(s.home() / "repos.toml"));
  // This file would appear if the second line of the first name had been run as a command.
  EXPECT_FALSE(std::filesystem::exists(s.dir() / "PWNED"));
}

TEST(Add, AnInvalidRecordedDefaultBranchIsNotTrusted) {
  Scratch s;
  const auto repo = s.dir() / "rec";
  make_main_repo(repo);
  // The C++ `\\n` puts a backslash and an `n` into the file, which git turns into a newline inside
  // quotes. The recorded value therefore has two lines, the second being a command.
  write_text(repo / ".git" / "config", read_text(repo / ".git" / "config") +
                                           "[ovrin]\n\tdefaultBranch = \"x\\ntouch PWNED\"\n");
  const auto r = s.ovrin({"add", "rec", "--path", repo.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("default branch: main\n"), std::string::npos) << r.out;
  // The unusable value is replaced with the branch that was chosen instead, so later reads do not
  // meet it again.
  EXPECT_EQ(git_config(repo, "ovrin.defaultBranch"), "main");
  const std::string hook = read_text(repo / ".git" / "hooks" / "pre-receive");
  EXPECT_EQ(hook.find("PWNED"), std::string::npos) << hook;
}

TEST(Add, RefusesAPathThatIsNotUtf8BeforeCreatingIt) {
  Scratch s;
  // 0xe9 is `é` in Latin-1 but an unfinished sequence in UTF-8. The registry is TOML, which has to
  // be UTF-8, so this path could not be stored there.
  const auto bad = s.dir() / "caf\xe9";
  const auto r = s.ovrin({"add", "cafe", "--path", bad.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not valid UTF-8"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_FALSE(std::filesystem::exists(s.home() / "repos.toml"));
  // The same name then works with a path that is.
  const auto r2 = s.ovrin({"add", "cafe", "--path", (s.dir() / "café").string()});
  EXPECT_EQ(r2.status, 0) << r2.err;
}

// What git reads last wins, and an include is read where its line stands: the
// settings `add` writes must win over an included file wherever the include
// line is, and a key the included file also sets must not stop `add`.
TEST(Add, IncludedConfigurationNeitherStopsAddNorOverridesItsSettings) {
  struct Case {
    const char* name;
    std::string config;
  };
  // Git resolves a relative include path against the directory of the file that names it, here
  // `.git`.
  const std::string include = "[include]\n\tpath = extra.config\n";
  const std::string receive = "[receive]\n\tautogc = true\n";
  // In "include last", changing `autogc` to false where it stands is not enough: the include below
  // it sets true again, and git takes the later value. In "include alone" the key exists in the
  // included file and not in the repository's own.
  const std::vector<Case> cases = {
      {"include first", include + receive},
      {"include last", receive + include},
      {"include alone", include},
      {"include between", receive + include + "[core]\n\tbare = false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const auto repo = s.dir() / "inc";
    make_main_repo(repo);
    write_text(repo / ".git" / "extra.config",
               "[receive]\n\tdenyCurrentBranch = updateInstead\n\tautogc = true\n"
               "[ovrin]\n\tdefaultBranch = main\n");
    write_text(repo / ".git" / "config", read_text(repo / ".git" / "config") + c.config);
    const auto r = s.ovrin({"add", "inc", "--path", repo.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Unlike `git_config`, this leaves out `--local`, so git follows the include and gives the
    // value that wins in the end.
    const auto effective = [&](const std::string& key) {
      return git(repo, {"config", "--get", key});
    };
    EXPECT_EQ(effective("receive.denyCurrentBranch"), "refuse");
    EXPECT_EQ(effective("receive.autogc"), "false");
    EXPECT_EQ(effective("ovrin.defaultBranch"), "main");
    // The included file is never written.
    EXPECT_EQ(read_text(repo / ".git" / "extra.config"),
              "[receive]\n\tdenyCurrentBranch = updateInstead\n\tautogc = true\n"
              "[ovrin]\n\tdefaultBranch = main\n");
    // The include line is still there.
    EXPECT_NE(read_text(repo / ".git" / "config").find("path = extra.config"), std::string::npos);
  }
}

} // namespace
} // namespace ovrin::testing
