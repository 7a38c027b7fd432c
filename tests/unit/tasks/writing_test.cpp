/*
 * Tests filing and saving against real directories. create_task chooses an id, writes the file and
 * puts the id and path into the caller's task. save_task then writes the fields from memory but
 * takes the body from disk, so edits made there meanwhile survive; save_task_with_body writes the
 * body from memory instead. The failure tests check the message and also what is left on disk,
 * because a stray file would hold on to an id.
 */
#include "base/error.hpp"
#include "base/time.hpp"
#include "support/error_of.hpp"
#include "support/filed_task.hpp"
#include "support/pinned_clock.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "tasks/store.hpp"
#include "tasks/task_file.hpp"
#include "tasks/writing.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ovrin::tasks {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Pins the clock for one test.
using testing::pinned_at;
using testing::PinnedClock;

using testing::error_of;

using testing::file_new;
using testing::load_only_task;

TEST(CreateTask, FilesTheFirstTaskWithTheDirectoryAndTheReadme) {
  PinnedClock clock(pinned_at);
  TempDir home;
  // An empty id asks create_task to allocate one.
  Task task = new_task("", "Fix the login", "Some body");
  const fs::path path = create_task(home.path(), "r", task);

  EXPECT_EQ(path, home / "tasks/r/0001-fix-the-login.md");
  EXPECT_EQ(task.id, "0001");
  EXPECT_EQ(task.path, path.string());
  EXPECT_EQ(read_text(path), "---\n"
                             "id: '0001'\n"
                             "title: Fix the login\n"
                             "status: open\n"
                             "kind: chore\n"
                             "priority: 3\n"
                             "effort: unknown\n"
                             "author: human\n"
                             "assignee: ovrin\n"
                             "created: 2026-08-24T19:00:00Z\n"
                             "updated: 2026-08-24T19:00:00Z\n"
                             "labels: []\n"
                             "gate: ''\n"
                             "model: ''\n"
                             "attempts: 0\n"
                             "run: ''\n"
                             "branch: ''\n"
                             "note: ''\n"
                             "---\n"
                             "\n"
                             "Some body\n");
  EXPECT_TRUE(read_text(home / "tasks/README.md").starts_with("# tasks\n"));
  // Rendered texts are compared, not the tasks: the loaded body carries the separating line feed
  // and the final one, which rendering trims.
  EXPECT_EQ(task_file_text(load_only_task(home.path())), task_file_text(task));
}

TEST(CreateTask, NeverRewritesAnExistingReadme) {
  TempDir home;
  write_text(home / "tasks/README.md", "my own notes\n");
  file_new(home.path(), "One");
  EXPECT_EQ(read_text(home / "tasks/README.md"), "my own notes\n");
}

// An entry claims an id when its name starts with exactly four digits, whatever follows and
// whether it is a file or a directory. Backups and temporary files count, so an id they mention is
// not handed out a second time. With 0001 and 0005 present the next id is 0006, and the gap stays.
TEST(CreateTask, AllocatesOnePastTheLargestIdAnyEntryClaims) {
  const struct {
    const char* label;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string expected;
  } cases[] = {
      {"an empty directory", {}, {}, "0001"},
      {"gaps are not reused", {"0001-a.md", "0005-b.md"}, {}, "0006"},
      {"a fifth digit is not needed yet", {"0999-a.md"}, {}, "1000"},
      {"a backup keeps its id", {"0042-x.md.bak"}, {}, "0043"},
      {"a temporary file keeps its id", {"0042-x.md.tmp.77"}, {}, "0043"},
      {"a bare four-digit name counts", {"1234"}, {}, "1235"},
      {"a directory counts too", {}, {"0007-old"}, "0008"},
      {"five digits and letters claim nothing", {"12345-x.md", "abcd-x.md"}, {}, "0001"},
      {"other names claim nothing", {"0003-a.md", "notes-0009.txt", "README.md"}, {}, "0004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    fs::create_directories(home / "tasks/r");
    // The files are empty because ids are taken from names, not from contents.
    for (const std::string& name : c.files)
      write_text(home / "tasks/r" / name, "");
    for (const std::string& name : c.dirs)
      fs::create_directory(home / "tasks/r" / name);
    EXPECT_EQ(file_new(home.path(), "New").id, c.expected);
  }
}

TEST(CreateTask, KeepsAnIncomingIdOnlyWhenNoEntryUsesIt) {
  TempDir home;
  write_text(home / "tasks/r/0001-a.md", "");
  write_text(home / "tasks/r/0005-b.md", "");

  Task free = new_task("0003", "Free", "");
  create_task(home.path(), "r", free);
  EXPECT_EQ(free.id, "0003");

  Task taken = new_task("0005", "Taken", "");
  create_task(home.path(), "r", taken);
  // 0005 is in use, so the task gets one past the largest id. Its own wish is not an error, and
  // the caller learns the result from task.id.
  EXPECT_EQ(taken.id, "0006");
  EXPECT_TRUE(fs::exists(home / "tasks/r/0006-taken.md"));

  // An id that is not four digits would name a file the loader never reads
  // (or a path outside the store): the next free id is given instead.
  for (const char* odd : {"12", "../../x", "00012"}) {
    Task task = new_task(odd, "Odd", "");
    create_task(home.path(), "r", task);
    // With 0006 as the largest id so far, the three odd ones become 0007, 0008 and 0009.
    EXPECT_EQ(task.id.size(), 4u) << odd;
    EXPECT_TRUE(fs::exists(home / "tasks/r" / (task.id + "-odd.md"))) << odd;
  }
}

TEST(CreateTask, RefusesAnyTextFieldThatIsNotUtf8) {
  TempDir home;
  Task task = new_task("", "Fine", "");
  task.gate = "make \xff test";
  EXPECT_EQ(error_of([&] { create_task(home.path(), "r", task); }), "the gate is not valid UTF-8");
  // The gate is repaired first, so that the next error can come only from the labels.
  task.gate = "make test";
  task.labels = {"ok", "\xfe"};
  EXPECT_EQ(error_of([&] { create_task(home.path(), "r", task); }),
            "the label `\xef\xbf\xbd` is not valid UTF-8");
  // The checks run before the repository directory is made, so a refused task leaves no trace of
  // it.
  EXPECT_FALSE(fs::exists(home / "tasks/r"));
}

// The loader refuses a file holding a NUL byte, so filing one would hold an
// id for a task nobody sees.
TEST(CreateTask, RefusesANulByteBeforeWritingAnything) {
  TempDir home;
  // The explicit length carries the NUL into the string; without it the text would end after `a`.
  Task task = new_task("", "Fine", std::string("a\0b", 3));
  EXPECT_EQ(error_of([&] { create_task(home.path(), "r", task); }), "the body holds a NUL byte");
  task.body = "fine";
  // The message shows the NUL as an escape, so the error text itself holds none.
  task.labels = {std::string("x\0y", 3)};
  EXPECT_EQ(error_of([&] { create_task(home.path(), "r", task); }),
            "the label \"x\\0y\" holds a NUL byte");
  EXPECT_FALSE(fs::exists(home / "tasks/r"));
}

TEST(SaveTask, KeepsABodySavedInAnotherEncoding) {
  TempDir home;
  Task task = new_task("", "Latin", "before");
  create_task(home.path(), "r", task);
  const fs::path file = home / "tasks/r/0001-latin.md";
  // A lone 0xE9 before a line feed is not UTF-8. create_task would refuse such a body, but here it
  // is already a person's text on disk, and refusing or replacing it would lose their edit.
  const std::string latin1_edit = read_text(file) + "caf\xe9\n";
  write_text(file, latin1_edit);
  task.status = TaskStatus::doing;
  save_task(home.path(), "r", task);
  const std::string saved = read_text(file);
  // The new status shows that the save really rewrote the file and did not just leave it alone.
  EXPECT_NE(saved.find("status: doing"), std::string::npos);
  EXPECT_NE(saved.find("caf\xe9"), std::string::npos) << "the person's edit was lost";
}

TEST(CreateTask, RefusesWhenTheIdsAreUsedUp) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(dir / "9999-last.md", "");

  Task task = new_task("", "One more", "");
  EXPECT_EQ(error_of([&] { create_task(home.path(), "r", task); }),
            "no task id left in " + dir.string() + " — ids stop at 9999");
  // Neither a task file nor the README appears, so running out of ids is noticed before anything
  // is written.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"9999-last.md"});
  EXPECT_FALSE(fs::exists(home / "tasks/README.md"));

  // An id of its own that is still free is no allocation, and files.
  Task with_id = new_task("0001", "First", "");
  create_task(home.path(), "r", with_id);
  EXPECT_EQ(with_id.id, "0001");
}

TEST(CreateTask, RefusesTextThatIsNotUtf8BeforeWritingAnything) {
  const struct {
    const char* title;
    const char* body;
    const char* error;
  } cases[] = {
      {"caf\xe9", "", "the title is not valid UTF-8"},
      {"Fine", "line\n\xff\xfe", "the body is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir home;
    Task task = new_task("", "", c.body);
    // Set after new_task, so that its tidying of titles cannot touch the bad byte.
    task.title = c.title;
    EXPECT_EQ(error_of([&] { create_task(home.path(), "r", task); }), c.error);
    EXPECT_FALSE(fs::exists(home / "tasks"));
  }
}

// Lowers the file-size limit so that writes past `bytes` fail with EFBIG,
// and puts everything back afterwards.
class FileSizeLimit {
public:
  // The order matters: exceeding the limit raises SIGXFSZ, which kills the process by default, so
  // the signal is ignored before the limit drops. A write past it then fails with EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit lower = old_limit_;
    // Just the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which the destructor relies on.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Undone in reverse order, so the default signal action is not back while the low limit still
  // holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }

private:
  rlimit old_limit_{};
  struct sigaction old_action_ {};
};

TEST(CreateTask, AFailedWriteLeavesNoFileHoldingTheId) {
  TempDir home;
  // With a README in place, none has to be written under the limit. The body of 64 KiB is far
  // above the 4096 bytes allowed.
  write_text(home / "tasks/README.md", "kept\n");
  fs::create_directories(home / "tasks/r");
  Task task = new_task("", "Too big", std::string(64 * 1024, 'x'));
  std::string error;
  {
    // The inner scope lifts the limit before the checks and before the second filing, which must
    // be able to write.
    FileSizeLimit limit(4096);
    error = error_of([&] { create_task(home.path(), "r", task); });
  }
  EXPECT_EQ(error, "File too large");
  // The directory holds no partial file and no temporary one, so nothing claims 0001.
  EXPECT_TRUE(names_in(home / "tasks/r").empty());

  // The id is free again for the next filing.
  EXPECT_EQ(file_new(home.path(), "Small").id, "0001");
}

TEST(CreateTask, NamesTheDirectoryItCannotCreate) {
  TempDir home;
  write_text(home / "tasks", "a file where the store should be");
  Task task = new_task("", "Blocked", "");
  // The message names the directory that was wanted, although its parent `tasks` is what stands in
  // the way.
  EXPECT_EQ(error_of([&] { create_task(home.path(), "r", task); }),
            "creating " + (home / "tasks/r").string() + ": Not a directory");
}

TEST(CreateTask, RefusesAnUnusableRepositoryName) {
  TempDir home;
  Task task = new_task("", "Escape", "");
  EXPECT_EQ(error_of([&] { create_task(home.path(), "../x", task); }),
            "`../x` is not a usable repository name");
  EXPECT_FALSE(fs::exists(home / "tasks"));
}

// Twenty processes file the same title at the same moment. Each either files
// a complete task or fails with the race message; nothing half-written stays.
TEST(CreateTask, ConcurrentFilersNeverLeaveABrokenFile) {
  TempDir home;
  constexpr int filers = 20;
  // A starting gate: children block reading this pipe as long as a write end is open anywhere.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < filers; ++i) {
    // A pipe of its own for each child, so the outcomes cannot mix.
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(result[0]);
      // The child has closed its own copy of the write end first; otherwise it would keep the gate
      // shut and wait for itself.
      char byte;
      // End of file returns 0 and ends the loop. Only a read interrupted by a signal is tried
      // again.
      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      std::string outcome;
      try {
        Task task = new_task("", "Race", "the body of the race");
        outcome = "ok " + create_task(home.path(), "r", task).string();
      } catch (const Error& e) {
        outcome = "error " + e.render();
      }
      // The child leaves through _exit, so it does not unwind into the rest of the test and does
      // not run the destructor of the directory it shares with its siblings.
      const ssize_t written = ::write(result[1], outcome.data(), outcome.size());
      ::_exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
    }
    ::close(result[1]);
    // The parent closes the write end before the next fork. Later children therefore do not
    // inherit it, and this pipe reaches end of file once its own child is gone.
    children.emplace_back(pid, result[0]);
  }
  ::close(go[0]);
  ::close(go[1]); // every child reads end of file at once

  std::vector<std::string> filed;
  for (const auto& [pid, fd] : children) {
    std::string outcome;
    char buf[4096];
    // One read may return part of the outcome, so reading goes on until end of file.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      outcome.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (outcome.starts_with("ok ")) {
      // Three characters of `ok ` are skipped to reach the path.
      filed.push_back(fs::path(outcome.substr(3)).filename().string());
    } else {
      EXPECT_NE(outcome.find("(id race? re-run)"), std::string::npos) << outcome;
    }
  }
  // Losing the race is allowed for some, but at least one filer has to succeed.
  ASSERT_FALSE(filed.empty());
  std::sort(filed.begin(), filed.end());
  // Children finish in any order, hence the sort. Equality rules out leftovers, and also two
  // filers reporting the same file, since that name would be listed twice here but once on disk.
  EXPECT_EQ(names_in(home / "tasks/r"), filed);
  const TaskList list = load_repo_tasks(home.path(), "r");
  // Loading without a warning shows that the files are complete, not just present.
  EXPECT_TRUE(list.warnings.empty());
  ASSERT_EQ(list.tasks.size(), filed.size());
  for (const Task& task : list.tasks) {
    EXPECT_EQ(task.title, "Race");
    EXPECT_EQ(task.body, "\nthe body of the race\n");
  }
}

TEST(SaveTask, KeepsABodyLineAppendedOnDiskAfterLoading) {
  PinnedClock clock(pinned_at);
  TempDir home;
  file_new(home.path(), "Fix the login", "The brief.");
  Task task = load_only_task(home.path());

  const fs::path file = home / "tasks/r/0001-fix-the-login.md";
  // The task in memory was loaded before this edit and knows nothing of it.
  write_text(file, read_text(file) + "A line the person added.\n");
  task.status = TaskStatus::blocked;
  task.note = "waits for the session store";
  EXPECT_EQ(save_task(home.path(), "r", task), file);

  const Task saved = load_only_task(home.path());
  EXPECT_EQ(saved.status, TaskStatus::blocked);
  EXPECT_EQ(saved.note, "waits for the session store");
  Task expected = task;
  // The body is the one from disk with the added line, while status and note are those set in
  // memory.
  expected.body = "The brief.\nA line the person added.";
  EXPECT_EQ(read_text(file), task_file_text(expected));
}

// Only a missing file lets the body in memory through. Text without front matter is taken whole as
// the body, so handwritten notes are not thrown away.
TEST(SaveTask, TakesTheBodyFromWhatIsOnDisk) {
  const struct {
    const char* label;
    std::optional<std::string> on_disk; // nothing: the file was deleted
    std::string expected_body;
  } cases[] = {
      {"a deleted file is written again with the body in memory", std::nullopt,
       "The body in memory."},
      {"a file without front matter becomes the body", "just notes\nby hand\n",
       "just notes\nby hand"},
      {"the body behind the front matter", "---\ntitle: old\n---\n\nEdited on disk.\n",
       "Edited on disk."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    Task task = file_new(home.path(), "Task", "The body in memory.");
    const fs::path file = task.path;
    if (c.on_disk) {
      write_text(file, *c.on_disk);
    } else {
      fs::remove(file);
    }
    EXPECT_EQ(save_task(home.path(), "r", task), file);
    // All other fields are expected from memory: the `title: old` in the last row's front matter
    // is discarded.
    Task expected = task;
    expected.body = c.expected_body;
    EXPECT_EQ(read_text(file), task_file_text(expected));
  }
}

TEST(SaveTask, KeepsTheFileNameWhenTheTitleChanges) {
  TempDir home;
  Task task = file_new(home.path(), "Old title");
  task.title = "A new title";
  // The existing path wins over the name the new title would give, so the task does not end up in
  // two files with one id.
  EXPECT_EQ(save_task(home.path(), "r", task), home / "tasks/r/0001-old-title.md");
  EXPECT_EQ(names_in(home / "tasks/r"), std::vector<std::string>{"0001-old-title.md"});
  EXPECT_EQ(load_only_task(home.path()).title, "A new title");
}

TEST(SaveTaskWithBody, WritesTheBodyInMemoryOverTheOneOnDisk) {
  TempDir home;
  Task task = file_new(home.path(), "Task", "Old body.");
  // This line is meant to be lost: the caller has decided on the body, and the text on disk is not
  // merged in.
  write_text(task.path, read_text(task.path) + "Added on disk.\n");
  task.body = "New body.";
  save_task_with_body(home.path(), "r", task);
  EXPECT_EQ(read_text(task.path), task_file_text(task));
}

TEST(SaveTask, FailsWithTheStepThatFailedAndLeavesTheFile) {
  TempDir home;
  const fs::path dir = home / "tasks/r";

  // A directory where the task file should be: it cannot be read, so it is
  // not replaced.
  Task blocked = new_task("0001", "Blocked", "");
  // The task has no path yet, so the save aims at the name built from its id and title, which is
  // this directory.
  fs::create_directories(dir / "0001-blocked.md");
  EXPECT_EQ(error_of([&] { save_task(home.path(), "r", blocked); }),
            "reading " + (dir / "0001-blocked.md").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "0001-blocked.md"));

  // A name so long that the temporary sibling's name cannot exist.
  Task long_name = new_task("0002", "Long", "");
  // The name has 253 bytes, under the usual limit of 255, but `.tmp.` alone brings its sibling to
  // 258. The write fails before the real file is touched.
  long_name.path = (dir / ("0002-" + std::string(245, 'x') + ".md")).string();
  write_text(long_name.path, "untouched\n");
  const std::string error = error_of([&] { save_task(home.path(), "r", long_name); });
  // The start and the end are compared separately, leaving open what follows `.tmp.` in the name.
  EXPECT_TRUE(error.starts_with("writing " + long_name.path + ".tmp.")) << error;
  EXPECT_TRUE(error.ends_with(": File name too long")) << error;
  EXPECT_EQ(read_text(long_name.path), "untouched\n");

  // No directory can be made under a file.
  TempDir other;
  write_text(other / "tasks", "");
  EXPECT_EQ(error_of([&] { save_task(other.path(), "r", blocked); }),
            "creating " + (other / "tasks/r").string() + ": Not a directory");

  EXPECT_EQ(error_of([&] { save_task(home.path(), "../x", blocked); }),
            "`../x` is not a usable repository name");
}

// A file that exists but cannot be read may hold an edit the task in memory
// lacks: the save fails and writes nothing, where only a missing file falls
// back to the body in memory.
TEST(SaveTask, WritesNothingWhenTheFileCannotBeRead) {
  const struct {
    const char* label;
    void (*spoil)(const fs::path& file);
    const char* error;
    bool needs_non_root;
  } cases[] = {
      {"a link that loops",
       [](const fs::path& file) {
         fs::remove(file);
         // The link points at its own name, so following it does not end and opening it fails.
         fs::create_symlink(file.filename(), file);
       },
       "Too many levels of symbolic links", false},
      {"no permission to read",
       [](const fs::path& file) { fs::permissions(file, fs::perms::none); }, "Permission denied",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_non_root && ::geteuid() == 0) continue; // root reads every file
    TempDir home;
    Task task = file_new(home.path(), "Task", "The body in memory.");
    const fs::path file = task.path;
    c.spoil(file);
    // symlink_status looks at the link itself; following it would fail on the loop. The comparison
    // afterwards then shows whether a regular file took its place.
    const auto before = fs::symlink_status(file).type();
    task.status = TaskStatus::blocked;
    EXPECT_EQ(error_of([&] { save_task(home.path(), "r", task); }),
              "reading " + file.string() + ": " + c.error);
    EXPECT_EQ(fs::symlink_status(file).type(), before) << "the file was replaced";
    // No temporary sibling is left beside the file either.
    EXPECT_EQ(names_in(home / "tasks/r"), std::vector<std::string>{file.filename().string()});
  }
}

} // namespace
} // namespace ovrin::tasks
