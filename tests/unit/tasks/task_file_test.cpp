/*
 * Checks how a task becomes a file and a file becomes a task: ids read from file names, slugs made
 * from titles, rendering, splitting at the hyphen lines, and parsing. The rewrite tests render a
 * task, parse the text and render it again, demanding identical bytes, so loading and saving an
 * untouched task changes nothing. Parsing gives either a task or an error text, and error texts
 * are compared whole, so a reworded message needs its row changed here too.
 */
#include "tasks/task_file.hpp"

#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

// A task name is exactly four digits, a hyphen, a slug and a lower-case `.md`. The slug has to
// start with a lower-case letter or a digit, so `0007--x.md` is refused, while doubled or trailing
// hyphens later on, as in `0007-a--b.md` and `0007-x-.md`, pass.
TEST(TaskFileName, IdsFromFileNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0007-fix-login.md", "0007"},
      {"0042-x.md", "0042"},
      {"0007-x-.md", "0007"},
      {"0007-a--b.md", "0007"},
      {"0007-9lives.md", "0007"},
      {"0007-Fix.md", std::nullopt},
      {"0007-.md", std::nullopt},
      {"0007--x.md", std::nullopt},
      {"007-x.md", std::nullopt},
      {"00a7-x.md", std::nullopt},
      {"10000-x.md", std::nullopt},
      {"0007_x.md", std::nullopt},
      {"0007-x.MD", std::nullopt},
      {"0007-x.md.tmp", std::nullopt},
      {"0007-x_y.md", std::nullopt},
      {"0007.md", std::nullopt},
      {"0007-\xc3\xa9.md", std::nullopt},
      {".md", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, id] : cases)
    EXPECT_EQ(task_id_from_file_name(name), id) << name;
}

// ASCII letters are lower-cased, a run of other characters becomes one hyphen, and hyphens at the
// ends go. Letters outside ASCII count as separators, so a title starting with a capital A umlaut
// loses it and begins `rger`. When nothing is left the slug is `task`.
TEST(TaskFileName, SlugsFromTitles) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the login", "fix-the-login"},
      {"\xc3\x84rger \xc3\xbc"
       "ber \xc3\x96l!",
       "rger-ber-l"},
      {"?!...", "task"},
      {"", "task"},
      {"  --Leading and trailing--  ", "leading-and-trailing"},
      {"a -- b", "a-b"},
      {"\xe3\x80\x80wide space\xe3\x80\x80", "wide-space"},
      {"CamelCase2Go", "camelcase2go"},
      // 62 characters of words cut to 48.
      {"aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeee ffffffffff",
       "aaaaaaaaaa-bbbbbbbbbb-cccccccccc-dddddddddd-eeee"},
      // The 48th character is a '-', which goes after the cut.
      {"aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eee fff",
       "aaaaaaaaaa-bbbbbbbbbb-cccccccccc-dddddddddd-eee"},
  };
  for (const auto& [title, slug] : cases) {
    EXPECT_EQ(title_slug(title), slug) << title;
    EXPECT_LE(title_slug(title).size(), 48u);
  }
  Task task;
  task.id = "0042";
  task.title = "Fix the login";
  // The fallback slug matters here: an empty slug would give `0042-.md`, a form that
  // task_id_from_file_name refuses.
  EXPECT_EQ(task_file_name(task), "0042-fix-the-login.md");
}

// The match is on the start of the name, in any letter case and with or without an extension.
// `0001-readme.md` holds the word further in and so stays an ordinary task name.
TEST(TaskFileName, ReadmeLikeNames) {
  for (const char* name : {"README.md", "readme.md", "Readme-old.md", "README"})
    EXPECT_TRUE(is_readme_like_name(name)) << name;
  for (const char* name : {"READ.md", "0001-readme.md", "xREADME.md"})
    EXPECT_FALSE(is_readme_like_name(name)) << name;
}

TEST(TaskFileText, EmptyBodyEndsAfterTheEmptyLineAndRewritesIdentically) {
  Task task;
  task.id = "0001";
  task.title = std::string(1, 't');
  const std::string text = task_file_text(task);
  // The last eight bytes are the empty note's quotes, the closing hyphen line and the empty line
  // that separates the body.
  EXPECT_EQ(text.substr(text.size() - 8), "''\n---\n\n");
  const ParsedTaskFile read = parse_task_file(text, "0001-t.md");
  ASSERT_TRUE(read.task) << read.error;
  // The separating empty line is read as part of the body, so an empty body comes back as one line
  // feed. Rendering trims it and writes the separator again, which keeps the text stable.
  EXPECT_EQ(read.task->body, "\n");
  EXPECT_EQ(task_file_text(*read.task), text);
}

TEST(TaskFileText, BodyIsTrimmedOfLineFeedsOnlyAndSurvivesARewrite) {
  Task task;
  task.id = "0001";
  task.title = std::string(1, 't');
  task.body = "\n\n  Body \r\n";
  const std::string text = task_file_text(task);
  // Two leading line feeds and the final one are trimmed, then the separator and one closing line
  // feed are written. The indentation, the trailing space and the carriage return are content and
  // stay.
  EXPECT_EQ(text.substr(text.size() - 14), "---\n\n  Body \r\n");
  const ParsedTaskFile read = parse_task_file(text, "0001-t.md");
  ASSERT_TRUE(read.task) << read.error;
  EXPECT_EQ(read.task->body, "\n  Body \r\n");
  EXPECT_EQ(task_file_text(*read.task), text);
}

// The rows fit a search for a line feed followed by three hyphens, begun after the opening line.
// That is why `---\n---\n` has no front matter, while one blank line between the markers gives an
// empty block. The line feed before the closing line belongs to neither part, but a carriage
// return there stays in the YAML.
TEST(SplitFrontMatter, Cases) {
  struct Split {
    std::string yaml, body;
  };
  const struct {
    const char* label;
    std::string text;
    // No value means no front matter was found, which differs from a Split with two empty strings.
    std::optional<Split> expected;
  } cases[] = {
      {"the written form", "---\nid: x\n---\n\nbody\n", Split{"id: x", "\nbody\n"}},
      {"CRLF throughout", "---\r\nid: x\r\n---\r\nbody\r\n", Split{"id: x\r", "body\r\n"}},
      {"text after the hyphens belongs to the body", "---\na: 1\n----more\nb",
       Split{"a: 1", "-more\nb"}},
      {"no line break after the closing line", "---\na: 1\n---", Split{"a: 1", ""}},
      {"the first closing line wins", "---\na\n---\nb\n---\nc", Split{"a", "b\n---\nc"}},
      {"a blank block is empty YAML", "---\n\n---\n", Split{"", ""}},
      {"a document marker alone", "---\n---\n---\n", Split{"---", ""}},
      {"an empty block is no front matter", "---\n---\n", std::nullopt},
      {"no closing line", "---\na: 1\n", std::nullopt},
      {"a blank line first", "\n---\na: 1\n---\n", std::nullopt},
      {"a byte-order mark is no part of the text", "\xef\xbb\xbf---\na: 1\n---\n",
       Split{"a: 1", ""}},
      {"a byte-order mark after a blank line", "\n\xef\xbb\xbf---\na: 1\n---\n", std::nullopt},
      {"trailing spaces on the opening line", "--- \na: 1\n---\n", std::nullopt},
      {"no block at all", "just a body\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_front_matter(c.text);
    ASSERT_EQ(split.has_value(), c.expected.has_value()) << c.label;
    // The assertion above makes both sides agree, so this skip also guards the reads of c.expected
    // below.
    if (!split) continue;
    EXPECT_EQ(split->yaml, c.expected->yaml) << c.label;
    EXPECT_EQ(split->body, c.expected->body) << c.label;
  }
}

TEST(ParseTaskFile, ChecksAndMessages) {
  const struct {
    const char* label;
    std::string path;
    // A string rather than a character pointer, because two rows hold a NUL byte and pass their
    // length explicitly. In the first, four bytes of opening line and eight of `title: a` put the
    // NUL at offset 12.
    std::string text;
    std::string error; // empty when it parses
    std::string id;    // of the parsed task
    std::string title;
  } cases[] = {
      {"the file name's id wins", "tasks/r/0012-x.md", "---\nid: '0099'\ntitle: T\n---\n", "",
       "0012", "T"},
      {"a name that is not a task name keeps the front matter's id", "tasks/r/.0012-x.md.swp",
       "---\nid: '0099'\ntitle: T\n---\n", "", "0099", "T"},
      {"a missing title", "0005-x.md", "---\nstatus: open\n---\n", "", "0005", "task 0005"},
      {"a document start alone reads every default", "0005-x.md", "---\n---\n---\n", "", "0005",
       "task 0005"},
      {"CRLF", "0003-x.md", "---\r\ntitle: Win\r\nstatus: doing\r\n---\r\nbody\r\n", "", "0003",
       "Win"},
      {"no front matter", "r/0001-x.md", "just prose\n",
       "r/0001-x.md: no YAML front matter (a `---` block on line 1)", "", ""},
      {"an empty block", "0001-x.md", "---\n---\n",
       "0001-x.md: no YAML front matter (a `---` block on line 1)", "", ""},
      {"no closing line", "0001-x.md", "---\ntitle: x\n",
       "0001-x.md: no YAML front matter (a `---` block on line 1)", "", ""},
      {"a blank block", "0001-x.md", "---\n\n---\n",
       "0001-x.md: front matter is not valid YAML: no YAML document (the block holds only white "
       "space or comments)",
       "", ""},
      {"positions are file lines", "0001-x.md", "---\nstatus: open\nstatus: done\n---\n",
       "0001-x.md: front matter is not valid YAML: duplicate field `status` at line 3 column 1", "",
       ""},
      {"a scalar front matter", "0001-x.md", "---\nhello\n---\n",
       "0001-x.md: front matter is not valid YAML: invalid type: string \"hello\", expected struct "
       "Task at line 2 column 1",
       "", ""},
      // Well-formed YAML with a value a field cannot take: the key and what
      // it takes are named, not a syntax error that is not there.
      {"a word for a priority", "0001-x.md", "---\ntitle: x\npriority: high\n---\n",
       "0001-x.md: `priority` must be a whole number, 1 highest … 4 lowest — invalid type: "
       "string \"high\", expected u8 at line 3 column 11",
       "", ""},
      {"a priority out of range", "0001-x.md", "---\ntitle: x\npriority: 300\n---\n",
       "0001-x.md: `priority` must be a whole number, 1 highest … 4 lowest — invalid value: "
       "integer `300`, expected u8 at line 3 column 11",
       "", ""},
      {"a mapping for labels", "0001-x.md", "---\nlabels: {a: b}\n---\n",
       "0001-x.md: `labels` must be a list of texts — invalid type: map, expected a sequence at "
       "line 2 column 9",
       "", ""},
      {"no id anywhere", "notes.md", "---\ntitle: x\n---\n",
       "notes.md: no id (name the file `NNNN-slug.md`)", "", ""},
      {"a status outside the seven", "0001-x.md", "---\nstatus: Done\n---\n",
       "0001-x.md: status `Done` is not one of open, doing, review, done, blocked, wontfix, "
       "paused",
       "", ""},
      {"a blank status", "0001-x.md", "---\nstatus:\n---\n",
       "0001-x.md: status `` is not one of open, doing, review, done, blocked, wontfix, paused", "",
       ""},
      {"a NUL byte in the front matter", "0001-x.md",
       std::string("---\ntitle: a\0bcdef\n---\n", 23),
       "0001-x.md: holds a NUL byte at offset 12 — a task file is text", "", ""},
      {"a NUL byte in the body", "0001-x.md", std::string("---\ntitle: a\n---\nx\0", 19),
       "0001-x.md: holds a NUL byte at offset 18 — a task file is text", "", ""},
      {"an empty path is named task", "", "body only",
       "task: no YAML front matter (a `---` block on line 1)", "", ""},
  };
  for (const auto& c : cases) {
    const ParsedTaskFile parsed = parse_task_file(c.text, c.path);
    if (!c.error.empty()) {
      EXPECT_FALSE(parsed.task) << c.label;
      EXPECT_EQ(parsed.error, c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(parsed.task) << c.label << ": " << parsed.error;
    EXPECT_EQ(parsed.task->id, c.id) << c.label;
    EXPECT_EQ(parsed.task->title, c.title) << c.label;
    // The path is kept as it was given, directories included.
    EXPECT_EQ(parsed.task->path, c.path) << c.label;
  }
}

TEST(ParseTaskFile, KeepsTheBodyAndAFinalBlockScalarWhole) {
  // Splitting drops the line feed before the closing hyphens, yet a `|` scalar keeps its final
  // one. That line feed must still reach the YAML value, or the note would lose its last byte on
  // each rewrite.
  const std::string text = "---\ntitle: x\nnote: |\n  last line\n---\n\nThe body.\n";
  const ParsedTaskFile parsed = parse_task_file(text, "0001-x.md");
  ASSERT_TRUE(parsed.task) << parsed.error;
  EXPECT_EQ(parsed.task->note, "last line\n");
  EXPECT_EQ(parsed.task->body, "\nThe body.\n");
}

} // namespace
} // namespace ovrin::tasks
