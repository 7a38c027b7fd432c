// Which pre-receive hook is the program's own, and which of those it may
// delete: only one in a hooks directory that really lies inside the
// repository's git directory.

#include "git/pre_receive_hook.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;

enum class Found { none, kept, removable };

struct HookCase {
  const char* label;
  const char* hooks_path; // core.hooksPath; "" for none, "@" for the temp dir's "shared"
  const char* hook_dir;   // where the test puts the hook, relative to the work tree
  const char* text;
  Found expected;
};

const char* const own = "#!/bin/sh\n# ovrin:pre-receive v1\nexit 0\n";

const HookCase hook_cases[] = {
    {"own hook in .git/hooks", "", ".git/hooks", own, Found::removable},
    {"former version's marker", "", ".git/hooks", "#!/bin/sh\n# skav:pre-receive v1\n",
     Found::removable},
    {"someone else's hook", "", ".git/hooks", "#!/bin/sh\nexit 1\n", Found::none},
    {"not text", "", ".git/hooks", "# ovrin:pre-receive v1\n\xff\xfe", Found::none},
    {"relative hooksPath inside .git", ".git/custom", ".git/custom", own, Found::removable},
    // git resolves a relative value against the work tree, not the git dir.
    {"relative hooksPath `hooks`", "hooks", "hooks", own, Found::kept},
    {"relative hooksPath climbing out", ".git/../shared", "shared", own, Found::kept},
    {"absolute hooksPath elsewhere", "@", "../shared", own, Found::kept},
};

class OwnHookFinding : public ::testing::TestWithParam<HookCase> {};

TEST_P(OwnHookFinding, IsFoundAndJudged) {
  const HookCase& c = GetParam();
  TempDir dir;
  const fs::path repo = dir / "r";
  testing::init_repo(repo);
  const std::string hooks_path = c.hooks_path;
  if (hooks_path == "@") {
    git(repo, {"config", "core.hooksPath", (dir / "shared").string()});
  } else if (!hooks_path.empty()) {
    git(repo, {"config", "core.hooksPath", hooks_path});
  }
  const fs::path file = repo / c.hook_dir / "pre-receive";
  testing::write_text(file, c.text);

  const std::optional<OwnHook> found = find_own_pre_receive_hook(repo);
  if (c.expected == Found::none) {
    EXPECT_FALSE(found) << c.label;
    return;
  }
  ASSERT_TRUE(found) << c.label;
  EXPECT_EQ(fs::canonical(found->file), fs::canonical(file)) << c.label;
  EXPECT_EQ(found->removable, c.expected == Found::removable) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnHookFinding, ::testing::ValuesIn(hook_cases));

TEST(OwnHookPlaces, AHooksDirectoryLinkedOutsideIsShared) {
  TempDir dir;
  const fs::path repo = dir / "r";
  testing::init_repo(repo);
  testing::write_text(dir / "shared" / "pre-receive", own);
  fs::remove_all(repo / ".git" / "hooks");
  fs::create_directory_symlink(dir / "shared", repo / ".git" / "hooks");
  const std::optional<OwnHook> found = find_own_pre_receive_hook(repo);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->removable);
}

TEST(OwnHookPlaces, NothingOutsideARepository) {
  TempDir dir;
  EXPECT_FALSE(find_own_pre_receive_hook(dir / "missing"));
}

} // namespace
} // namespace ovrin::git
