/*
 * Tests the checks made on a track's text: which required headings are missing, which closed
 * diagram fences it holds and on which lines, and what the `d2` program says about the d2 ones.
 * The built-in template has to pass the heading check itself. The warning tests replace PATH with
 * a directory that is empty or holds a shell script named `d2`, so results do not depend on what
 * the machine has installed.
 */
#include "base/env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tasks/track_spec.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::tasks {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

using Gaps = std::vector<std::string>;
using Fences = std::vector<DiagramFence>;

TEST(TrackTemplate, IsTheCompleteSpecWithTwoDiagrams) {
  const std::string_view text = track_template();
  EXPECT_EQ(text.size(), 825u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 35);
  EXPECT_TRUE(text.starts_with("## Goal\n\nOne paragraph: what this track achieves"));
  EXPECT_TRUE(text.ends_with("its gate closes the track.\n"));
  EXPECT_EQ(track_spec_gaps(text), Gaps{});
  EXPECT_EQ(check_diagram_fences(text),
            (Fences{{"d2",
                     "# data, as tables; protocols, as `shape: sequence_diagram`; components, as "
                     "containers\nstore: {\n  shape: sql_table\n  id: string {constraint: "
                     "primary_key}\n}",
                     19},
                    {"mermaid", "stateDiagram-v2\n    open --> doing", 27}}));
}

// A heading counts when its text starts with the section name, whatever its level or letter case,
// so `Goals and non-goals` covers Goal but `The goal` does not. Fences are not skipped. Gaps come
// back in the fixed order Goal, Acceptance, Out of scope, Design.
TEST(TrackSpecGaps, NamesTheMissingSectionsInOrder) {
  const struct {
    const char* label;
    const char* body;
    Gaps expected;
  } cases[] = {
      {"an empty body lacks all four", "", {"Goal", "Acceptance", "Out of scope", "Design"}},
      {"two of four", "## Goal\n\ntext\n\n### Design notes\n", {"Acceptance", "Out of scope"}},
      {"a heading that begins with the name",
       "# Goals and non-goals\n",
       {"Acceptance", "Out of scope", "Design"}},
      {"no hash, no heading", "Goal: win\n", {"Goal", "Acceptance", "Out of scope", "Design"}},
      {"any level, any case, no space after the hashes, white space around",
       "#goal\n  ## ACCEPTANCE criteria  \r\n#### Out Of Scope\n###### design\n",
       {}},
      {"a heading inside a fence counts",
       "## Goal\n```\n# Acceptance\n```\n",
       {"Out of scope", "Design"}},
      {"the name must start the heading",
       "## The goal\n## Non-acceptance\n",
       {"Goal", "Acceptance", "Out of scope", "Design"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(track_spec_gaps(c.body), c.expected);
  }
}

// The reported line is that of the opening backticks, counted from 1. While a fence is open, a
// line starting with backticks closes it whatever follows: in the last row the `d2` line ends the
// mermaid fence, and the final backticks open one that is not closed and so not reported.
TEST(CheckDiagramFences, FindsClosedD2AndMermaidFences) {
  const struct {
    const char* label;
    const char* body;
    Fences expected;
  } cases[] = {
      {"the language is the info string's first word, lower-cased",
       "text\n```D2 title=x\na -> b\n```\n",
       {{"d2", "a -> b", 2}}},
      {"no language", "```\nx\n```\n", {}},
      {"other languages", "```yaml\nx: 1\n```\n", {}},
      {"an unclosed fence", "```d2\na\n```\n```mermaid\ngraph TD\n", {{"d2", "a", 1}}},
      {"an indented fence keeps its lines' indentation",
       "   ```d2\n   a: b\n     c\n   ```\n",
       {{"d2", "   a: b\n     c", 1}}},
      {"carriage returns before line feeds are dropped",
       "```d2\r\na\r\n\r\nb\r\n```\r\n",
       {{"d2", "a\n\nb", 1}}},
      {"an empty fence", "```mermaid\n```\n", {{"mermaid", "", 1}}},
      {"anything after the closing backticks still closes",
       "```d2\na\n``` trailing\n```mermaid\nb\n```",
       {{"d2", "a", 1}, {"mermaid", "b", 4}}},
      {"fences do not nest", "```mermaid\n```d2\nx\n```\n", {{"mermaid", "", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_diagram_fences(c.body), c.expected);
  }
}

constexpr const char* d2_fence_at_3 = "## Design\n\n```d2\na -> b\n```\n";

// A directory holding a fake `d2` made from `script`, alone on PATH.
class FakeD2 {
public:
  // Because PATH holds nothing else, the scripts call other programs by absolute path. A mode
  // without execute bits gives a `d2` that is found but cannot run.
  explicit FakeD2(const std::string& script, mode_t mode = 0755) {
    write_text(dir_ / "d2", "#!/bin/sh\n" + script);
    ::chmod((dir_ / "d2").c_str(), mode);
    env_.set("PATH", dir_.path().string());
  }
  const fs::path& dir() const { return dir_.path(); }

private:
  // Declared before env_ and so destroyed after it: the directory object outlives the changed
  // environment.
  TempDir dir_;
  ScopedEnv env_;
};

TEST(D2FenceWarnings, ChecksOnlyD2Fences) {
  TempDir empty;
  ScopedEnv env;
  env.set("PATH", empty.path().string());
  EXPECT_TRUE(d2_fence_warnings("no fences at all\n").empty());
  EXPECT_TRUE(d2_fence_warnings("```mermaid\ngraph TD\n```\n").empty());
  // Without the program, each d2 fence gets its own warning with its own line, while texts without
  // such a fence pass silently.
  EXPECT_EQ(d2_fence_warnings("```d2\na\n```\n\n```d2\nb\n```\n"),
            (std::vector<std::string>{
                "a d2 fence at line 1 was not checked: no `d2` on PATH (`go install "
                "oss.terrastruct.com/d2@latest` installs it)",
                "a d2 fence at line 5 was not checked: no `d2` on PATH (`go install "
                "oss.terrastruct.com/d2@latest` installs it)"}));
}

TEST(D2FenceWarnings, FeedsEachFenceToD2Check) {
  TempDir out;
  const fs::path seen = out / "seen";
  // The script exits with 3 unless `--check` is its sole argument, so a wrong call would show up
  // as a warning. It appends its input and then a line feed, which is why `a -> b` and the next
  // fence stand on separate lines: the fence text arrives without a final one.
  FakeD2 d2("[ \"$*\" = --check ] || exit 3\n/bin/cat >> '" + seen.string() + "'\necho >> '" +
            seen.string() + "'\n");
  EXPECT_TRUE(d2_fence_warnings(std::string(d2_fence_at_3) + "```d2\nc: {\n}\n```\n").empty());
  EXPECT_EQ(read_text(seen), "a -> b\nc: {\n}\n");
}

TEST(D2FenceWarnings, ReportsWhatD2Says) {
  FakeD2 d2("/bin/cat > /dev/null\necho '  err: bad arrow at 1:3  ' >&2\nexit 1\n");
  // A failing exit makes the trimmed error output the reason. The position inside it is d2's own
  // and is passed on unchanged.
  EXPECT_EQ(
      d2_fence_warnings(d2_fence_at_3),
      std::vector<std::string>{"the d2 fence at line 3 does not parse: err: bad arrow at 1:3"});
}

TEST(D2FenceWarnings, AD2ThatFloodsStandardErrorBeforeReadingCannotHang) {
  FakeD2 d2("/usr/bin/head -c 1048576 /dev/zero | /usr/bin/tr '\\0' x >&2\n/bin/cat > /dev/null\n"
            "exit 1\n");
  std::string fence = "```d2\n";
  // The lines have 53 bytes, about a megabyte in total, and the script writes another megabyte
  // before it reads. Both exceed what a pipe buffers, so a caller that finished writing before it
  // began to read would block for good, with the script blocked as well.
  for (int i = 0; i < 20000; ++i)
    fence += "node_with_a_long_name -> other_node_with_a_long_name\n";
  fence += "```\n";
  const std::vector<std::string> warnings = d2_fence_warnings(fence);
  ASSERT_EQ(warnings.size(), 1u);
  const std::string prefix = "the d2 fence at line 1 does not parse: ";
  EXPECT_TRUE(warnings[0].starts_with(prefix));
  // The full 1048576 bytes are expected, so the error output is not shortened.
  EXPECT_EQ(warnings[0].size(), prefix.size() + 1048576);
}

TEST(D2FenceWarnings, AD2ThatCannotStartOrHangsIsAWarning) {
  {
    FakeD2 d2("exit 0\n", 0644);
    EXPECT_EQ(d2_fence_warnings(d2_fence_at_3),
              std::vector<std::string>{"d2 --check could not start: Permission denied"});
  }
  {
    // With exec the sleep replaces the shell, so stopping the started process stops the sleep
    // itself and leaves no grandchild behind.
    FakeD2 d2("exec /bin/sleep 60\n");
    EXPECT_EQ(d2_fence_warnings(d2_fence_at_3, std::chrono::milliseconds(300)),
              std::vector<std::string>{
                  "d2 --check failed to run: no answer within 300 ms, so it was stopped"});
  }
}

} // namespace
} // namespace ovrin::tasks
