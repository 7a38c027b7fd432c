#pragma once
// The YAML front matter of a task file: the reader (yaml-cpp underneath, with
// the strictness the store needs on top) and the writer, which is ours so that
// the text is exact and stable from one rewrite to the next.

#include "tasks/task.hpp"

#include <string>
#include <string_view>

namespace ovrin::tasks {

// Nesting deeper than this refuses the front matter before the YAML parser's
// own recursion can grow: no task field needs more than two levels.
inline constexpr std::size_t max_front_matter_depth = 64;

// A front-matter block as read: the task, and the word its `status` key holds
// ("open" when the key is missing). The reader takes any text there; the task
// file loader refuses a word that is not a status, and only then is
// `task.status` meaningful.
struct FrontMatter {
  Task task;
  std::string status{name_of(TaskStatus::open)};
};

// Reads a front-matter block (the text between the two `---` lines) into a
// Task: exactly one YAML document whose root is a mapping, or empty (all
// defaults). The 19 keys fill their fields, anything else is skipped, a
// missing key keeps its default. A null or blank value reads as the empty
// text or the empty list; plain numbers and booleans in a text field read as
// their source text. A key given twice, a second document, a value of the
// wrong type or out of range, and malformed YAML throw Error with the reader's
// message ("duplicate field `status` at line 4 column 1", "invalid value:
// integer `300`, expected u8 at line 6 column 11", ...). `first_line` is the
// line number of the block's first line in its file, so positions name file
// lines.
// Blocks in the form ovrin writes are read without the general YAML parser
// (`read_simple_front_matter`), with the same result.
FrontMatter read_front_matter(std::string_view yaml, int first_line = 1);

// The payload of the Error for a value of the wrong type or out of range in
// YAML that reads well otherwise: its message names the key and what it
// takes ("`priority` must be a whole number, 1 highest … 4 lowest — invalid
// type: string \"high\", expected u8 at line 5 column 11"), since calling
// the whole block invalid YAML would send the person looking for a syntax
// error that is not there.
struct WrongFieldValue {};

// The same reading by the general YAML parser alone, whatever the form.
FrontMatter read_general_front_matter(std::string_view yaml, int first_line = 1);

// The fields as YAML lines, in their fixed order and without document
// markers: `parent` and `after` only when non-empty, every other field always
// (`labels: []`, `gate: ''`). Lists are block sequences at column 0. The last
// line ends with '\n'.
std::string write_front_matter(const Task& task);

// `text` as the YAML scalar written after "key: " or "- " at column 0, chosen
// so that it reads back as the same text: plain when that is unambiguous;
// single-quoted when plain would read as a null, boolean or number (`'0001'`,
// `''`) or would be taken for YAML syntax; a literal block for multi-line text
// (`|-`, `|` or `|+` with two-space indentation); double-quoted with escapes
// when the text holds control characters, a carriage return, a tab, U+2028 and
// the like, or white space a block cannot keep. Never folded. Bytes that are
// not UTF-8 cannot be YAML and are written as U+FFFD.
std::string yaml_text_value(std::string_view text);

} // namespace ovrin::tasks
