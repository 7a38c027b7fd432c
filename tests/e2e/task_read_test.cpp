// `task list` and `task show` over task files written by hand.

#include "support/hand_written_task.hpp"
#include "support/ovrin_runner.hpp"
#include "support/registered_repo.hpp"

#include <cstdio>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

// A hand-written task whose creation stamp puts it in the order of its id.
std::string task_in_id_order(const std::string& id, const std::string& title,
                             const std::string& status, const std::string& extra = "") {
  // The stamp counts seconds from the id, as in id 0002 giving `2026-01-01T00:00:02Z`, which the
  // `task show` test expects literally. `extra` is spliced in as raw front matter, so each line
  // passed in it has to end with its own newline.
  return hand_written_task(id, title, status, created_in_id_order(id), extra);
}

// Two tests compare the full output over this store, so a file added here changes their expected
// text. 0004.md and 0005-notes.md each cause one warning, while notes.txt and README.md are passed
// over in silence.
void write_fixture_store(const Scratch& s) {
  const auto dir = s.home() / "tasks" / "r";
  write_text(dir / "0001-root.md", task_in_id_order("0001", "Root task", "open"));
  // Done, so the plain listing drops it and `--all` brings it back. Its parent and its one-entry
  // `after` list also give `task show` both fields to print.
  write_text(dir / "0002-done-child.md",
             task_in_id_order("0002", "Done child", "done", "parent: '0001'\nafter:\n- '0003'\n"));
  write_text(dir / "0003-open-child.md",
             task_in_id_order("0003", "Open child", "open", "parent: '0001'\n"));
  // The front matter is valid; the missing slug in the file name is enough to keep this task out
  // of the listing.
  write_text(dir / "0004.md", task_in_id_order("0004", "Badly named", "open"));
  write_text(dir / "0005-notes.md", "just notes, no front matter\n");
  write_text(dir / "notes.txt", "not a task\n");
  write_text(dir / "README.md", "# tasks\n");
}

// Names are joined with contents so that a renamed, added or removed file shows up as well as an
// edited one. The iteration order is unspecified and not sorted here, so two snapshots match only
// while the directory yields its entries in the same order.
std::string store_snapshot(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    all += e.path().filename().string() + "\n" + read_text(e.path());
  return all;
}

TEST(TaskRead, ListShowsRootsAndChildrenAfterTheWarnings) {
  Scratch s;
  register_one_repo(s);
  write_fixture_store(s);
  const auto dir = (s.home() / "tasks" / "r").string();
  // Taken before the first listing and compared after the second, so it covers both the plain run
  // and `--all`.
  const std::string before = store_snapshot(dir);
  const auto r = s.ovrin({"task", "list", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing the whole output also proves what is absent: no row for 0002, 0004 or 0005, and no
  // word about notes.txt or the README. A child is marked by two extra spaces before its title.
  EXPECT_EQ(r.out, "⚠ " + dir +
                       "/0004.md: file name must be `NNNN-slug.md`\n"
                       "⚠ " +
                       dir +
                       "/0005-notes.md: no YAML front matter (a `---` block on line 1)\n"
                       "0001  p3 open     chore    unknown     Root task\n"
                       "0003  p3 open     chore    unknown       Open child\n");
  // A substring is enough here, since the same warnings precede the rows. 0002 now sits between
  // its parent and its sibling.
  const auto all = s.ovrin({"task", "list", "r", "--all"});
  EXPECT_NE(all.out.find("0001  p3 open     chore    unknown     Root task\n"
                         "0002  p3 done     chore    unknown       Done child\n"
                         "0003  p3 open     chore    unknown       Open child\n"),
            std::string::npos)
      << all.out;
  EXPECT_EQ(store_snapshot(dir), before) << "listing changed a file";
}

TEST(TaskRead, ShowPrintsTheNormalisedFile) {
  Scratch s;
  register_one_repo(s);
  write_fixture_store(s);
  // The loader's warnings are log events here (on standard output, plain
  // with NO_COLOR), not printed lines.
  const std::string dir = (s.home() / "tasks" / "r").string();
  // The short id `2` has to find 0002. NO_COLOR keeps escape codes out of the log lines, without
  // which the exact comparison below would fail.
  const auto r = s.ovrin({"task", "show", "r", "2"}, "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The comparison pins field order and quoting too. Ids are quoted because YAML could otherwise
  // read 0002 as a number and lose its leading zeros; empty fields are printed as `''` rather than
  // left out.
  EXPECT_EQ(r.out, " WARN ovrin::tasks: " + dir + "/0004.md: file name must be `NNNN-slug.md`\n" +
                       " WARN ovrin::tasks: " + dir +
                       "/0005-notes.md: no YAML front matter (a `---` block on line 1)\n" +
                       "---\n"
                       "id: '0002'\n"
                       "title: Done child\n"
                       "status: done\n"
                       "kind: chore\n"
                       "priority: 3\n"
                       "effort: unknown\n"
                       "author: human\n"
                       "assignee: ovrin\n"
                       "parent: '0001'\n"
                       "after:\n"
                       "- '0003'\n"
                       "created: 2026-01-01T00:00:02Z\n"
                       "updated: ''\n"
                       "labels: []\n"
                       "gate: ''\n"
                       "model: ''\n"
                       "attempts: 0\n"
                       "run: ''\n"
                       "branch: ''\n"
                       "note: ''\n"
                       "---\n"
                       "\n"
                       "Body of 0002.\n");
  // The error names the padded id, `0009`, not the `9` that was typed.
  auto missing = s.ovrin({"task", "show", "r", "9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: no task `0009` in r\n");
  auto nope = s.ovrin({"task", "list", "nope"});
  EXPECT_EQ(nope.err, "error: no such repository `nope`\n");
}

TEST(TaskRead, LogEventsFollowNoColorAndTheFilter) {
  Scratch s;
  register_one_repo(s);
  write_fixture_store(s);
  // The coloured text is the log output for the store's two bad files; this test depends on the
  // fixture for something to log.
  const auto coloured = s.ovrin({"task", "show", "r", "1"}, "", {{"NO_COLOR", ""}});
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos) << "set-but-empty keeps colour";
  const auto plain = s.ovrin({"task", "show", "r", "1"}, "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);
  EXPECT_NE(plain.out.find(" WARN ovrin::tasks: "), std::string::npos);
  // These last two runs leave NO_COLOR alone, so they look for the bare level name, which colour
  // codes around it cannot break up.
  const auto filtered = s.ovrin({"task", "show", "r", "1"}, "", {{"OVRIN_LOG", "error"}});
  EXPECT_EQ(filtered.out.find("WARN"), std::string::npos);
  const auto unparsable = s.ovrin({"task", "show", "r", "1"}, "", {{"OVRIN_LOG", "loud"}});
  EXPECT_NE(unparsable.out.find("WARN"), std::string::npos) << "an unparsable filter means info";
}

TEST(TaskRead, DuplicateIdsAndBadStatusesAreWarnings) {
  Scratch s;
  register_one_repo(s);
  const auto dir = s.home() / "tasks" / "r";
  write_text(dir / "0003-first.md", task_in_id_order("0003", "First", "open"));
  // This file is ahead both by its 2025 stamp and by its name. It leaves out status, kind,
  // priority and effort, so its row further down also shows the defaults: open, chore, p3 and
  // unknown.
  write_text(dir / "0003-earlier.md",
             "---\nid: '0003'\ntitle: Earlier\ncreated: 2025-01-01T00:00:00Z\n---\n");
  // Statuses are matched by case: `Done` is refused although `done` is in the list.
  write_text(dir / "0004-bad.md", "---\ntitle: Bad\nstatus: Done\n---\n");
  const auto r = s.ovrin({"task", "list", "r"});
  const std::string d = dir.string();
  EXPECT_NE(r.out.find(d + "/0003-first.md: duplicate id `0003` (also at " + d +
                       "/0003-earlier.md); keeping the earlier one"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(d + "/0004-bad.md: status `Done` is not one of open, doing, review, done, "
                           "blocked, wontfix, paused"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0003  p3 open     chore    unknown     Earlier\n"), std::string::npos);
}

TEST(TaskRead, ListShowsWhyTheLoopHoldsATask) {
  Scratch s;
  register_one_repo(s);
  // The shared run branch holds a commit the default branch lacks.
  s.shell(
      R"(cd "$SCRATCH/src/r" && git branch ovrin && git checkout -q ovrin && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m run && git checkout -q main)");
  const auto dir = s.home() / "tasks" / "r";
  write_text(dir / "0001-a.md", task_in_id_order("0001", "Waits", "open", "after:\n- '0002'\n"));
  write_text(dir / "0002-b.md", task_in_id_order("0002", "Held by the branch", "open"));
  write_text(dir / "0003-c.md", task_in_id_order("0003", "Asked", "paused", "note: which one?\n"));
  write_text(dir / "0004-d.md", task_in_id_order("0004", "Human", "open", "assignee: human\n"));
  // Without a configuration there are no hold reasons.
  auto r = s.ovrin({"task", "list", "r"});
  // The paused note shows even here because it comes from the task file itself.
  EXPECT_EQ(r.out, "0001  p3 open     chore    unknown     Waits\n"
                   "0002  p3 open     chore    unknown     Held by the branch\n"
                   "0003  p3 paused   chore    unknown     Asked  (paused: which one?)\n"
                   "0004  p3 open     chore    unknown     Human\n");
  // An empty file is enough to turn the hold reasons on, so this has to come after the first
  // listing.
  s.write_operator("");
  r = s.ovrin({"task", "list", "r"});
  // The branch would hold 0001 as well, but a row carries one reason and the unfinished dependency
  // is the one shown. 0004 has none, being assigned to a human.
  EXPECT_EQ(r.out, "0001  p3 open     chore    unknown     Waits  (waiting on 0002)\n"
                   "0002  p3 open     chore    unknown     Held by the branch  (branch ovrin is "
                   "waiting to be merged — every run rebuilds it, so starting one now would "
                   "discard that work)\n"
                   "0003  p3 paused   chore    unknown     Asked  (paused: which one?)\n"
                   "0004  p3 open     chore    unknown     Human\n")
      << r.err;
}

// A store whose listing is far longer than one write to the terminal: every
// row comes out once, whole and in queue order.
TEST(TaskRead, ALongListingComesOutWholeAndInOrder) {
  Scratch s;
  register_one_repo(s);
  std::string expected;
  for (int i = 1; i <= 1000; ++i) {
    // Four digits and the terminator fit with room to spare; 1000 is still four digits wide, so
    // the ids sort the same as text and as numbers.
    char id[8];
    std::snprintf(id, sizeof id, "%04d", i);
    // With no `id` in the front matter, the id in the row can only come from the file name.
    write_text(s.home() / "tasks" / "r" / (std::string(id) + "-t.md"),
               "---\ntitle: Task number " + std::string(id) + " of a long store\n---\n");
    expected += std::string(id) + "  p3 open     chore    unknown     Task number " + id +
                " of a long store\n";
  }
  const auto r = s.ovrin({"task", "list", "r", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Guards the premise of the test. A row is 72 bytes, so 1000 rows make 72,000, just over the
  // 65,536 required; a title 7 bytes shorter would fall below it.
  EXPECT_GT(r.out.size(), 64u * 1024);
  EXPECT_EQ(r.out, expected);
}

TEST(TaskRead, EmptyListsSaySo) {
  Scratch s;
  register_one_repo(s);
  // The two messages differ: `no tasks` means the store is empty, while `no open tasks` below
  // means that what it holds is finished.
  EXPECT_EQ(s.ovrin({"task", "list", "r", "--all"}).out, "no tasks\n");
  write_text(s.home() / "tasks" / "r" / "0001-x.md", task_in_id_order("0001", "X", "done"));
  EXPECT_EQ(s.ovrin({"task", "list", "r"}).out, "no open tasks\n");
}

} // namespace
} // namespace ovrin::testing

namespace ovrin::testing {
namespace {

// A title that would retitle the terminal, ring its bell and clear it, and a
// body and a file name with more of the same: every listing and `task show`
// print them as escapes, and the stored file keeps its bytes.
TEST(TaskRead, ControlCharactersReachTheTerminalAsEscapes) {
  Scratch s;
  register_one_repo(s);
  const auto dir = s.home() / "tasks" / "r";
  // The title and the body test different routes. The title holds the text `\e` and `\a`, which
  // become control characters only when the YAML is parsed; the body holds the raw bytes.
  // `\xc2\x9b` is the UTF-8 form of U+009B, a control character outside ASCII.
  const std::string stored = "---\nid: '0001'\ntitle: \"evil \\e]0;owned\\a\\e[2J end\"\n"
                             "status: open\ncreated: 2026-01-01T00:00:00Z\n---\n\n"
                             "Body \x1b[31mred\x07\r\nnext\xc2\x9b line\n";
  write_text(dir / "0001-evil.md", stored);
  // The escape sits in the file name, so it reaches the output through the warning's path and not
  // through any task field.
  write_text(dir / "0002-\x1b[2J.md", "no front matter\n");

  const auto list = s.ovrin({"task", "list", "r"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "⚠ " + dir.string() +
                          "/0002-\\u{1b}[2J.md: file name must be `NNNN-slug.md`\n"
                          "0001  p3 open     chore    unknown     evil \\u{1b}]0;owned\\u{7}"
                          "\\u{1b}[2J end\n");

  const auto show = s.ovrin({"task", "show", "r", "1"}, "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(show.status, 0) << show.err;
  // This holds only with NO_COLOR set, since coloured log lines would bring escape bytes of their
  // own.
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find('\x07'), std::string::npos) << show.out;
  EXPECT_NE(show.out.find(" WARN ovrin::tasks: " + dir.string() + "/0002-\\u{1b}[2J.md: "),
            std::string::npos)
      << show.out;
  // The carriage return and newline pass through unchanged, and the two bytes of U+009B come out
  // as one escape.
  EXPECT_NE(show.out.find("\nBody \\u{1b}[31mred\\u{7}\r\nnext\\u{9b} line\n"), std::string::npos)
      << show.out;
  EXPECT_EQ(read_text(dir / "0001-evil.md"), stored);
}

// A right-to-left override in a title would show the rest of the row
// reversed ("exe.txt" reads "txt.exe"), the status columns included when the
// title ran into them: the listing writes it as an escape, like a control
// character.
TEST(TaskRead, FormatCharactersReachTheTerminalAsEscapes) {
  Scratch s;
  register_one_repo(s);
  // Filed through `task new`, which accepts such a title, so the escaping is left to the listing.
  // U+202E and U+2066 are format characters, not control characters, and a check for control
  // characters alone would let them through.
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Open invoice\u202etxt.exe\u2066 now"}).status, 0);
  const auto list = s.ovrin({"task", "list", "r"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "0001  p3 open     chore    unknown     Open invoice\\u{202e}txt.exe\\u{2066} now\n");
}

} // namespace
} // namespace ovrin::testing
