#include "tasks/task_file.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "tasks/front_matter.hpp"
#include "workspace/vocabulary.hpp"

#include <fmt/format.h>

namespace ovrin::tasks {

namespace {

constexpr std::size_t max_slug_chars = 48;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || is_ascii_digit(c);
}

void strip_trailing_hyphens(std::string& s) {
  while (!s.empty() && s.back() == '-')
    s.pop_back();
}

} // namespace

std::string title_slug(std::string_view title) {
  const std::string lowered = text::to_lower_ascii(text::trim(title));
  std::string slug;
  slug.reserve(lowered.size());
  // Walking bytes rather than characters gives the same slug: every byte of a
  // non-ASCII character is "other", and a run of others is one '-'.
  for (const char c : lowered) {
    if (is_slug_char(c)) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  strip_trailing_hyphens(slug);
  if (slug.size() > max_slug_chars) {
    slug.resize(max_slug_chars);
    strip_trailing_hyphens(slug);
  }
  return slug.empty() ? "task" : slug;
}

std::string task_file_name(const Task& task) {
  return fmt::format("{}-{}.md", task.id, title_slug(task.title));
}

std::optional<std::string> task_id_from_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".md";
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
    return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  const std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view id = stem.substr(0, dash);
  if (id.size() != 4) return std::nullopt;
  for (const char c : id)
    if (!is_ascii_digit(c)) return std::nullopt;
  const std::string_view slug = stem.substr(dash + 1);
  if (slug.empty() || slug.front() == '-') return std::nullopt;
  for (const char c : slug)
    if (!is_slug_char(c) && c != '-') return std::nullopt;
  return std::string(id);
}

bool is_readme_like_name(std::string_view name) {
  return name.size() >= 6 && text::equals_ignore_ascii_case(name.substr(0, 6), "README");
}

std::string task_yaml(const Task& task) {
  return "---\n" + write_front_matter(task) + "---\n";
}

std::string task_file_text(const Task& task) {
  std::string out = task_yaml(task);
  out += '\n';
  const std::string_view body = trim_newlines(task.body);
  if (!body.empty()) {
    out.append(body);
    out += '\n';
  }
  return out;
}

namespace {

// The file's parts as views into its text; `yaml` keeps the line break that
// ends the block's last line.
struct SplitViews {
  std::string_view yaml;
  std::string_view body;
};

std::optional<SplitViews> split_views(std::string_view text) {
  // A mark an editor put before the block is not part of the file's text.
  text = text::without_byte_order_mark(text);
  std::string_view rest;
  if (text.substr(0, 4) == "---\n") {
    rest = text.substr(4);
  } else if (text.substr(0, 5) == "---\r\n") {
    rest = text.substr(5);
  } else {
    return std::nullopt;
  }
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(close + 4);
  if (body.substr(0, 1) == "\n") {
    body.remove_prefix(1);
  } else if (body.substr(0, 2) == "\r\n") {
    body.remove_prefix(2);
  }
  return SplitViews{rest.substr(0, close + 1), body};
}

} // namespace

std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
  const std::optional<SplitViews> split = split_views(text);
  if (!split) return std::nullopt;
  return FrontMatterSplit{std::string(split->yaml.substr(0, split->yaml.size() - 1)),
                          std::string(split->body)};
}

ParsedTaskFile parse_task_file(std::string_view text, std::string_view path, Bodies bodies) {
  const std::string_view name = path.empty() ? std::string_view("task") : path;
  const auto fail = [](std::string message) { return ParsedTaskFile{std::nullopt, message}; };

  // YAML cannot hold a NUL byte, and the parser underneath would skip it
  // without a word, reading another value than the file holds.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail(fmt::format("{}: holds a NUL byte at offset {} — a task file is text", name, nul));

  const std::optional<SplitViews> split = split_views(text);
  if (!split) return fail(fmt::format("{}: no YAML front matter (a `---` block on line 1)", name));

  FrontMatter read;
  try {
    // The block's text keeps the line break that ends its last line, so a
    // block scalar on the last line (a note) keeps its final newline, as the
    // writer meant it.
    read = read_front_matter(split->yaml, 2);
  } catch (const Error& e) {
    if (e.payload<WrongFieldValue>() != nullptr)
      return fail(fmt::format("{}: {}", name, e.render()));
    return fail(fmt::format("{}: front matter is not valid YAML: {}", name, e.render()));
  }
  Task task = std::move(read.task);
  if (bodies == Bodies::keep) task.body = split->body;
  task.path = path;

  if (auto id = task_id_from_file_name(text::file_name_of(path))) task.id = std::move(*id);
  if (task.id.empty()) return fail(fmt::format("{}: no id (name the file `NNNN-slug.md`)", name));
  if (task.title.empty()) task.title = fmt::format("task {}", task.id);
  const std::optional<TaskStatus> status = parse_task_status(read.status);
  if (!status)
    return fail(
        fmt::format("{}: status `{}` is not one of {}", name, read.status, joined_task_statuses()));
  task.status = *status;
  return ParsedTaskFile{std::move(task), {}};
}

} // namespace ovrin::tasks
