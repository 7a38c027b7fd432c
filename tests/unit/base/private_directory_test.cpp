/*
 * Checks that a private directory gets a fresh name under its parent and is closed to group and
 * others, and that a failure is reported with its path and the system's reason.
 */
#include "base/files.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::files {
namespace {

TEST(PrivateDirectory, EachCallMakesANewDirectoryOnlyItsOwnerCanEnter) {
  testing::TempDir parent;
  const fs::path first = make_private_directory(parent.path(), "edit-");
  const fs::path second = make_private_directory(parent.path(), "edit-");
  EXPECT_NE(first, second);
  for (const fs::path& dir : {first, second}) {
    EXPECT_EQ(dir.parent_path(), parent.path());
    EXPECT_TRUE(dir.filename().string().starts_with("edit-"));
    // Six characters take the place of the X's, so the name is 5 + 6 = 11 long.
    EXPECT_EQ(dir.filename().string().size(), std::string("edit-XXXXXX").size());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
  }
}

TEST(PrivateDirectory, AMissingParentIsTheOperatingSystemsError) {
  testing::TempDir parent;
  const std::string error =
      testing::error_of([&] { make_private_directory(parent.path() / "missing", "edit-"); });
  EXPECT_EQ(error, "creating " + (parent.path() / "missing").string() +
                       "/edit-XXXXXX: No such file or directory");
}

} // namespace
} // namespace ovrin::files
