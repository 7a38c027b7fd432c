/*
 * Writes real task files into a temporary home, lets `diagnose_task_files` find what is wrong with
 * them and hands the problems to `recover_task_files`. A problem carries either a repair or none,
 * and none means that a person has to look at the file. The tests hold recovery to a few rules:
 * without `write` it just describes, with `write` it keeps the original in a `.bak` file, and a
 * file it cannot repair keeps its bytes. Repaired files are read back through `parse_task_file` to
 * show that they have become proper tasks.
 */
#include "support/error_of.hpp"
#include "support/pinned_clock.hpp"
#include "support/temp_dir.hpp"
#include "tasks/repair.hpp"
#include "tasks/task_file.hpp"

#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// This repair has no keys to list, because the whole block is new.
const TaskRepair add_front_matter{TaskRepair::Kind::add_front_matter, {}};

TaskRepair fill_in(std::vector<std::string> keys) {
  return {TaskRepair::Kind::fill_in, std::move(keys)};
}

// Collects the reported lines in order. If recovery throws, the lines collected so far are lost
// with the local vector, so the test of a failure midway calls `recover_task_files` itself.
std::vector<std::string> recovered(const std::vector<TaskFileProblem>& problems, bool write) {
  std::vector<std::string> lines;
  recover_task_files(problems, write, [&](const std::string& line) { lines.push_back(line); });
  return lines;
}

// Has a created date and an assignee that is not blank; without them the file would be reported as
// incomplete.
const std::string healthy =
    "---\ntitle: fine\nstatus: open\nassignee: ovrin\ncreated: 2026-01-01T00:00:00Z\n---\n\nok\n";

TEST(DiagnoseTaskFiles, FindsTheFirstProblemOfEachFileAndItsRepair) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(dir / "0001-fine.md", healthy);
  write_text(dir / "0002-notes.md", "just prose\n");
  write_text(dir / "0003-broken.md", "---\ntitle: [unclosed\n---\n");
  // The reader accepts a CRLF block, so its broken YAML is a person's too.
  write_text(dir / "0004-crlf.md", "---\r\ntitle: [unclosed\r\n---\r\n");
  // The created date is missing here too, but the bad status is found first and is the one problem
  // reported.
  write_text(dir / "0005-blank-status.md", "---\ntitle: t\nstatus: ''\n---\n");
  // A blank assignee counts as missing, spaces included. An absent one does not: 0007 below has no
  // assignee key and is reported for created alone.
  write_text(dir / "0006-unowned.md", "---\ntitle: t\nassignee: '  '\n---\nbody\n");
  write_text(dir / "0007-undated.md", "---\ntitle: t\n---\n");
  // A lone 0xE9 is not valid UTF-8, so the text cannot be read and no repair is offered.
  write_text(dir / "0008-latin1.md", "caf\xe9\n");
  // The block is there but indented below a blank line. Wrapping this file would bury its front
  // matter in the body, so no repair is expected.
  write_text(dir / "0009-indented.md", "\n  ---\ntitle: t\n---\n");
  // The YAML is broken as well, but the file name is checked first, and without an id there is
  // nothing to repair.
  write_text(dir / "notes.md", "---\ntitle: [unclosed\n---\n");
  write_text(dir / "README.md", "# not a task\n");
  write_text(dir / "0010-other.txt", "not markdown\n");

  const std::vector<TaskFileProblem> problems = diagnose_task_files(home.path(), "r", {});
  // Twelve files are written; the healthy one, the README and the `.txt` file give no problem.
  ASSERT_EQ(problems.size(), 9U);
  struct Expected {
    std::string name;
    std::string message_start;
    std::optional<TaskRepair> repair;
  };
  // Listed in the order of the file names, which is also the order of the problems. Just the start
  // of each message is given, since the detail of a YAML error comes from the parser.
  const Expected expected[] = {
      {"0002-notes.md", "no YAML front matter (a `---` block on line 1)", add_front_matter},
      {"0003-broken.md", "front matter is not valid YAML: ", std::nullopt},
      {"0004-crlf.md", "front matter is not valid YAML: ", std::nullopt},
      {"0005-blank-status.md",
       "status `` is not one of open, doing, review, done, blocked, wontfix, paused", std::nullopt},
      {"0006-unowned.md", "front matter is missing assignee, created",
       fill_in({"assignee", "created"})},
      {"0007-undated.md", "front matter is missing created", fill_in({"created"})},
      {"0008-latin1.md", "cannot be read: stream did not contain valid UTF-8", std::nullopt},
      {"0009-indented.md", "no YAML front matter (a `---` block on line 1)", std::nullopt},
      {"notes.md", "file name is not `NNNN-slug.md`, so the file has no id", std::nullopt},
  };
  for (std::size_t i = 0; i < problems.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(problems[i].path, dir / expected[i].name);
    EXPECT_TRUE(problems[i].message.starts_with(expected[i].message_start)) << problems[i].message;
    EXPECT_EQ(problems[i].repair, expected[i].repair);
  }
}

// Some editors start a file with a UTF-8 byte-order mark. It is no part of
// the text: the file reads as it would without it, and a block after it is
// never taken for a file without one (which a repair would wrap whole into a
// new task for the loop). A mark written twice is no editor's: that file is
// a person's to look at, whatever follows.
TEST(DiagnoseTaskFiles, AByteOrderMarkIsNoPartOfTheFile) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  // The three bytes that encode U+FEFF in UTF-8.
  const std::string mark = "\xEF\xBB\xBF";
  const std::string broken = "---\ntitle: [unclosed\n---\n";

  // The parser itself must skip the mark, not just the diagnosis, or a healthy file would load as
  // one without front matter.
  const ParsedTaskFile parsed = parse_task_file(mark + healthy, "0001-fine.md");
  ASSERT_TRUE(parsed.task.has_value()) << parsed.error;
  EXPECT_EQ(parsed.task->title, "fine");
  EXPECT_EQ(parsed.task->body, "\nok\n");

  // With `problem` set, an empty `message_start` stands for the message about a hidden `---` line,
  // which is searched for further down instead of compared at the start.
  struct Case {
    std::string name, text;
    bool problem;
    std::string message_start;
    std::optional<TaskRepair> repair;
  };
  // A mark repeated after a newline still counts as a second one. In 0014, `substr(3)` cuts off
  // the `---` so that it can be written again with a space behind it. In 0015 three lines of prose
  // come before the `---`, so it is taken as part of the text and the file may be wrapped.
  const Case cases[] = {
      {"0001-fine.md", mark + healthy, false, "", std::nullopt},
      {"0002-broken.md", mark + broken, true, "front matter is not valid YAML: ", std::nullopt},
      {"0003-notes.md", mark + "just prose\n", true, "no YAML front matter", add_front_matter},
      {"0004-twice-fine.md", mark + mark + healthy, true,
       "starts with more than one byte-order mark", std::nullopt},
      {"0005-twice-broken.md", mark + mark + broken, true,
       "starts with more than one byte-order mark", std::nullopt},
      {"0006-twice-notes.md", mark + mark + "just prose\n", true,
       "starts with more than one byte-order mark", std::nullopt},
      {"0007-twice-apart.md", mark + "\n" + mark + healthy, true,
       "starts with more than one byte-order mark", std::nullopt},
      {"0008-crlf-broken.md", mark + "---\r\ntitle: [unclosed\r\n---\r\n", true,
       "front matter is not valid YAML: ", std::nullopt},
      // Characters that show nothing before the block, or after its `---`,
      // hide it from the reader but not from a person: theirs to mend.
      {"0009-zero-width-space.md", "\xE2\x80\x8B" + healthy, true, "", std::nullopt},
      {"0010-spaces-then-mark.md", "  " + mark + healthy, true, "", std::nullopt},
      {"0011-word-joiner.md", "\xE2\x81\xA0" + healthy, true, "", std::nullopt},
      {"0012-mark-zero-width-mark.md", mark + "\xE2\x80\x8B" + mark + healthy, true, "",
       std::nullopt},
      {"0013-no-break-space-then-mark.md", "\xC2\xA0" + mark + healthy, true, "", std::nullopt},
      {"0014-trailing-space.md", "--- " + healthy.substr(3), true, "", std::nullopt},
      {"0015-rule-after-three-lines.md", "one\ntwo\nthree\n---\n", true, "no YAML front matter",
       add_front_matter},
  };
  for (const Case& c : cases)
    write_text(dir / c.name, c.text);

  const std::vector<TaskFileProblem> problems = diagnose_task_files(home.path(), "r", {});
  // Walks the problems beside the cases and moves on only for a case that expects one. This works
  // because the names are numbered in the order in which the problems arrive; an extra or missing
  // problem shifts the rest and shows as a wrong path.
  std::size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.problem) continue;
    // Stops the test before an index past the end if too few problems were found.
    ASSERT_LT(at, problems.size());
    const TaskFileProblem& problem = problems[at++];
    EXPECT_EQ(problem.path, dir / c.name);
    EXPECT_TRUE(problem.message.starts_with(c.message_start)) << problem.message;
    EXPECT_EQ(problem.repair, c.repair);
    if (c.message_start.empty()) {
      EXPECT_NE(problem.message.find("a `---` line near its start is hidden behind invisible "
                                     "characters or other text"),
                std::string::npos)
          << problem.message;
    }
  }
  // Fails if problems are left over that no case expected.
  EXPECT_EQ(at, problems.size());

  const testing::PinnedClock clock("2026-02-03T04:05:06Z");
  recovered(problems, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What remains has no repair, the healthy file included: its bytes must be unchanged and no
    // backup may appear, even though recovery ran with `write` on.
    if (c.repair) continue;
    EXPECT_EQ(read_text(dir / c.name), c.text);
    EXPECT_FALSE(fs::exists(backup_path(dir / c.name)));
  }
  const std::string notes = read_text(dir / "0003-notes.md");
  // The new block starts at the first byte, so the old mark is gone from the front; the check
  // below shows that it did not move into the body either.
  EXPECT_EQ(notes.substr(0, 4), "---\n");
  EXPECT_TRUE(notes.ends_with("---\n\njust prose\n")) << notes;
}

TEST(DiagnoseTaskFiles, TheIdFilterAndTheDirectoryEdges) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  // A repository without a task directory is an empty one and not an error.
  EXPECT_TRUE(diagnose_task_files(home.path(), "r", {}).empty()) << "no directory, no problems";
  write_text(dir / "0007-notes.md", "prose\n");
  write_text(dir / "0070-notes.md", "prose\n");
  // The filter compares whole ids, so 0007 leaves out 0070.
  const auto only = diagnose_task_files(home.path(), "r", std::string_view("0007"));
  ASSERT_EQ(only.size(), 1U);
  EXPECT_EQ(only[0].path, dir / "0007-notes.md");

  // The name becomes part of a path, and `../x` would lead out of the tasks directory.
  EXPECT_EQ(testing::error_of([&] { diagnose_task_files(home.path(), "../x", {}); }),
            "`../x` is not a usable repository name");
  // Unlike a missing directory, a plain file in its place is an error, so it cannot pass for a
  // repository without problems.
  write_text(home / "tasks/f", "a file where the directory should be");
  EXPECT_EQ(testing::error_of([&] { diagnose_task_files(home.path(), "f", {}); }),
            "reading " + (home / "tasks/f").string() + ": Not a directory");
}

TEST(RecoverTaskFiles, WithoutWriteDescribesAndChangesNothing) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(dir / "0003-notes.md", "prose\n");
  write_text(dir / "0004-x.md", "---\ntitle: x\nassignee: ''\n---\n");
  write_text(dir / "0005-y.md", "---\ntitle: [\n---\n");
  const auto problems = diagnose_task_files(home.path(), "r", {});
  // With `write` off the lines say `would add` and `would fill in`, but a problem without a repair
  // still gets its line.
  const auto lines = recovered(problems, false);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "0003-notes.md: no YAML front matter (a `---` block on line 1) → would add "
                      "a minimal front-matter block; the whole current file becomes the body");
  EXPECT_EQ(lines[1], "0004-x.md: front matter is missing assignee, created → would fill in "
                      "assignee, created");
  EXPECT_TRUE(lines[2].starts_with("0005-y.md: front matter is not valid YAML: ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" — needs a person")) << lines[2];
  // The listing shows that no backup or other new file was left behind.
  EXPECT_EQ(testing::names_in(dir),
            (std::vector<std::string>{"0003-notes.md", "0004-x.md", "0005-y.md"}));
}

TEST(RecoverTaskFiles, WriteRepairsKeepsBackupsAndASecondPassFindsNothing) {
  // Pinned before the recovery, because a repair takes the missing created date from the clock and
  // the checks below compare it exactly.
  testing::PinnedClock clock("2026-03-05T14:02:11Z");
  TempDir home;
  const fs::path dir = home / "tasks/r";
  // The file has no title of its own; the repair makes one from the slug, so `0003-fix-login.md`
  // becomes id 0003 with the title `fix login`.
  write_text(dir / "0003-fix-login.md", "The login fails.\n\nSteps: …\n");
  const std::string unowned = "---\ntitle: Keep me\nassignee: ''\nlabels: [a]\n---\n\nBody.\n";
  write_text(dir / "0004-unowned.md", unowned);
  const std::string broken = "---\ntitle: [\n---\n";
  write_text(dir / "0005-broken.md", broken);

  const auto lines = recovered(diagnose_task_files(home.path(), "r", {}), true);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "0003-fix-login.md: no YAML front matter (a `---` block on line 1) — add a "
                      "minimal front-matter block; the whole current file becomes the body "
                      "(original kept at " +
                          (dir / "0003-fix-login.md.bak").string() + ")");
  EXPECT_EQ(lines[1], "0004-unowned.md: front matter is missing assignee, created — fill in "
                      "assignee, created (original kept at " +
                          (dir / "0004-unowned.md.bak").string() + ")");

  const auto notes = parse_task_file(read_text(dir / "0003-fix-login.md"), "0003-fix-login.md");
  ASSERT_TRUE(notes.task) << notes.error;
  EXPECT_EQ(notes.task->id, "0003");
  EXPECT_EQ(notes.task->title, "fix login");
  // The newlines at the ends are trimmed before comparing, since the new block is set off from the
  // old text by a blank line.
  EXPECT_EQ(trim_newlines(notes.task->body), "The login fails.\n\nSteps: …");
  EXPECT_EQ(notes.task->created, "2026-03-05T14:02:11Z");
  EXPECT_EQ(read_text(dir / "0003-fix-login.md.bak"), "The login fails.\n\nSteps: …\n");

  const auto filled = parse_task_file(read_text(dir / "0004-unowned.md"), "0004-unowned.md");
  ASSERT_TRUE(filled.task) << filled.error;
  // The value filled in for a blank assignee is `ovrin`; the title, labels and body next to it
  // must come through unchanged.
  EXPECT_EQ(filled.task->assignee, "ovrin");
  EXPECT_EQ(filled.task->created, "2026-03-05T14:02:11Z");
  EXPECT_EQ(filled.task->title, "Keep me");
  EXPECT_EQ(filled.task->labels, std::vector<std::string>{"a"});
  EXPECT_TRUE(read_text(dir / "0004-unowned.md").ends_with("---\n\nBody.\n"));
  // The backup holds the exact text from before the repair, blank assignee included.
  EXPECT_EQ(read_text(dir / "0004-unowned.md.bak"), unowned);

  EXPECT_EQ(read_text(dir / "0005-broken.md"), broken) << "a broken block is never written";
  EXPECT_FALSE(fs::exists(dir / "0005-broken.md.bak"));
  // The second pass finds the broken file alone, so the repaired files are now complete and the
  // `.bak` files beside them are not taken for task files.
  const auto again = diagnose_task_files(home.path(), "r", {});
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].path, dir / "0005-broken.md");
}

TEST(RecoverTaskFiles, AnExistingBackupIsNeverReplacedAndItsFileStaysUnrepaired) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(dir / "0003-notes.md", "new prose\n");
  // This older backup may be the last copy of its text. Replacing it would lose that text, and
  // repairing without a backup would break the other rule, so the file is left alone.
  write_text(dir / "0003-notes.md.bak", "an older text only the backup holds\n");
  const auto lines = recovered(diagnose_task_files(home.path(), "r", {}), true);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "0003-notes.md: no YAML front matter (a `---` block on line 1) — left as it "
                      "is: " +
                          (dir / "0003-notes.md.bak").string() +
                          " already exists, and a repair never goes without a backup (move that "
                          "file away, then re-run with `--write`)");
  EXPECT_EQ(read_text(dir / "0003-notes.md"), "new prose\n");
  EXPECT_EQ(read_text(dir / "0003-notes.md.bak"), "an older text only the backup holds\n");
}

TEST(RecoverTaskFiles, ALinkedTaskFileIsReplacedNotWrittenThrough) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(home / "elsewhere.txt", "somebody else's prose\n");
  // The target lies outside the repository directory, so nothing has created that directory yet
  // and the link needs it.
  fs::create_directories(dir);
  fs::create_symlink(home / "elsewhere.txt", dir / "0003-notes.md");
  const auto lines = recovered(diagnose_task_files(home.path(), "r", {}), true);
  ASSERT_EQ(lines.size(), 1U);
  // Writing through the link would have changed this file, which belongs to somebody else.
  EXPECT_EQ(read_text(home / "elsewhere.txt"), "somebody else's prose\n");
  // The link gives way to a regular file that holds the repaired task.
  EXPECT_FALSE(fs::is_symlink(dir / "0003-notes.md"));
  EXPECT_TRUE(parse_task_file(read_text(dir / "0003-notes.md"), "0003-notes.md").task);
}

TEST(RecoverTaskFiles, AFailureMidwayComesAfterTheLinesOfTheFilesAlreadyRepaired) {
  TempDir home;
  const fs::path dir = home / "tasks/r";
  write_text(dir / "0001-a.md", "prose\n");
  // Built by hand, because a diagnosis would not list a file that does not exist. The directory
  // `gone` is missing, so the second repair fails on reading its file after the first one is
  // finished.
  const std::vector<TaskFileProblem> problems = {
      {dir / "0001-a.md", "no front matter", add_front_matter},
      {dir / "gone/0002-b.md", "no front matter", add_front_matter},
  };
  std::vector<std::string> lines;
  // The vector lives outside the call, so the lines reported before the exception can still be
  // checked.
  const std::string error = testing::error_of([&] {
    recover_task_files(problems, true, [&](const std::string& line) { lines.push_back(line); });
  });
  EXPECT_EQ(error, "reading " + (dir / "gone/0002-b.md").string() + ": No such file or directory");
  // Each line is reported as its file is finished and not gathered until the end, so the user
  // learns about the file that was already changed.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("0001-a.md: no front matter — add ")) << lines[0];
}

} // namespace
} // namespace ovrin::tasks
