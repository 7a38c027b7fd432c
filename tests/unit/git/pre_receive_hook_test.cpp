#include "base/error.hpp"
#include "base/text.hpp"
#include "git/pre_receive_hook.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::git {
namespace {

using testing::commit_file;
using testing::git;
using testing::TempDir;

// The script exactly as it must reach disk for the branch `main` (tabs
// inside the loop, a newline after the last line).
const std::string main_hook = R"hook(#!/bin/sh
# ovrin:pre-receive v1
# Installed by `ovrin`. Refuses updates to the default branch — a run pushes a
# topic branch for review, never main.
B='main'
# A run used to push into a throwaway bare origin you could delete. It now pushes
# into your working repository, where objects stay for good and ride into every
# backup — so a branch that accidentally carries a build artefact is refused here
# rather than discovered later.
MAX=52428800
status=0
while read -r old new ref; do
	if [ "$ref" = "refs/heads/$B" ]; then
		echo "remote: refusing to update $ref — review the ovrin's branch and merge it yourself." >&2
		status=1
		continue
	fi
	case "$new" in *[!0]*) ;; *) continue ;; esac
	size=$(git rev-list --objects --disk-usage "$new" --not --all 2>/dev/null || echo 0)
	case "$size" in ""|*[!0-9]*) size=0 ;; esac
	if [ "$size" -gt "$MAX" ]; then
		echo "remote: refusing $ref — it adds $size bytes of new objects (limit $MAX). Something large was committed by mistake." >&2
		status=1
	fi
done
exit $status
)hook";

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PreReceiveHookText, IsByteExact) {
  EXPECT_EQ(pre_receive_hook_text("main"), main_hook);
}

TEST(PreReceiveHookText, QuotesTheBranchOnlyOnTheAssignment) {
  const std::string text = pre_receive_hook_text("it's");
  EXPECT_NE(text.find("\nB='it'\\''s'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# topic branch for review, never it's.\n"), std::string::npos);
}

TEST(ShellQuote, ClosesEscapesAndReopensQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"main", "'main'"},
      {"it's", R"('it'\''s')"},
      {"", "''"},
      {"'", R"(''\''')"},
      {"$(touch x) `y` \"z\"", "'$(touch x) `y` \"z\"'"},
  };
  for (const auto& [raw, quoted] : cases)
    EXPECT_EQ(text::shell_quote_always(raw), quoted) << raw;
}

TEST(IsOwnPreReceiveHook, RecognisesEitherMarkerAnywhere) {
  const std::pair<std::string, bool> cases[] = {
      {main_hook, true},
      {"#!/bin/sh\n# skav:pre-receive v1\nexit 0\n", true},
      {"echo hi # ovrin:pre-receive v1 (copied)", true},
      {"#!/bin/sh\n# ovrin:pre-receive v2\n", false},
      {"#!/bin/sh\n#ovrin:pre-receive v1\n", false},
      {"", false},
  };
  for (const auto& [text, own] : cases)
    EXPECT_EQ(is_own_pre_receive_hook(text), own) << text;
}

// A checkout of the person's with one commit on main.
struct Checkout {
  TempDir dir;
  std::filesystem::path repo = dir / "person";
  std::filesystem::path hook = repo / ".git" / "hooks" / "pre-receive";
  std::string first;
  Checkout() {
    testing::init_repo(repo);
    first = commit_file(repo, "README.md", "hello\n");
  }
};

TEST(InstallPreReceiveHook, WritesAnExecutableHook) {
  Checkout c;
  std::filesystem::remove_all(c.repo / ".git" / "hooks");
  EXPECT_TRUE(std::holds_alternative<HookInstalled>(install_pre_receive_hook(c.repo, "main")));
  EXPECT_EQ(testing::read_text(c.hook), main_hook);
  EXPECT_EQ(mode_of(c.hook), 0755u);
  // Installing again, for another branch, replaces our own hook.
  EXPECT_TRUE(std::holds_alternative<HookInstalled>(install_pre_receive_hook(c.repo, "trunk")));
  EXPECT_EQ(testing::read_text(c.hook), pre_receive_hook_text("trunk"));
}

// The last line of defence: whatever a caller let through, a name that could
// not be a branch never reaches the script, and the hook in place stays.
TEST(InstallPreReceiveHook, RefusesANameThatIsNoBranchAndWritesNothing) {
  for (const std::string& bad :
       {std::string("x\ntouch PWNED"), std::string("a..b"), std::string("-x"), std::string("")}) {
    Checkout c;
    std::filesystem::remove_all(c.repo / ".git" / "hooks");
    EXPECT_THROW(install_pre_receive_hook(c.repo, bad), Error);
    EXPECT_FALSE(std::filesystem::exists(c.repo / ".git" / "hooks"));

    ASSERT_TRUE(std::holds_alternative<HookInstalled>(install_pre_receive_hook(c.repo, "main")));
    EXPECT_THROW(install_pre_receive_hook(c.repo, bad), Error);
    EXPECT_EQ(testing::read_text(c.hook), main_hook);
  }
}

TEST(InstallPreReceiveHook, ReplacesAHookWithTheLegacyMarker) {
  Checkout c;
  testing::write_text(c.hook, "#!/bin/sh\n# skav:pre-receive v1\nexit 1\n");
  EXPECT_TRUE(std::holds_alternative<HookInstalled>(install_pre_receive_hook(c.repo, "main")));
  EXPECT_EQ(testing::read_text(c.hook), main_hook);
}

TEST(InstallPreReceiveHook, LeavesSomeoneElsesHookByteForByte) {
  for (const std::string& foreign :
       {std::string("#!/bin/sh\r\n# my own checks\r\nexit 0"), std::string("\x7f"
                                                                           "ELF\xff\xfe binary")}) {
    Checkout c;
    testing::write_text(c.hook, foreign);
    ::chmod(c.hook.c_str(), 0700);
    const HookInstall outcome = install_pre_receive_hook(c.repo, "main");
    ASSERT_TRUE(std::holds_alternative<HookSkipped>(outcome));
    const auto& skipped = std::get<HookSkipped>(outcome);
    EXPECT_EQ(skipped.what, c.repo.string() + " already has a pre-receive hook");
    EXPECT_EQ(skipped.why, "it was not written by `ovrin`, so it was left alone — move it aside "
                           "to protect the default branch");
    EXPECT_EQ(testing::read_text(c.hook), foreign);
    EXPECT_EQ(mode_of(c.hook), 0700u);
  }
}

TEST(InstallPreReceiveHook, ASharedHooksDirectoryIsLeftAlone) {
  Checkout c;
  const auto git_dir = c.repo / ".git";
  for (const std::string& shared :
       {(c.dir / "shared-hooks").string(), (git_dir / ".." / ".." / "shared-hooks").string(),
        (git_dir / ".." / ".githooks").string()}) {
    git(c.repo, {"config", "core.hooksPath", shared});
    const HookInstall outcome = install_pre_receive_hook(c.repo, "main");
    ASSERT_TRUE(std::holds_alternative<HookSkipped>(outcome)) << shared;
    const auto& skipped = std::get<HookSkipped>(outcome);
    EXPECT_EQ(skipped.what, "core.hooksPath points at " + shared + ", outside " + git_dir.string());
    EXPECT_EQ(skipped.why, "that directory is shared with other repositories — `git -C " +
                               c.repo.string() +
                               " config --local core.hooksPath .git/hooks` to protect this one");
  }
  EXPECT_FALSE(std::filesystem::exists(c.dir / "shared-hooks"));
  EXPECT_FALSE(std::filesystem::exists(c.repo / ".githooks"));

  // The default place, when it is a link to a shared directory, is shared too.
  git(c.repo, {"config", "--unset", "core.hooksPath"});
  std::filesystem::create_directories(c.dir / "shared-hooks");
  std::filesystem::remove_all(git_dir / "hooks");
  std::filesystem::create_directory_symlink(c.dir / "shared-hooks", git_dir / "hooks");
  EXPECT_TRUE(std::holds_alternative<HookSkipped>(install_pre_receive_hook(c.repo, "main")));
  EXPECT_TRUE(std::filesystem::is_empty(c.dir / "shared-hooks"));
}

TEST(InstallPreReceiveHook, AHooksPathInsideTheGitDirectoryIsUsed) {
  Checkout c;
  for (const std::string& inside :
       {(c.repo / ".git" / "hooks").string(), std::string(".git/mine")}) {
    git(c.repo, {"config", "core.hooksPath", inside});
    EXPECT_TRUE(std::holds_alternative<HookInstalled>(install_pre_receive_hook(c.repo, "main")));
  }
  EXPECT_EQ(testing::read_text(c.repo / ".git" / "mine" / "pre-receive"), main_hook);
  EXPECT_EQ(testing::read_text(c.hook), main_hook);

  // The repository reached through a symbolic link, the hooks path spelled
  // through that link: still the repository's own directory.
  std::filesystem::create_directory_symlink(c.repo, c.dir / "alias");
  git(c.repo, {"config", "core.hooksPath", (c.dir / "alias" / ".git" / "linked").string()});
  EXPECT_TRUE(std::holds_alternative<HookInstalled>(install_pre_receive_hook(c.repo, "main")));
  EXPECT_EQ(testing::read_text(c.repo / ".git" / "linked" / "pre-receive"), main_hook);
}

TEST(InstallPreReceiveHook, AFileSystemWithoutExecuteBitsIsReported) {
  Checkout c;
  const FileModes no_exec{[](const std::filesystem::path&, unsigned) {},
                          [](const std::filesystem::path&) { return 0644u; }};
  const HookInstall outcome = install_pre_receive_hook(c.repo, "main", no_exec);
  ASSERT_TRUE(std::holds_alternative<HookSkipped>(outcome));
  EXPECT_EQ(std::get<HookSkipped>(outcome).what, c.hook.string() + " could not be made executable");
  EXPECT_EQ(std::get<HookSkipped>(outcome).why,
            "the filesystem does not keep the exec bit, so the hook would never run");
  EXPECT_EQ(testing::read_text(c.hook), main_hook);
}

TEST(InstallPreReceiveHook, FailuresCarryTheirContext) {
  Checkout c;
  std::filesystem::remove_all(c.repo / ".git" / "hooks");
  testing::write_text(c.repo / ".git" / "hooks", "a file where the directory should be");
  try {
    install_pre_receive_hook(c.repo, "main");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "creating the hooks dir") << e.render();
  }
  try {
    install_pre_receive_hook(c.dir / "nowhere", "main");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "asking git where hooks live in " + (c.dir / "nowhere").string());
  }
}

// The person's checkout with the hook installed, sitting on a branch of its
// own so that `receive.denyCurrentBranch` never decides a push below, and a
// clone to push from.
struct PushSetup : Checkout {
  std::filesystem::path clone = dir / "clone";
  explicit PushSetup(const std::string& protected_branch = "main") {
    git(repo, {"config", "receive.denyCurrentBranch", "refuse"});
    git(repo, {"checkout", "-q", "-b", "parked"});
    EXPECT_TRUE(
        std::holds_alternative<HookInstalled>(install_pre_receive_hook(repo, protected_branch)));
    git(dir.path(), {"clone", "-q", repo.string(), clone.string()});
  }
  testing::CommandResult push(const std::vector<std::string>& refspecs) {
    std::vector<std::string> args = {"push", "origin"};
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    return testing::git_result(clone, args);
  }
  std::string tip(const std::string& branch) {
    return testing::git_result(repo, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).out;
  }
};

TEST(PreReceiveHookScript, RefusesTheProtectedBranchAndPassesOthers) {
  PushSetup s;
  const std::string change = commit_file(s.clone, "change.txt", "change\n");
  const auto refused = s.push({"HEAD:refs/heads/main"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("refusing to update refs/heads/main — review the ovrin's branch and "
                             "merge it yourself."),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(s.tip("main"), s.first + "\n");

  EXPECT_EQ(s.push({"HEAD:refs/heads/topic"}).status, 0);
  EXPECT_EQ(s.tip("topic"), change + "\n");

  // Deleting another branch passes without measuring; deleting main does not.
  EXPECT_EQ(s.push({":refs/heads/topic"}).status, 0);
  EXPECT_EQ(s.tip("topic"), "");
  EXPECT_NE(s.push({":refs/heads/main"}).status, 0);
  EXPECT_EQ(s.tip("main"), s.first + "\n");
}

TEST(PreReceiveHookScript, OneRefusedReferenceRefusesTheWholePush) {
  PushSetup s;
  commit_file(s.clone, "change.txt", "change\n");
  const auto result = s.push({"HEAD:refs/heads/topic", "HEAD:refs/heads/main"});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("refusing to update refs/heads/main"), std::string::npos);
  EXPECT_EQ(s.tip("topic"), "");
}

TEST(PreReceiveHookScript, BranchNamesReachTheScriptAsData) {
  for (const std::string branch : {"it's", "$(touch${IFS}pwned)"}) {
    PushSetup s(branch);
    commit_file(s.clone, "change.txt", "change\n");
    EXPECT_NE(s.push({"HEAD:refs/heads/" + branch}).status, 0) << branch;
    EXPECT_EQ(s.push({"HEAD:refs/heads/main"}).status, 0) << branch;
    EXPECT_FALSE(std::filesystem::exists(s.repo / ".git" / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(s.repo / "pwned"));
  }
}

TEST(PreReceiveHookScript, RefusesMoreNewObjectsThanTheLimit) {
  PushSetup s;
  // A limit of 0 makes the script report the size of what the push adds; the
  // same push then measures the same, so the limit can be set around it.
  const std::string installed = testing::read_text(s.hook);
  const auto with_limit = [&](const std::string& max) {
    std::string text = installed;
    text.replace(text.find("MAX=52428800"), 12, "MAX=" + max);
    testing::write_text(s.hook, text);
  };
  commit_file(s.clone, "payload.bin", std::string(20000, 'x') + "payload");
  with_limit("0");
  const auto measured = s.push({"HEAD:refs/heads/big"});
  ASSERT_NE(measured.status, 0);
  const std::string marker = "it adds ";
  const auto at = measured.err.find(marker);
  ASSERT_NE(at, std::string::npos) << measured.err;
  EXPECT_NE(measured.err.find("bytes of new objects (limit 0). Something large was committed by "
                              "mistake."),
            std::string::npos);
  const long size = std::stol(measured.err.substr(at + marker.size()));
  ASSERT_GT(size, 0);

  with_limit(std::to_string(size - 1));
  EXPECT_NE(s.push({"HEAD:refs/heads/big"}).status, 0) << "one byte over the limit";
  with_limit(std::to_string(size));
  EXPECT_EQ(s.push({"HEAD:refs/heads/big"}).status, 0) << "exactly at the limit";
}

} // namespace
} // namespace ovrin::git
