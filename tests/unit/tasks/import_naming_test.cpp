// Filing a task brought in from elsewhere under its own file name, and the
// ids a store's entries claim.

#include "support/temp_dir.hpp"
#include "tasks/task.hpp"
#include "tasks/writing.hpp"

#include <gtest/gtest.h>
#include <set>

namespace ovrin::tasks {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(CreateTaskKeepingTheName, KeepsTheNameOnlyWithItsOwnId) {
  TempDir home;
  // Takes id 0002 although the file has no front matter: the name alone claims it. The rows share
  // this store and run in order, so by the second row 0001 is taken as well and the next free id
  // is 0003.
  write_text(home / "tasks/r/0002-broken.md", "no front matter\n");
  const struct {
    const char* label;
    std::string id, path, file;
  } cases[] = {
      {"a free id keeps its file name", "0001", "tasks/0001-a.md", "0001-a.md"},
      {"a taken id is named after the title", "0002", "tasks/0002-b.md", "0003-the-title.md"},
      {"a name that does not carry the id", "0007", "tasks/0008-x.md", "0007-the-title.md"},
      {"no name at all", "0009", "", "0009-the-title.md"},
  };
  for (const auto& c : cases) {
    Task task = new_task(c.id, "The title", "");
    // Before the call `path` is where the task came from; `create_task` replaces it with the path
    // of the new file.
    task.path = c.path;
    const fs::path file = create_task(home.path(), "r", task, FileNaming::keep);
    EXPECT_EQ(file, home / "tasks/r" / c.file) << c.label;
    EXPECT_EQ(task.path, file.string()) << c.label;
  }
  EXPECT_EQ(testing::read_text(home / "tasks/r/0002-broken.md"), "no front matter\n");
}

TEST(ClaimedTaskIds, CountsEveryEntryThatStartsWithAnId) {
  TempDir home;
  EXPECT_TRUE(claimed_task_ids(home.path(), "r").empty()) << "no directory yet";
  for (const char* name : {"0001-a.md", "0002-broken.md", "0003", "0004-a.md.tmp.12", "0005.md",
                           "12345-long.md", "abcd-x.md", "README.md"})
    write_text(home / "tasks/r" / name, "");
  // Four digits count when a dash or the end of the name follows, which includes a leftover
  // temporary file. `0005.md` and the five digits of `12345-long.md` claim nothing.
  EXPECT_EQ(claimed_task_ids(home.path(), "r"),
            (std::set<std::string>{"0001", "0002", "0003", "0004"}));
}

} // namespace
} // namespace ovrin::tasks
