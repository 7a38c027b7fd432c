/*
 * Tests how the store reads a repository's task directory and how it forms file names and ids. The
 * loading tests write the files by hand, not through the store, so that they can hold broken text,
 * clashing ids and entries that are not regular files. Loading does not throw for any of these:
 * what can be read comes back as tasks, and the rest becomes warnings beside them. The last two
 * tests check the path and id rules as plain tables, without touching the disk.
 */
#include "base/error.hpp"
#include "support/temp_dir.hpp"
#include "tasks/store.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ovrin::tasks {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The smallest task text, with no id, so the loader has to take that from the file name. Lines
// passed in extra must end with a line break, or the closing marker would run into the last of
// them.
std::string task_text(const std::string& extra = "") {
  return "---\ntitle: t\n" + extra + "---\n\nbody\n";
}

TEST(LoadRepoTasks, AMissingDirectoryIsAnEmptyListWithoutWarnings) {
  TempDir home;
  // A repository without filed tasks is a normal state, so it must not be reported as a failed
  // read.
  const TaskList list = load_repo_tasks(home.path(), "r");
  EXPECT_TRUE(list.tasks.empty());
  EXPECT_TRUE(list.warnings.empty());
}

TEST(LoadRepoTasks, AnUnusableRepositoryNameIsTheOneWarning) {
  TempDir home;
  // Loading turns the bad name into a warning, whereas task_file_path throws an Error for the same
  // name.
  const TaskList list = load_repo_tasks(home.path(), "../x");
  EXPECT_TRUE(list.tasks.empty());
  EXPECT_EQ(list.warnings, std::vector<std::string>{"`../x` is not a usable repository name"});
}

TEST(LoadRepoTasks, ADirectoryThatCannotBeListedIsTheOneWarning) {
  TempDir home;
  // A plain file at this path makes the listing itself fail, which unlike a missing directory has
  // to be reported.
  write_text(home / "tasks/r", "a file where the directory should be");
  const TaskList list = load_repo_tasks(home.path(), "r");
  EXPECT_TRUE(list.tasks.empty());
  const std::string dir = (home.path() / "tasks/r").string();
  EXPECT_EQ(list.warnings, std::vector<std::string>{"reading " + dir + ": Not a directory"});
}

// The acceptance store: three tasks, stray files, and entries that are not
// files at all. Nothing may block, and nothing is written.
TEST(LoadRepoTasks, ReadsTaskFilesAndWarnsAboutTheRest) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(dir / "0001-root.md", task_text("status: open\n"));
  write_text(dir / "0002-done.md", task_text("status: done\nparent: '0001'\nafter: ['0003']\n"));
  write_text(dir / "0003-open.md", task_text("status: open\nparent: '0001'\n"));
  write_text(dir / "0004.md", task_text());
  write_text(dir / "0005-notes.md", "just notes\n");
  write_text(dir / "notes.txt", "ignored");
  write_text(dir / "README.md", "ignored");
  write_text(dir / "0006-latin1.md", "---\ntitle: caf\xe9\n---\n");
  fs::create_directory(dir / "0007-dir.md");
  // Opening a pipe for reading normally waits for a writer. None ever comes here, so a loader that
  // opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "0008-pipe.md").c_str(), 0644), 0);
  // Passed over without a warning, unlike 0007-dir.md, which is a directory too but has the name
  // of a task file.
  fs::create_directory(dir / "readme-dir.md");
  // A link is followed to its regular file. The text it leads to has no id, so the task gets 0009
  // from the link's own name, not 0003.
  fs::create_symlink(dir / "0003-open.md", dir / "0009-link.md");
  fs::create_symlink(dir / "gone.md", dir / "0010-dangling.md");

  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "0011-sock.md").string();
  // sun_path is a small fixed array. The length must stay below its size so that the zeroed
  // address keeps a final null byte after the copy.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding is what creates the socket's entry in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const TaskList list = load_repo_tasks(home.path(), "r");
  ::close(socket_fd);

  std::vector<std::string> ids;
  for (const Task& task : list.tasks)
    ids.push_back(task.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0001", "0002", "0003", "0009"}));
  EXPECT_EQ(list.tasks[0].path, (dir / "0001-root.md").string());

  const std::string d = dir.string() + "/";
  // Entries that could not be read are warned about first, in listing order, so these five are
  // sorted before comparing. The warnings about names and front matter follow in a fixed order and
  // are compared as they come.
  std::vector<std::string> read_warnings(list.warnings.begin(), list.warnings.begin() + 5);
  std::sort(read_warnings.begin(), read_warnings.end()); // the listing's order is the system's
  EXPECT_EQ(read_warnings, (std::vector<std::string>{
                               d + "0006-latin1.md: stream did not contain valid UTF-8",
                               d + "0007-dir.md: not a regular file",
                               d + "0008-pipe.md: not a regular file",
                               d + "0010-dangling.md: No such file or directory",
                               d + "0011-sock.md: not a regular file",
                           }));
  EXPECT_EQ(std::vector<std::string>(list.warnings.begin() + 5, list.warnings.end()),
            (std::vector<std::string>{
                d + "0004.md: file name must be `NNNN-slug.md`",
                d + "0005-notes.md: no YAML front matter (a `---` block on line 1)",
            }));
}

TEST(LoadRepoTasks, AFileThatCannotBeOpenedIsAWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir home;
  const fs::path file = home / "tasks/r/0001-locked.md";
  write_text(file, task_text());
  // Deleting a file needs rights on its directory, not on the file, so the temporary directory can
  // still be removed.
  fs::permissions(file, fs::perms::none);
  const TaskList list = load_repo_tasks(home.path(), "r");
  EXPECT_TRUE(list.tasks.empty());
  EXPECT_EQ(list.warnings, std::vector<std::string>{file.string() + ": Permission denied"});
}

// A listing that skips bodies sees the same store as any other reader: the
// same tasks in the same order, the same repairs and the same warnings,
// including those a body alone gives.
TEST(LoadRepoTasks, SkippingBodiesLeavesEverythingElseAsItIs) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(dir / "0001-root.md", task_text("status: open\n"));
  write_text(dir / "0002-child.md",
             "---\ntitle: c\nparent: '0001'\nafter: ['0009']\n---\n\nline\n");
  // The null byte is appended as a character because a string literal converted to std::string
  // would end at it and lose the tail.
  write_text(dir / "0003-nul.md", std::string("---\ntitle: n\n---\nbody") + '\0' + "tail\n");
  // The bad byte is in the body alone, so a reader that skips bodies still has to look at their
  // bytes to give the same warnings.
  write_text(dir / "0004-latin1.md", "---\ntitle: l\n---\ncaf\xe9\n");
  write_text(dir / "0006-bad.md", "---\ntitle: [\n---\nbody\n");
  // Two files claim the id 0007, and the first by name is the later by creation date. Both ways of
  // loading have to settle the clash alike.
  write_text(dir / "0007-first.md", task_text("id: '0007'\ncreated: '2026-01-02'\n"));
  write_text(dir / "0007-second.md", task_text("id: '0007'\ncreated: '2026-01-01'\n"));
  write_text(dir / "0008-empty-body.md", "---\ntitle: e\n---\n");

  const TaskList whole = load_repo_tasks(home.path(), "r");
  const TaskList skipped = load_repo_tasks(home.path(), "r", Bodies::skip);
  ASSERT_EQ(skipped.warnings, whole.warnings);
  // Makes sure that the equality above did not just compare two empty lists.
  EXPECT_EQ(whole.warnings.size(), 5u);
  ASSERT_EQ(skipped.tasks.size(), whole.tasks.size());
  for (std::size_t i = 0; i < whole.tasks.size(); ++i) {
    Task without_body = whole.tasks[i];
    EXPECT_EQ(skipped.tasks[i].body, "") << without_body.path;
    // With the body emptied, the comparison of whole tasks covers all the other fields.
    without_body.body.clear();
    EXPECT_EQ(skipped.tasks[i], without_body) << without_body.path;
  }
  const auto root = std::find_if(whole.tasks.begin(), whole.tasks.end(),
                                 [](const Task& task) { return task.id == "0001"; });
  ASSERT_NE(root, whole.tasks.end());
  // The full load must really carry bodies, or the test would pass even if neither load read them.
  EXPECT_NE(root->body, "");
}

TEST(TaskFilePath, KeepsTheLoadedFileNameOrNamesANewTask) {
  const fs::path home = "/h";
  Task task;
  task.id = "0007";
  task.title = "Fix the login";
  // Only the last part of a loaded path counts, and it is always placed under the repository's own
  // directory. A trailing slash or dot is ignored, so `a/b/` gives `b`. Where no name is left, as
  // with `a/..` or `/`, the name is built from id and title as for a new task. An existing name
  // stays even when the title has changed.
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"", "/h/tasks/r/0007-fix-the-login.md"},
      {"/h/tasks/r/0007-old-title.md", "/h/tasks/r/0007-old-title.md"},
      {"elsewhere/0007-x.md", "/h/tasks/r/0007-x.md"},
      {"0007-bare.md", "/h/tasks/r/0007-bare.md"},
      {"a/b/", "/h/tasks/r/b"},
      {"a/b/.", "/h/tasks/r/b"},
      {"a/..", "/h/tasks/r/0007-fix-the-login.md"},
      {"/", "/h/tasks/r/0007-fix-the-login.md"},
  };
  for (const auto& c : cases) {
    task.path = c.path;
    EXPECT_EQ(task_file_path(home, "r", task).string(), c.expected) << c.path;
  }
  EXPECT_THROW(task_file_path(home, "../x", task), Error);
}

TEST(NormalizeTaskId, PadsShortIds) {
  // Surrounding white space goes first, the no-break space included, then zeros fill up to four
  // characters. Characters count, not bytes: the two-byte é gets three zeros. Longer ids stay
  // whole and letters are not refused. The last input is split into two literals because a hex
  // escape would otherwise swallow the 9 as another digit.
  const std::pair<const char*, const char*> cases[] = {
      {"7", "0007"},
      {" 7 ", "0007"},
      {"42", "0042"},
      {"0042", "0042"},
      {"12345", "12345"},
      {"ab", "00ab"},
      {"", "0000"},
      {"\xc3\xa9", "000\xc3\xa9"},
      {"\xc2\xa0"
       "9",
       "0009"},
  };
  for (const auto& [typed, id] : cases)
    EXPECT_EQ(normalize_task_id(typed), id) << typed;
}

} // namespace
} // namespace ovrin::tasks
