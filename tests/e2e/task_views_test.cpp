// `task tree`, `task board` and `task import` against a scratch home and a
// repository made with git.

#include "base/text.hpp"
#include "support/diagram_golden.hpp"
#include "support/git_fixture.hpp"
#include "support/hand_written_task.hpp"
#include "support/ovrin_runner.hpp"
#include "support/registered_repo.hpp"
#include "tasks/task_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;

// A hand-written task created on the evening of the August day its id's last
// two digits name.
std::string august_task(const std::string& id, const std::string& title, const std::string& status,
                        const std::string& extra = "") {
  return hand_written_task(id, title, status, "2026-08-" + id.substr(2) + "T19:00:00Z", extra);
}

// A track with two children, one waiting for the other, one done; and a file
// the loader warns about.
void write_small_store(const Scratch& s) {
  const auto dir = s.home() / "tasks" / "r";
  write_text(dir / "0001-build-the-store.md", august_task("0001", "Build the store", "open"));
  write_text(dir / "0002-parse-front-matter.md", august_task("0002", "Parse front matter", "done",
                                                             "parent: '0001'\nafter:\n- '0003'\n"));
  write_text(dir / "0003-write-the-slug-helper.md",
             august_task("0003", "Write the slug helper", "open", "parent: '0001'\n"));
  write_text(dir / "0004.md", august_task("0004", "Badly named", "open"));
}

TEST(TaskViews, TreeInEveryForm) {
  Scratch s;
  register_one_repo(s);
  write_small_store(s);
  const std::string tree = "0001  open     Build the store\n"
                           "  0002  done     Parse front matter  ← after 0003\n"
                           "  0003  open     Write the slug helper\n";
  const auto text = s.ovrin({"task", "tree", "r"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, tree);
  EXPECT_EQ(text.err, "⚠ " + (s.home() / "tasks" / "r" / "0004.md").string() +
                          ": file name must be `NNNN-slug.md`\n");
  EXPECT_EQ(s.ovrin({"task", "tree", "r", "--all"}).out, tree);

  const struct {
    std::vector<std::string> flags;
    const char* golden;
  } diagrams[] = {
      {{"--mermaid"}, "tree.mmd"},
      {{"--mermaid", "--all"}, "tree-all.mmd"},
      {{"--d2"}, "tree.d2"},
      {{"--d2", "--all"}, "tree-all.d2"},
      {{"--d2", "--mermaid"}, "tree.d2"},
  };
  for (const auto& d : diagrams) {
    std::vector<std::string> args = {"task", "tree", "r"};
    args.insert(args.end(), d.flags.begin(), d.flags.end());
    const auto r = s.ovrin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_text(diagram_golden_path(d.golden))) << d.golden;
  }
}

TEST(TaskViews, BoardWithAndWithoutHoldReasons) {
  Scratch s;
  register_one_repo(s);
  write_small_store(s);
  const auto kanban = s.ovrin({"task", "board", "r"});
  EXPECT_EQ(kanban.status, 0) << kanban.err;
  EXPECT_EQ(kanban.out, read_text(diagram_golden_path("board.mmd")));
  EXPECT_NE(kanban.err.find("0004.md: file name must be `NNNN-slug.md`\n"), std::string::npos);
  EXPECT_EQ(s.ovrin({"task", "board", "r", "--d2"}).out,
            read_text(diagram_golden_path("board.d2")));
  EXPECT_EQ(s.ovrin({"task", "board", "r", "--done", "0"}).out,
            "---\ntitle: r\n---\nkanban\n"
            "  ready[Ready]\n"
            "    t0001[\"0001 Build the store\"]@{ priority: 'Low', assigned: 'ovrin' }\n"
            "    t0003[\"0003 Write the slug helper\"]@{ priority: 'Low', assigned: 'ovrin' }\n"
            "  done[Done]\n");

  // A configuration that does not load turns the reasons off, no more.
  s.write_operator("[loop\n");
  EXPECT_EQ(s.ovrin({"task", "board", "r"}).out, read_text(diagram_golden_path("board.mmd")));
  // One that loads (empty: every default) shows why the loop holds the track.
  s.write_operator("");
  const auto held = s.ovrin({"task", "board", "r"});
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, read_text(diagram_golden_path("board-held.mmd")));
}

// What the renderers draw: a `#` as `#`, in a title and in an assignee,
// and a control character in a title as a space, in every diagram form.
TEST(TaskViews, DiagramsWriteTitlesAsTheRenderersShowThem) {
  Scratch s;
  register_one_repo(s);
  const auto dir = s.home() / "tasks" / "r";
  write_text(dir / "0001-fix-12.md",
             august_task("0001", "\"Fix #12; retry\"", "open", "assignee: 'team #2'\n"));
  write_text(dir / "0002-bell.md", august_task("0002", "\"Ring\\a the\\e[1m bell\"", "open"));

  const auto board = s.ovrin({"task", "board", "r"});
  EXPECT_EQ(board.status, 0) << board.err;
  EXPECT_NE(board.out.find("    t0001[\"0001 Fix #35;12; retry\"]@{ priority: 'Low', assigned: "
                           "'team #35;2' }\n"),
            std::string::npos)
      << board.out;
  EXPECT_NE(board.out.find("    t0002[\"0002 Ring  the #91;1m bell\"]"), std::string::npos)
      << board.out;
  const auto mindmap = s.ovrin({"task", "tree", "r", "--mermaid"});
  EXPECT_NE(mindmap.out.find("t0001[\"0001 Fix #35;12; retry (open)\"]\n"), std::string::npos)
      << mindmap.out;
  const auto d2_tree = s.ovrin({"task", "tree", "r", "--d2"});
  EXPECT_NE(d2_tree.out.find("t0002: \"0002 Ring  the [1m bell\\nopen\""), std::string::npos)
      << d2_tree.out;
  const auto d2_board = s.ovrin({"task", "board", "r", "--d2"});
  EXPECT_NE(d2_board.out.find("t0002: \"0002 Ring  the [1m bell\"\n"), std::string::npos)
      << d2_board.out;
  for (const CommandResult* r : {&board, &mindmap, &d2_tree, &d2_board}) {
    EXPECT_EQ(r->out.find("&#"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("\\u{"), std::string::npos) << r->out;
  }
}

// A title too long to keep is cut when it is filed, and every view shows
// that it was: the diagrams and the list end it with "…".
TEST(TaskViews, ACutTitleSaysSoInEveryView) {
  Scratch s;
  register_one_repo(s);
  const std::string words = "Make the importer keep going after one bad row ";
  const std::string title = words + words + words; // 141 characters
  ASSERT_EQ(s.ovrin({"task", "new", "r", title}).status, 0);
  const std::string kept = title.substr(0, 120) + "…";
  EXPECT_NE(s.ovrin({"task", "tree", "r", "--mermaid"}).out.find("0001 " + kept + " (open)\"]"),
            std::string::npos);
  EXPECT_NE(s.ovrin({"task", "tree", "r", "--d2"}).out.find("0001 " + kept + "\\nopen\""),
            std::string::npos);
  EXPECT_NE(s.ovrin({"task", "show", "r", "1"}).out.find(kept), std::string::npos);
}

std::string git_view_of(const fs::path& repo) {
  return git(repo, {"status", "--porcelain", "--untracked-files=all"}) + "\n" +
         git(repo, {"rev-parse", "HEAD"}) + "\n" + git(repo, {"symbolic-ref", "HEAD"}) + "\n" +
         git(repo, {"for-each-ref"}) + "\n" + read_text(repo / ".git" / "index");
}

std::vector<std::string> store_names(const Scratch& s) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(s.home() / "tasks" / "r"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TaskViews, ImportRenumbersTakenIdsAndIsIdempotent) {
  Scratch s;
  const auto repo = register_one_repo(s);
  // Committed with a front matter of three keys: the store's copy is
  // written whole by the store's own writer, not copied.
  commit_file(repo, "tasks/0001-a.md",
              "---\nid: '0001'\ntitle: First thing\nstatus: open\n---\nDo it.\n");
  commit_file(repo, "tasks/0003-fix.md",
              "---\nid: '0003'\ntitle: Fix the parser\nstatus: open\n---\nFix it.\n");
  commit_file(repo, "tasks/README.md", "# tasks\n");
  commit_file(repo, "tasks/notes.txt", "not a task\n");
  // Only what is committed counts: a working file is never read.
  write_text(repo / "tasks" / "0005-uncommitted.md", august_task("0005", "Local only", "open"));
  const auto dir = s.home() / "tasks" / "r";
  write_text(dir / "0003-store-three.md", august_task("0003", "Store three", "open"));
  write_text(dir / "0008-store-eight.md", august_task("0008", "Store eight", "open"));
  const std::string before = git_view_of(repo);

  const auto first = s.ovrin({"task", "import", "r"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "  0003 → 0009 (id taken) — " + (dir / "0009-fix-the-parser.md").string() +
                           "\nr: imported 1, skipped 0, renumbered 1\n");
  EXPECT_EQ(store_names(s),
            (std::vector<std::string>{"0001-a.md", "0003-store-three.md", "0008-store-eight.md",
                                      "0009-fix-the-parser.md"}));
  const std::string imported = read_text(dir / "0001-a.md");
  EXPECT_EQ(imported.substr(0, imported.find("created:")),
            "---\nid: '0001'\ntitle: First thing\nstatus: open\nkind: chore\npriority: 3\n"
            "effort: unknown\nauthor: human\nassignee: ovrin\n");
  EXPECT_EQ(imported.substr(imported.find("note:")), "note: ''\n---\n\nDo it.\n");
  EXPECT_EQ(read_text(dir / "0003-store-three.md"), august_task("0003", "Store three", "open"));

  const auto second = s.ovrin({"task", "import", "r"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "r: imported 0, skipped 2, renumbered 0\n");
  EXPECT_EQ(store_names(s).size(), 4u);
  EXPECT_EQ(git_view_of(repo), before) << "the import changed the repository";
}

// A renumbered task is still the one the other imported tasks name: their
// `parent` and `after` follow it to its new id. A task skipped because the
// store has one of its title is that store task, and what names it follows
// it there. Tasks already in the store keep theirs, whatever they name.
TEST(TaskViews, ImportRewritesReferencesToARenumberedTask) {
  Scratch s;
  const auto repo = register_one_repo(s);
  commit_file(repo, "tasks/0001-first.md", august_task("0001", "First", "open"));
  commit_file(repo, "tasks/0002-eight.md", august_task("0002", "Store eight", "open"));
  commit_file(repo, "tasks/0003-fix.md", august_task("0003", "Fix the parser", "open"));
  commit_file(repo, "tasks/0004-tests.md",
              august_task("0004", "Write tests", "open",
                          "parent: '0003'\nafter:\n- '0003'\n- '0001'\n- '0002'\n"));
  commit_file(repo, "tasks/0010-later.md",
              august_task("0010", "Later", "open", "parent: '0002'\nafter:\n- '0004'\n- '0003'\n"));
  const auto dir = s.home() / "tasks" / "r";
  const std::string store_three = august_task("0003", "Store three", "open");
  const std::string store_eight = august_task("0008", "Store eight", "open", "after:\n- '0003'\n");
  write_text(dir / "0003-store-three.md", store_three);
  write_text(dir / "0008-store-eight.md", store_eight);

  const auto r = s.ovrin({"task", "import", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  0003 → 0011 (id taken) — " + (dir / "0011-fix-the-parser.md").string() +
                       "\nr: imported 3, skipped 1, renumbered 1\n");
  const auto links = [&](const std::string& name) {
    const tasks::ParsedTaskFile parsed =
        tasks::parse_task_file(read_text(dir / name), (dir / name).string());
    EXPECT_TRUE(parsed.task.has_value()) << parsed.error;
    return parsed.task ? parsed.task->parent + " | " + text::join(parsed.task->after, " ")
                       : std::string();
  };
  EXPECT_EQ(links("0001-first.md"), " | ");
  EXPECT_EQ(links("0004-tests.md"), "0011 | 0011 0001 0008");
  EXPECT_EQ(links("0010-later.md"), "0008 | 0004 0011");
  EXPECT_FALSE(fs::exists(dir / "0002-eight.md"));
  EXPECT_EQ(links("0011-fix-the-parser.md"), " | ");
  EXPECT_EQ(read_text(dir / "0003-store-three.md"), store_three);
  EXPECT_EQ(read_text(dir / "0008-store-eight.md"), store_eight);
}

// A duplicate is a task of the very same title, only its ends trimmed:
// titles whose file names would read alike (non-ASCII ones, "C" and "C++",
// a long shared beginning) are different tasks, imported, and what names
// them keeps naming them.
TEST(TaskViews, ImportSkipsOnlyATaskOfTheSameTitle) {
  const std::string long_start = "Measure the cold start of every command on a slow disk";
  const struct {
    std::string store_title;
    std::string committed_title;
    bool duplicate;
  } cases[] = {
      {"Port the parser to C", "Port the parser to C++", false},
      {"添加测试", "修复登录", false},
      {long_start + " first", long_start + " again", false},
      {"Fix the parser", "fix the parser", false},
      {"Store eight", "'  Store eight  '", true},
  };
  Scratch s;
  const auto repo = register_one_repo(s);
  const auto dir = s.home() / "tasks" / "r";
  std::string after = "after:\n";
  std::vector<std::string> expected_after;
  int skipped = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string store_id = fmt::format("{:04}", i + 1);
    const std::string committed_id = fmt::format("{:04}", i + 11);
    write_text(dir / (store_id + "-store.md"),
               august_task(store_id, "'" + cases[i].store_title + "'", "open"));
    commit_file(repo, "tasks/" + committed_id + "-c.md",
                august_task(committed_id, cases[i].committed_title, "open"));
    after += "- '" + committed_id + "'\n";
    expected_after.push_back(cases[i].duplicate ? store_id : committed_id);
    skipped += cases[i].duplicate ? 1 : 0;
  }
  commit_file(repo, "tasks/0020-later.md", august_task("0020", "Later", "open", after));

  const auto r = s.ovrin({"task", "import", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("r: imported {}, skipped {}, renumbered 0\n",
                               std::size(cases) + 1 - skipped, skipped));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].committed_title);
    bool found = false;
    for (const auto& entry : fs::directory_iterator(dir))
      found = found || entry.path().filename().string().starts_with(fmt::format("{:04}-", i + 11));
    EXPECT_EQ(found, !cases[i].duplicate);
  }
  bool checked = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with("0020-")) continue;
    const tasks::ParsedTaskFile parsed =
        tasks::parse_task_file(read_text(entry.path()), entry.path().string());
    ASSERT_TRUE(parsed.task.has_value()) << parsed.error;
    EXPECT_EQ(text::join(parsed.task->after, " "), text::join(expected_after, " "));
    checked = true;
  }
  EXPECT_TRUE(checked);
}

// A store file that does not load still holds its id: the committed task
// with that id is renumbered, and the file keeps every byte.
TEST(TaskViews, ImportNeverReplacesAFileThatDoesNotLoad) {
  Scratch s;
  const auto repo = register_one_repo(s);
  commit_file(repo, "tasks/0003-fix.md", "---\ntitle: Fix the parser\n---\nFix it.\n");
  const auto dir = s.home() / "tasks" / "r";
  const std::string broken = "just notes, no front matter\n";
  write_text(dir / "0003-fix.md", broken);
  const auto r = s.ovrin({"task", "import", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  0003 → 0004 (id taken) — " + (dir / "0004-fix-the-parser.md").string() +
                       "\nr: imported 0, skipped 0, renumbered 1\n");
  EXPECT_EQ(read_text(dir / "0003-fix.md"), broken);
}

TEST(TaskViews, ImportWithNothingCommitted) {
  Scratch s;
  const auto repo = register_one_repo(s);
  // A committed tasks/ tree holding no loadable task is nothing as well;
  // its warnings go to standard error.
  const auto none = s.ovrin({"task", "import", "r"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "r: no committed tasks/ tree on main — nothing to import\n");
  commit_file(repo, "tasks/0001.md", "---\ntitle: Badly named\n---\n");
  const auto bad = s.ovrin({"task", "import", "r"});
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(bad.out, "r: no committed tasks/ tree on main — nothing to import\n");
  EXPECT_EQ(bad.err, "warning: tasks/0001.md: file name must be `NNNN-slug.md`\n");
  EXPECT_FALSE(fs::exists(s.home() / "tasks" / "r"));
}

} // namespace
} // namespace ovrin::testing
