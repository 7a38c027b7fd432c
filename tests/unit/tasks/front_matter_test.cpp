/*
 * Pins how a task's YAML front matter is read into a `Task` and written back out of one. The
 * reader tests compare whole tasks or whole error messages, so a changed default, wording or
 * position shows up as a failure. The writer tests fix the exact form of single values and of one
 * complete file. The last test joins both halves: a task is written, split at its front matter
 * fences, read again and compared with the original.
 */
#include "base/error.hpp"
#include "support/error_of.hpp"
#include "tasks/front_matter.hpp"
#include "tasks/task_file.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

// The reader's message for `yaml`, or "" when it reads.
std::string read_error(const std::string& yaml) {
  return testing::error_of([&] { read_front_matter(yaml); });
}

// Each row builds its expectation by changing a default `Task`, and the comparison covers the
// whole struct. A row therefore also asserts that every field it leaves alone still has its
// default.
TEST(FrontMatterReader, ReadsFieldsWithTheirDefaults) {
  const struct {
    const char* label;
    std::string yaml;
    // States just the differences from the defaults. The row with blank values sets `assignee`
    // alone: its default is `ovrin`, so a blank has to replace it, while `gate` and `after` are
    // empty to begin with.
    std::function<void(Task&)> expect; // applied to a default Task
  } cases[] = {
      {"id and title only: every other field defaults", "id: '0001'\ntitle: Fix it\n",
       [](Task& t) {
         t.id = "0001";
         t.title = "Fix it";
       }},
      {"all 19 keys",
       "id: '0002'\ntitle: All\nstatus: review\nkind: bug\npriority: 1\neffort: small\n"
       "author: ci\nassignee: human\nparent: '0001'\nafter:\n- '0003'\n- '0004'\n"
       "created: 2026-01-01T00:00:00Z\nupdated: 2026-01-02T00:00:00Z\nlabels: [a, b]\n"
       "gate: make test\nmodel: sonnet\nattempts: 4\nrun: 0123456789abcdef\nbranch: ovrin/x\n"
       "note: |-\n  two\n  lines\n",
       [](Task& t) {
         // The quotes in the YAML are syntax and do not become part of the id; its leading zeros
         // do.
         t.id = "0002";
         t.title = "All";
         t.status = TaskStatus::review;
         t.kind = TaskKind::bug;
         t.priority = 1;
         t.effort = TaskEffort::small;
         t.author = "ci";
         t.assignee = "human";
         t.parent = "0001";
         // `after` is given as a block list whose dashes sit at the same indent as the key, and
         // `labels` below as a flow list. Both spellings have to fill the same kind of field.
         t.after = {"0003", "0004"};
         t.created = "2026-01-01T00:00:00Z";
         t.updated = "2026-01-02T00:00:00Z";
         t.labels = {"a", "b"};
         t.gate = "make test";
         t.model = "sonnet";
         t.attempts = 4;
         t.run = "0123456789abcdef";
         t.branch = "ovrin/x";
         // The `|-` header strips the final line break and the two-space indent is removed, so the
         // text ends at `lines` with no newline after it.
         t.note = "two\nlines";
       }},
      {"an unknown key is skipped with its value", "estimate: {hours: [1, 2]}\ntitle: x\n",
       [](Task& t) { t.title = "x"; }},
      {"an unknown key given twice is tolerated", "x: 1\nx: 2\n", [](Task&) {}},
      {"a document start alone is an empty mapping", "---\n", [](Task&) {}},
      {"blank values read as empty text and lists", "assignee:\ngate: ~\nafter: null\n",
       [](Task& t) { t.assignee = ""; }},
      {"plain numbers and booleans in text fields keep their source text",
       "id: 0001\ntitle: 1e3\nrun: 0123456789012345\nmodel: yes\ngate: true\n",
       [](Task& t) {
         // Resolving these scalars before storing them would lose the source: `0001` would come
         // back as 1, `1e3` as 1000 and `yes` possibly as a boolean. Ids and run ids depend on
         // their exact digits.
         t.id = "0001";
         t.title = "1e3";
         t.run = "0123456789012345";
         t.model = "yes";
         t.gate = "true";
       }},
      {"priority 9 and 0 read as they are", "priority: 9\n", [](Task& t) { t.priority = 9; }},
      {"priority 0", "priority: 0\n", [](Task& t) { t.priority = 0; }},
      {"signed and hexadecimal integers", "priority: +2\nattempts: 0x10\n",
       [](Task& t) {
         // Integer fields do resolve their scalars, unlike text fields: the plus sign is accepted
         // and 0x10 becomes 16.
         t.priority = 2;
         t.attempts = 16;
       }},
      {"largest attempts", "attempts: 4294967295\n", [](Task& t) { t.attempts = 4294967295u; }},
      {"kind and effort are not checked", "kind: Bug\neffort: huge\n",
       [](Task& t) {
         // Kind and effort hold a stored word rather than a bare enum value, so a word outside the
         // known set reads without an error.
         t.kind = StoredTaskKind::from_word("Bug");
         t.effort = StoredTaskEffort::from_word("huge");
       }},
      {"CRLF line ends", "title: Fix\r\nlabels:\r\n- a\r\n",
       [](Task& t) {
         // Neither the title nor the list item may keep the carriage return that stands before the
         // line feed.
         t.title = "Fix";
         t.labels = {"a"};
       }},
      {"an alias reads as its anchor's value", "title: &t Same\ngate: *t\nlabels: &l [x]\n",
       [](Task& t) {
         // `&t` names the scalar and `*t` repeats it, so `gate` receives the text `Same`. The
         // anchor `&l` is never referred to; it is there to show that an anchored list still reads
         // as a plain list.
         t.title = "Same";
         t.gate = "Same";
         t.labels = {"x"};
       }},
      {"a quoted key is the same key", "'title': quoted\n", [](Task& t) { t.title = "quoted"; }},
  };
  for (const auto& c : cases) {
    // A fresh task for each row keeps the changes of one case out of the next.
    Task expected;
    c.expect(expected);
    // Caught inside the loop, so a row that fails to read is reported under its label and the
    // remaining rows still run.
    try {
      EXPECT_EQ(read_front_matter(c.yaml).task, expected) << c.label;
    } catch (const Error& e) {
      ADD_FAILURE() << c.label << ": " << e.render();
    }
  }
}

// The messages are compared in full. For a field of the wrong type they have three parts: what the
// field must be, what was found instead, and where. The column is that of the value, not the key:
// in `title: [a]` the value starts at column 8. A blank value has no text to point at, and
// `attempts:` is reported at column 1.
TEST(FrontMatterReader, RefusesWhatItCannotRead) {
  const struct {
    const char* label;
    std::string yaml;
    // The limits come from the integer types. 300 does not fit the 8 bits of `priority`, whereas 9
    // reads without complaint in the test above, so the range of 1 to 4 in the message is not
    // enforced by the reader. For `attempts`, 4294967296 is one more than the largest 32-bit
    // value, which that test accepts.
    std::string message;
  } cases[] = {
      {"a key given twice, even with the same value", "status: open\ntitle: x\nstatus: open\n",
       "duplicate field `status` at line 3 column 1"},
      {"priority wider than 8 bits", "priority: 300\n",
       "`priority` must be a whole number, 1 highest … 4 lowest — "
       "invalid value: integer `300`, expected u8 at line 1 column 11"},
      {"negative priority", "priority: -1\n",
       "`priority` must be a whole number, 1 highest … 4 lowest — "
       "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"attempts wider than 32 bits", "attempts: 4294967296\n",
       "`attempts` must be a whole number — "
       "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"a quoted number is a string", "priority: '3'\n",
       "`priority` must be a whole number, 1 highest … 4 lowest — "
       "invalid type: string \"3\", expected u8 at line 1 column 11"},
      {"a fraction", "priority: 2.5\n",
       "`priority` must be a whole number, 1 highest … 4 lowest — "
       "invalid type: floating point `2.5`, expected u8 at line 1 column 11"},
      {"a blank integer", "attempts:\n",
       "`attempts` must be a whole number — "
       "invalid type: unit value, expected u32 at line 1 column 1"},
      {"a sequence where a text goes", "title: [a]\n",
       "`title` must be a text — "
       "invalid type: sequence, expected a string at line 1 column 8"},
      {"a mapping where a text goes", "gate:\n  run: make\n",
       "`gate` must be a text — "
       "invalid type: map, expected a string at line 2 column 3"},
      {"a text where a list goes", "labels: track\n",
       "`labels` must be a list of texts — "
       "invalid type: string \"track\", expected a sequence at line 1 column 9"},
      {"a nested list item", "after:\n- [0002]\n",
       "`after` must be a list of texts — "
       "invalid type: sequence, expected a string at line 2 column 3"},
      {"a scalar root", "just words\n",
       "invalid type: string \"just words\", expected struct Task at line 1 column 1"},
      {"a sequence root", "- a\n",
       "invalid type: sequence, expected struct Task at line 1 column 1"},
      {"nothing but white space", "  \n\n",
       "no YAML document (the block holds only white space or comments)"},
      {"nothing but a comment", "# x\n",
       "no YAML document (the block holds only white space or comments)"},
      {"a second document", "title: a\n---\ntitle: b\n",
       "more than one YAML document at line 3 column 1"},
      {"malformed YAML", "title: a: b\n", "illegal map value at line 1 column 9"},
  };
  // The rows also separate empty inputs: white space or a comment alone holds no document and is
  // refused, while a lone `---` starts one and reads as an empty mapping.
  for (const auto& c : cases)
    EXPECT_EQ(read_error(c.yaml), c.message) << c.label;
}

TEST(FrontMatterReader, PositionsCountFromTheGivenFirstLine) {
  try {
    read_front_matter("title: a\ntitle: b\n", 2);
    // Reached only if the duplicate is accepted; without it the test would pass when nothing is
    // thrown.
    FAIL() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "duplicate field `title` at line 3 column 1");
  }
}

// Depth has to be checked ahead of the parse, because a parser that recurses once per level could
// run out of stack on 100000 levels. The inputs cover different ways to nest, since a count that
// knew only brackets would miss the others. The last check guards the other side: 60 brackets
// under an unknown key stay below the limit of 64 and read.
TEST(FrontMatterReader, RefusesDeepNestingBeforeTheParserRecursesIntoIt) {
  // The brackets are never closed, so the depth error must also come before any complaint about a
  // missing end. The prefix of 39 characters reaches through the line number and leaves the column
  // out.
  const std::string flow = "x: " + std::string(100000, '[') + "\n";
  EXPECT_EQ(read_error(flow).substr(0, 39), "nesting deeper than 64 levels at line 1");
  std::string block;
  // Each line is indented one space more than the one before, which makes every `k` the value of
  // the previous `k`: 200 nested mappings without a single bracket.
  for (int i = 0; i < 200; ++i)
    block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  // The limit is crossed some way down the block, so the compared prefix stops at 28 characters,
  // before the position.
  EXPECT_EQ(read_error(block).substr(0, 28), "nesting deeper than 64 level");
  // Block sequences nested on one line, flow mappings and complex keys alike.
  const auto repeat = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += part;
    return out;
  };
  // In the last input each repeat opens a sequence and a mapping, so 50000 repeats give 100000
  // levels of mixed kinds.
  for (const std::string& deep :
       {repeat("- ", 100000) + "y\n", "x: " + repeat("{a: ", 100000) + "\n",
        repeat("? ", 100000) + "x\n", "x: " + repeat("[{a: ", 50000)})
    EXPECT_EQ(read_error(deep).substr(0, 28), "nesting deeper than 64 level") << deep.substr(0, 12);
  // Inside the limit an unknown key may nest as it likes.
  EXPECT_EQ(read_error("x: " + std::string(60, '[') + std::string(60, ']') + "\n"), "");
}

// A value stays plain when it would read back as the same text. Single quotes protect text that
// would otherwise be taken for a number, boolean, null or YAML syntax, with inner quotes doubled.
// Double quotes carry what needs an escape. Text of several lines becomes a literal block, unless
// a space before a break or a leading break calls for double quotes.
TEST(FrontMatterWriter, WritesEachTextInTheFormItNeeds) {
  // Pairs of text and written value. The value has no final line break of its own, so the block
  // headers must be read with one added: `one\n` uses `|`, which keeps a single break, `keep\n\n`
  // uses `|+`, which keeps all of them, and `|-` keeps none. The byte 0xff is not valid UTF-8 and
  // is replaced by U+FFFD, so that text cannot read back as itself and is absent from the round
  // trip below.
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the login", "Fix the login"},
      {"", "''"},
      {"0001", "'0001'"},
      {"1e3", "'1e3'"},
      {"12e4567890123456", "'12e4567890123456'"},
      {"0x1F", "'0x1F'"},
      {"1:20", "'1:20'"},
      {".inf", "'.inf'"},
      {"true", "'true'"},
      {"No", "'No'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"<<", "'<<'"},
      {"a: b", "'a: b'"},
      {"x #1", "'x #1'"},
      {"- item", "'- item'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"ends:", "'ends:'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"---", "'---'"},
      {"2026-08-24T19:00:00Z", "2026-08-24T19:00:00Z"},
      {"Ärger über Öl", "Ärger über Öl"},
      {"a\tb", "\"a\\tb\""},
      {"cr\rhere", "\"cr\\rhere\""},
      {"line\xe2\x80\xa8sep", "\"line\\u2028sep\""},
      {"nel\xc2\x85", "\"nel\\x85\""},
      {"bell\x07", "\"bell\\x07\""},
      {"two\nlines", "|-\n  two\n  lines"},
      {"one\n", "|\n  one"},
      {"keep\n\n", "|+\n  keep\n"},
      {"gap\n\nafter", "|-\n  gap\n\n  after"},
      {"space \nbefore break", "\"space \\nbefore break\""},
      {"\nleading break", "\"\\nleading break\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& [text, written] : cases)
    EXPECT_EQ(yaml_text_value(text), written) << text;
}

// Fixes the order of the keys and what happens to empty fields: `parent` and `after` are left out
// when empty, while `labels`, `gate`, `run` and the other blank fields are still written. The
// closing fence is followed by a blank line even when the body is empty.
TEST(FrontMatterWriter, WritesTheExampleTaskExactly) {
  Task task;
  task.id = "0001";
  task.title = "Fix the login";
  task.created = task.updated = "2026-08-24T19:00:00Z";
  EXPECT_EQ(task_file_text(task), "---\n"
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
                                  "\n");
  // Now the two optional keys have values and must appear, between `assignee` and `created`.
  task.parent = "0003";
  task.after = {"0002"};
  task.labels = {"track"};
  const std::string text = task_file_text(task);
  // The searched text runs from one neighbouring key to the other, so it fails on a wrong place as
  // well as on a missing key.
  EXPECT_NE(text.find("assignee: ovrin\nparent: '0003'\nafter:\n- '0002'\ncreated: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("labels:\n- track\ngate: ''\n"), std::string::npos) << text;
}

// Every text field and list item of a task written by the writer reads back as
// the same text through the file split and the reader, and the front matter
// closes exactly where the writer closed it.
TEST(FrontMatterWriter, EveryTextReadsBackAsItself) {
  // Each entry resembles some YAML syntax, resolves to another type, or has spaces, breaks or
  // characters that a careless form would drop. `line\n---\nwith dashes` also tests the split, as
  // its middle line equals the closing fence unless it is indented or escaped.
  const std::string awkward[] = {
      "plain words",
      "it's \"quoted\"",
      "'single'",
      "\"double\"",
      "key: value",
      "ends with colon:",
      "hash #comment",
      "#hash first",
      "- leading dash",
      "? question",
      "[flow]",
      "{flow}",
      "& anchor",
      "*alias",
      "!tag",
      "|pipe",
      ">fold",
      "%percent",
      "@at",
      "`tick`",
      "0001",
      "0",
      "-1",
      "+1",
      "1_000",
      "0x1F",
      "0o17",
      "0b101",
      "1:20",
      "3.",
      ".5",
      "1e3",
      ".inf",
      "-.Inf",
      ".NaN",
      "true",
      "False",
      "yes",
      "n",
      "on",
      "OFF",
      "null",
      "Null",
      "~",
      "=",
      "<<",
      "tab\there",
      "\ttab first",
      "cr\rcr",
      "crlf\r\nline",
      "sep\xe2\x80\xa8line",
      "para\xe2\x80\xa9graph",
      "bom\xef\xbb\xbf",
      "nel\xc2\x85",
      "del\x7f",
      "nul\x01",
      " leading space",
      "trailing space ",
      "trailing spaces   ",
      "\xc2\xa0no-break first",
      "no-break last\xc2\xa0",
      "---",
      "--- dashes first",
      "...",
      "line\n---\nwith dashes",
      "two\nlines",
      "ends with break\n",
      "ends with breaks\n\n\n",
      "inner\n\nblank line",
      "  indented\nsecond",
      "first\n  indented second",
      "space \nbefore break",
      "line\n#not a comment",
      "\nstarts with a break",
      "\n",
      "\n\n",
      "Ärger über Öl — ünïcödé 🙂",
      "back\\slash",
      "2026-08-24T19:00:00Z",
      "x: y\n- z\n? w",
      std::string(500, 'a') + " " + std::string(500, 'b'),
  };
  for (const std::string& text : awkward) {
    Task task;
    task.id = "0042";
    // The same text goes into every text field, so a field that is written by a different route
    // cannot escape the check.
    task.title = task.author = task.assignee = text;
    task.kind = StoredTaskKind::from_word(text);
    task.effort = StoredTaskEffort::from_word(text);
    task.parent = task.created = task.updated = task.gate = task.model = text;
    task.run = task.branch = task.note = text;
    // A second item follows the awkward one to show that a multi-line value ends where the next
    // list item begins.
    task.after = {text, "0001"};
    task.labels = {text};
    task.body = "the body\n";
    const std::string file = task_file_text(task);
    const auto split = split_front_matter(file);
    // Fatal on purpose, because the lines below dereference `split`.
    ASSERT_TRUE(split) << text;
    // `substr(4)` drops the opening `---` and its line break. The split returns the YAML without
    // its last break, so that break and the closing fence are added back before comparing. A fence
    // found too early would make the left side shorter.
    EXPECT_EQ(split->yaml + "\n---\n", task_yaml(task).substr(4)) << "closed early: " << file;
    EXPECT_EQ(split->body, "\nthe body\n") << text;
    try {
      Task back = read_front_matter(split->yaml + "\n", 2).task;
      // The reader sees only the front matter, so the body is copied over before the whole tasks
      // are compared.
      back.body = task.body;
      EXPECT_EQ(back, task) << "did not read back: " << file;
    } catch (const Error& e) {
      ADD_FAILURE() << e.render() << " in:\n" << file;
    }
  }
}

} // namespace
} // namespace ovrin::tasks
