// `task new`: filing tasks through the binary.

#include "support/git_fixture.hpp"
#include "support/registered_repo.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace ovrin::testing {
namespace {

// "2026-12-12T09:30:00Z": digits where the shape has zeros, the rest as is.
// (No std::regex: GCC 12 warns inside its own regex code under the
// sanitizers.)
bool is_utc_stamp(const std::string& s) {
  const std::string shape = "0000-00-00T00:00:00Z";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '0' ? s[i] < '0' || s[i] > '9' : s[i] != shape[i]) return false;
  }
  return true;
}

std::string only_file(const std::filesystem::path& dir, const std::string& prefix) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return read_text(e.path());
  return "";
}

TEST(TaskNew, FilesTheFirstTaskWithItsExactText) {
  Scratch s;
  register_one_repo(s);
  const auto r = s.ovrin({"task", "new", "r", "Fix the login"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto path = tasks_dir(s) / "0001-fix-the-login.md";
  EXPECT_EQ(r.out, "filed 0001 — Fix the login\n  " + path.string() + "\n");
  const std::string text = read_text(path);
  // Created and updated are one moment, in UTC to the second.
  const auto created = text.find("\ncreated: ");
  ASSERT_NE(created, std::string::npos) << text;
  const std::string stamp = text.substr(created + 10, 20);
  EXPECT_TRUE(is_utc_stamp(stamp)) << stamp;
  EXPECT_EQ(text, "---\nid: '0001'\ntitle: Fix the login\nstatus: open\nkind: chore\npriority: 3\n"
                  "effort: unknown\nauthor: human\nassignee: ovrin\ncreated: " +
                      stamp + "\nupdated: " + stamp +
                      "\nlabels: []\n"
                      "gate: ''\nmodel: ''\nattempts: 0\nrun: ''\nbranch: ''\nnote: ''\n---\n\n");
  const auto readme = tasks_dir(s).parent_path() / "README.md";
  EXPECT_EQ(read_text(readme).rfind("# tasks", 0), 0u);
  // A README the person edited is never rewritten.
  write_text(readme, "# tasks\nmy own words\n");
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Second"}).status, 0);
  EXPECT_EQ(read_text(readme), "# tasks\nmy own words\n");
}

TEST(TaskNew, ParentAfterPriorityAndKind) {
  Scratch s;
  register_one_repo(s);
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Parent"}).status, 0);
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Before"}).status, 0);
  const auto r = s.ovrin({"task", "new", "r", "Child", "--parent", "1", "--after", "2", "--after",
                          "0002", "--priority", "4", "--kind", " bug "});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string child = only_file(tasks_dir(s), "0003-");
  EXPECT_NE(child.find("\nkind: bug\npriority: 4\n"), std::string::npos) << child;
  EXPECT_NE(child.find("\nparent: '0001'\nafter:\n- '0002'\ncreated:"), std::string::npos) << child;

  // 0001 → 0003 → 0004 is three deep: a child of 0004 is refused.
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Grandchild", "--parent", "3"}).status, 0);
  const auto refused = s.ovrin({"task", "new", "r", "Too deep", "--parent", "4"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: task 0004 is already at depth 3 — the hierarchy is capped\n");
  EXPECT_EQ(only_file(tasks_dir(s), "0005-"), "");
  EXPECT_EQ(s.ovrin({"task", "new", "r", "X", "--after", "9"}).err, "error: no task `0009` in r\n");
}

// A kind, an effort or a title that would be filed as something other than
// what was typed is refused, as `task edit` refuses it, and nothing is filed.
TEST(TaskNew, RefusesAnUnknownKindOrEffortAndAnEmptyTitle) {
  Scratch s;
  register_one_repo(s);
  const std::string kinds =
      "error: kind must be one of: bug, feature, chore, refactor, docs, test, incident\n";
  const std::string efforts = "error: effort must be one of: small, medium, large, unknown\n";
  const std::string untitled = "error: a task needs a title: `ovrin task new r \"<title>\"`\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"Fix it", "--kind", "Bug"}, kinds},
      {{"Fix it", "--kind", "feat"}, kinds},
      {{"Fix it", "--kind", ""}, kinds},
      {{"Fix it", "--effort", "huge"}, efforts},
      {{"Fix it", "--effort", "Small"}, efforts},
      {{""}, untitled},
      {{" \t "}, untitled},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"task", "new", "r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = s.ovrin(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(tasks_dir(s)) && !only_file(tasks_dir(s), "0001-").empty());
  // What `task edit` takes, `task new` takes too.
  const auto r = s.ovrin({"task", "new", "r", "Fix it", "--kind", "incident", "--effort", "large"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(only_file(tasks_dir(s), "0001-").find("\nkind: incident\n"), std::string::npos);
}

// The parent waits for its subtasks, so a subtask that waits for its parent
// (or any ancestor) could never run: refused, and nothing is written.
TEST(TaskNew, RefusesASubtaskThatWaitsForItsOwnAncestor) {
  Scratch s;
  register_one_repo(s);
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Parent"}).status, 0);
  ASSERT_EQ(s.ovrin({"task", "new", "r", "Child", "--parent", "1"}).status, 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--parent", "1", "--after", "1"},
       "error: task 0001 is an ancestor of the new task — a subtask cannot wait for its own "
       "parent\n"},
      {{"--parent", "2", "--after", "0001"},
       "error: task 0001 is an ancestor of the new task — a subtask cannot wait for its own "
       "ancestor\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"task", "new", "r", "Stuck"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = s.ovrin(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("filed"), std::string::npos) << r.out;
  }
  EXPECT_EQ(only_file(tasks_dir(s), "0003-"), "");
}

// A path under the checkouts root names another repository: the root
// repos.toml configures, not the default one.
TEST(TaskNew, TheIntakePreviewKnowsTheConfiguredRoot) {
  Scratch s;
  register_one_repo(s);
  init_repo(s.dir() / "src" / "api");
  s.write_registry("root = \"" + (s.dir() / "src").string() + "\"\n[repos.r]\n[repos.api]\n");
  auto r = s.ovrin({"task", "new", "r", "Fix it", "--body",
                    "edit " + (s.dir() / "src" / "api" / "main.c").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ⚠ intake would hand this to a person (foreign-repo): the work is in "
                       "`api`, not `r`"),
            std::string::npos)
      << r.out;
  r = s.ovrin({"task", "new", "r", "Fix it", "--body", "edit ~/telvarine/api/main.c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("intake"), std::string::npos) << r.out;
}

TEST(TaskNew, TracksCarryTheTemplateOrTheWarning) {
  Scratch s;
  register_one_repo(s);
  auto r = s.ovrin({"task", "new", "r", "A track", "--track"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The template has every section: no spec warning (its d2 fence is another matter).
  EXPECT_EQ(r.out.find("lacks"), std::string::npos) << r.out;
  const std::string track = only_file(tasks_dir(s), "0001-");
  EXPECT_NE(track.find("labels:\n- track\n"), std::string::npos) << track;
  EXPECT_NE(track.find("# Goal"), std::string::npos) << track;

  write_text(s.dir() / "empty.md", "");
  r = s.ovrin({"task", "new", "r", "Empty track", "--track", "--body-file",
               (s.dir() / "empty.md").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("⚠ a track's body is its spec, and this one lacks: Goal, Acceptance, Out "
                        "of scope, Design — every child's run is handed it verbatim, so fill them "
                        "in (`ovrin task edit`)\n",
                        0),
            0u)
      << r.out;
}

TEST(TaskNew, BodyFromStandardInputAndTheIntakePreview) {
  Scratch s;
  register_one_repo(s);
  auto r = s.ovrin({"task", "new", "r", "From stdin", "--body-file", "-"}, "x\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(only_file(tasks_dir(s), "0001-").find("---\n\nx\n"), std::string::npos);

  r = s.ovrin({"task", "new", "r", "Ship it", "--body", "Then deploy it to production."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ⚠ intake would hand this to a person (human-power): needs "),
            std::string::npos)
      << r.out;
}

TEST(TaskNew, D2FencesAreCheckedWithoutStoppingTheFiling) {
  Scratch s;
  register_one_repo(s);
  const std::string body = "Intro\n\n```d2\na -> b\n```\n";
  const std::string path = std::string(OVRIN_FAKES_DIR) + "/d2-fails:/usr/bin:/bin";
  auto r = s.ovrin({"task", "new", "r", "Diagram", "--body", body}, "", {{"PATH", path}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("⚠ the d2 fence at line 3 does not parse: err: unexpected token at 1:3\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("filed 0001 — Diagram\n"), std::string::npos);

  const std::string floods = std::string(OVRIN_FAKES_DIR) + "/d2-floods:/usr/bin:/bin";
  r = s.ovrin({"task", "new", "r", "Flood", "--body", body}, "", {{"PATH", floods}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("⚠"), std::string::npos) << r.out;

  r = s.ovrin({"task", "new", "r", "No d2", "--body", body}, "", {{"PATH", "/usr/bin:/bin"}});
  EXPECT_NE(r.out.find("⚠ a d2 fence at line 3 was not checked: no `d2` on PATH (`go install "
                       "oss.terrastruct.com/d2@latest` installs it)\n"),
            std::string::npos)
      << r.out;
}

TEST(TaskNew, ConcurrentFilersNeverOverwriteEachOther) {
  Scratch s;
  register_one_repo(s);
  const auto r = s.shell(R"(for i in $(seq 20); do
  ( "$OVRIN" task new r Race >/dev/null 2>"$SCRATCH/err.$i"; echo $? >"$SCRATCH/rc.$i" ) &
done
wait
grep -l '^0$' "$SCRATCH"/rc.* | wc -l
cat "$SCRATCH"/err.*)");
  std::istringstream lines(r.out);
  std::string succeeded;
  std::getline(lines, succeeded);
  // Every failure is the race message, and left nothing behind.
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find("(id race? re-run)"), std::string::npos) << line;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tasks_dir(s))) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " left behind";
    EXPECT_NE(read_text(e.path()).find("\ntitle: Race\n"), std::string::npos) << name;
    ++files;
  }
  EXPECT_EQ(files, std::stoi(succeeded));
  // Every file that exists is complete and loads.
  const auto listing = s.ovrin({"task", "list", "r"});
  EXPECT_EQ(listing.out.find("⚠"), std::string::npos) << listing.out;
}

// The stress tests below start hundreds of filers. Leak checks and
// allocation-site stacks of the same path are kept by the single-filer tests;
// here, at every start and exit, they would be most of the test's time (the
// fresh pages they touch are slow on a loaded machine), so the filers skip
// them. Every other check of the sanitizers stays on.
std::string for_hundreds_of_filers(const std::string& script) {
  return "export "
         "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:malloc_context_size=0\"\n" +
         script;
}

// Fifty filers of distinct titles at once, `rounds` times over: every one
// files, each under its own id, and no claim or temporary file is left behind.
void file_fifty_at_once(int rounds) {
  Scratch s;
  register_one_repo(s);
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    const auto r = s.shell(for_hundreds_of_filers(R"sh(dir="$OVRIN_HOME/tasks/r"
rm -rf "$dir"
for i in $(seq 50); do
  "$OVRIN" task new r "title $i" >/dev/null 2>>"$SCRATCH/err" &
done
wait
echo "files $(ls "$dir" | grep -c '\.md$')"
echo "ids $(ls "$dir" | grep '\.md$' | cut -c1-4 | sort -u | wc -l)"
echo "titles $(cat "$dir"/*.md | grep '^title: title [0-9]*$' | sort -u | wc -l)"
echo "others $(ls "$dir" | grep -vc '\.md$')"
echo "warnings $("$OVRIN" task list r --all 2>&1 | grep -c '⚠')"
cat "$SCRATCH/err")sh"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "files 50\nids 50\ntitles 50\nothers 0\nwarnings 0\n");
  }
}

// Ten rounds in all, in two tests so that neither runs long.
TEST(TaskNew, ConcurrentFilersEachGetTheirOwnId) {
  file_fifty_at_once(5);
}
TEST(TaskNew, ConcurrentFilersEachGetTheirOwnIdAgain) {
  file_fifty_at_once(5);
}

// Filers killed mid-way leave no partial task file: half are killed the
// moment their task's name appears (mid-write, were the name written in
// place), half at a random moment of their run. Whatever they leave, every
// task file under its final name loads.
TEST(TaskNew, AKilledFilerNeverLeavesAFileThatFailsToLoad) {
  Scratch s;
  register_one_repo(s);
  write_text(s.dir() / "body", std::string(4'000'000, 'x'));
  // Eight batches of twenty-five, each in four lanes; a batch is one shell so
  // that no single command runs long, even on a loaded machine.
  for (int batch = 0; batch < 8; ++batch) {
    const auto r = s.shell(for_hundreds_of_filers("first=" + std::to_string(batch * 25 + 1) + R"sh(
dir="$OVRIN_HOME/tasks/r"
lane() {
  for i in $(seq $((first + $1)) 4 $((first + 24))); do
    "$OVRIN" task new r "title $i" --body-file "$SCRATCH/body" >/dev/null 2>&1 &
    pid=$!
    if [ $((i % 2)) = 0 ]; then
      until compgen -G "$dir/*-title-$i.md" >/dev/null || ! kill -0 "$pid" 2>/dev/null; do sleep 0.002; done
    else
      sleep "0.$(printf '%03d' $((RANDOM % 800)))"
    fi
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
for l in 0 1 2 3; do lane "$l" & done
wait)sh"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const auto r = s.shell(R"sh(dir="$OVRIN_HOME/tasks/r"
echo "empty $(find "$dir" -name '*.md' -size 0 | wc -l)"
"$OVRIN" task list r --all 2>&1 | grep '⚠' || true)sh");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "empty 0\n");
}

// `--gate=` is an empty gate, as `--gate ''` is: the title after it stays the
// title.
TEST(TaskNew, AnEmptyValueAfterEquals) {
  Scratch s;
  register_one_repo(s);
  const auto r = s.ovrin({"task", "new", "r", "--gate=", "Fix the login", "--model="});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_text(tasks_dir(s) / "0001-fix-the-login.md");
  EXPECT_NE(text.find("\ngate: ''\nmodel: ''\n"), std::string::npos) << text;
}

} // namespace
} // namespace ovrin::testing
