#pragma once
// Task files: one Markdown file per task, `NNNN-slug.md`, a YAML front-matter
// block between two `---` lines, then the body. The front matter belongs to
// the runner and is rewritten whole; the body belongs to whoever filed the
// task and is carried through unchanged. Pure text functions: nothing here
// touches the file system.

#include "tasks/task.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::tasks {

// The slug of a file name, made from a title: ASCII letters (lower-cased) and
// digits kept, every run of anything else one '-', no '-' at the ends, at
// most 48 characters; `task` when nothing is left. "Ärger über Öl!" gives
// "rger-ber-l".
std::string title_slug(std::string_view title);

// "{id}-{slug}.md".
std::string task_file_name(const Task& task);

// The id a file name carries: the name ends in `.md`, the part before the
// first '-' is four ASCII digits, and the rest before `.md` is a non-empty
// slug of `a-z`, `0-9` and '-' starting with a letter or digit.
std::optional<std::string> task_id_from_file_name(std::string_view file_name);

// README.md, readme.md, Readme-old.md: notes beside the tasks, never a task
// and never worth a warning.
bool is_readme_like_name(std::string_view file_name);

// The front-matter block as written: "---\n", the fields, "---\n".
std::string task_yaml(const Task& task);

// The whole file: `task_yaml`, an empty line, then the body without its
// leading and trailing '\n' and one '\n' (nothing when that is empty).
std::string task_file_text(const Task& task);

// A file's text cut at its front-matter block.
struct FrontMatterSplit {
  std::string yaml; // between the opening line and the closing line's '\n'
  std::string body; // after the closing `---`, one leading line break dropped
};

// The text must start with "---\n" or "---\r\n"; the block closes at the first
// later line that starts with `---` (never the line right after the opening
// one), and whatever follows those three hyphens belongs to the body. Nothing
// when there is no such block.
std::optional<FrontMatterSplit> split_front_matter(std::string_view text);

// Whether a task read from a file keeps its body. A reader that only lists
// or orders tasks never looks at bodies, and they are most of a store's
// bytes; a task read without one must never be written back.
enum class Bodies { keep, skip };

// One file read into a task, or the message saying why it could not be.
struct ParsedTaskFile {
  std::optional<Task> task;
  std::string error; // names the file; set exactly when `task` is empty
};

// Reads one file's text. The id comes from the file name when the name is a
// task name (else from the front matter); an empty title becomes "task {id}".
// Messages, first failure wins ({} is the path, or `task` when it is empty):
//   "{}: holds a NUL byte at offset {} — a task file is text"
//   "{}: no YAML front matter (a `---` block on line 1)"
//   "{}: front matter is not valid YAML: {reader's message}"
//   "{}: no id (name the file `NNNN-slug.md`)"
//   "{}: status `{}` is not one of open, doing, review, done, blocked, wontfix, paused"
// Kind, effort and priority are not checked. With `Bodies::skip` the task's
// body is left empty; the checks and messages are the same.
ParsedTaskFile parse_task_file(std::string_view text, std::string_view path,
                               Bodies bodies = Bodies::keep);

} // namespace ovrin::tasks
