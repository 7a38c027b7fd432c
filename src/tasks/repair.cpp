#include "tasks/repair.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "tasks/loading.hpp"
#include "tasks/task.hpp"
#include "tasks/task_file.hpp"
#include "workspace/workspace.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>

namespace ovrin::tasks {

namespace fs = std::filesystem;

namespace {

// Whether the text opens a front-matter block, however broken its YAML.
// A byte-order mark and leading white space are skipped, and a line end
// written as "\r\n" counts: the reader accepts such a block, so a file that
// has one is a person's to mend, never a file to wrap whole under a new block.
bool opens_front_matter(std::string_view text) {
  std::string_view rest = text::trim_start(text::without_byte_order_mark(text));
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line == "---";
}

// Characters that show nothing where they stand: white space of every kind
// (the no-break space included), byte-order marks, zero-width and joining
// characters, direction marks and the other format characters an editor or
// a copy from a web page leaves in. Before a `---` they make it no block for
// the reader, and no sign of it for the eye.
bool shows_nothing(char32_t c) {
  if (c == U' ' || c == U'\t' || c == U'\r' || c == U'\v' || c == U'\f') return true;
  const auto in = [c](char32_t low, char32_t high) { return c >= low && c <= high; };
  return c == 0x00A0 || c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x1680 || c == 0x180E ||
         in(0x2000, 0x200F) || in(0x2028, 0x202F) || in(0x205F, 0x206F) || c == 0x3000 ||
         in(0xFE00, 0xFE0F) || c == 0xFEFF || in(0xFFF9, 0xFFFB) || in(0x1D173, 0x1D17A) ||
         in(0xE0000, 0xE007F) || in(0xE0100, 0xE01EF);
}

// `line` without what shows nothing at either end.
std::string_view visible_part(std::string_view line) {
  while (!line.empty()) {
    const text::Decoded first = text::decode_at(line, 0);
    if (!first.valid || !shows_nothing(first.code_point)) break;
    line.remove_prefix(first.length);
  }
  while (!line.empty()) {
    std::size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
      --start;
    const text::Decoded last = text::decode_at(line, start);
    if (!last.valid || start + last.length != line.size() || !shows_nothing(last.code_point)) break;
    line.remove_suffix(last.length);
  }
  return line;
}

// Whether one of the first few lines with anything visible on them reads
// `---` once what shows nothing is set aside: a block the reader did not
// take for front matter, but a person would. Such a file is theirs to mend;
// wrapped whole under a new block it would become a new task for the loop.
bool looks_like_front_matter(std::string_view text) {
  constexpr int lines_looked_at = 3;
  int seen = 0;
  while (!text.empty() && seen < lines_looked_at) {
    const std::size_t end = text.find('\n');
    const std::string_view line = visible_part(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (line == "---") return true;
    ++seen;
  }
  return false;
}

// Whether the text starts with a byte-order mark twice (white space
// between them aside). No editor writes two: something mangled the file, and
// what it holds (a front-matter block, as like as not) is for a person to
// judge, never to wrap whole into a new task for the loop.
bool repeats_the_byte_order_mark(std::string_view text) {
  const std::string_view once = text::without_byte_order_mark(text);
  if (once.size() == text.size()) return false;
  const std::string_view rest = text::trim_start(once);
  return text::without_byte_order_mark(rest).size() != rest.size();
}

std::optional<TaskFileProblem> diagnose_file(const fs::path& path) {
  const std::string display = files::path_text(path);
  const auto problem = [&](std::string message, std::optional<TaskRepair> repair = std::nullopt) {
    return TaskFileProblem{path, std::move(message), std::move(repair)};
  };
  std::string text;
  try {
    text = files::read_text_file(path);
  } catch (const Error& e) {
    return problem(fmt::format("cannot be read: {}", e.render()));
  }
  if (!task_id_from_file_name(text::file_name_of(display)))
    return problem("file name is not `NNNN-slug.md`, so the file has no id");

  const ParsedTaskFile parsed = parse_task_file(text, display);
  if (!parsed.task) {
    std::string message = parsed.error;
    if (const std::string prefix = display + ": "; message.starts_with(prefix))
      message.erase(0, prefix.size());
    if (repeats_the_byte_order_mark(text))
      return problem("starts with more than one byte-order mark");
    if (opens_front_matter(text)) return problem(std::move(message));
    if (looks_like_front_matter(text))
      return problem(fmt::format("{} — a `---` line near its start is hidden behind invisible "
                                 "characters or other text; remove them so the block opens "
                                 "the file",
                                 message));
    return problem(std::move(message), TaskRepair{TaskRepair::Kind::add_front_matter, {}});
  }
  std::vector<std::string> missing;
  if (text::is_blank(parsed.task->assignee)) missing.emplace_back("assignee");
  if (text::is_blank(parsed.task->created)) missing.emplace_back("created");
  if (missing.empty()) return std::nullopt;
  return problem(fmt::format("front matter is missing {}", text::join(missing, ", ")),
                 TaskRepair{TaskRepair::Kind::fill_in, missing});
}

// The text a repair leaves in the file.
std::string repaired_text(const fs::path& path, const TaskRepair& repair, const std::string& old) {
  const std::string display = files::path_text(path);
  const std::string name(text::file_name_of(display));
  if (repair.kind == TaskRepair::Kind::add_front_matter) {
    const std::optional<std::string> id = task_id_from_file_name(name);
    if (!id) throw Error(fmt::format("{}: no id in the file name", display));
    // 0007-fix-login.md is titled "fix login".
    std::string title = name.substr(name.find('-') + 1);
    title.resize(title.size() - std::string_view(".md").size());
    std::replace(title.begin(), title.end(), '-', ' ');
    return task_file_text(new_task(*id, title, text::without_byte_order_mark(old)));
  }
  ParsedTaskFile parsed = parse_task_file(old, display);
  if (!parsed.task) throw Error(parsed.error);
  Task& task = *parsed.task;
  if (text::is_blank(task.assignee)) task.assignee = "ovrin";
  if (text::is_blank(task.created)) task.created = time::now_utc_seconds_z();
  return task_file_text(task);
}

// Applies one repair and returns its line. The backup comes first and is
// created exclusively: a backup already there may be the only copy of an
// older text, and a repair without a backup of its own could lose this one.
std::string apply_repair(const TaskFileProblem& problem, const std::string& label) {
  const std::string display = files::path_text(problem.path);
  const std::string old = with_context([&] { return fmt::format("reading {}", display); },
                                       [&] { return files::read_text_file(problem.path); });
  const std::string repaired = repaired_text(problem.path, *problem.repair, old);
  const fs::path backup = backup_path(problem.path);
  const std::string backup_display = files::path_text(backup);
  try {
    files::create_exclusive_whole(backup, old);
  } catch (Error& e) {
    if (e.os_code() == EEXIST)
      return fmt::format("{}: {} — left as it is: {} already exists, and a repair never goes "
                         "without a backup (move that file away, then re-run with `--write`)",
                         label, problem.message, backup_display);
    throw Error(fmt::format("writing {}", backup_display), std::move(e));
  }
  try {
    // Through a temporary sibling and a rename: a symbolic link in the store
    // is replaced, never written through to whatever it points at.
    files::write_file_atomic(problem.path, repaired);
  } catch (Error& e) {
    // The file still holds its old text, so the backup only stands in the
    // way of the next attempt.
    ::unlink(backup.c_str());
    throw Error(fmt::format("writing {}", display), std::move(e));
  }
  return fmt::format("{}: {} — {} (original kept at {})", label, problem.message,
                     describe_repair(*problem.repair), backup_display);
}

} // namespace

fs::path backup_path(const fs::path& task_file) {
  fs::path backup = task_file;
  backup += ".bak";
  return backup;
}

std::vector<TaskFileProblem> diagnose_task_files(const fs::path& home, std::string_view repo,
                                                 std::optional<std::string_view> id) {
  const fs::path dir = workspace::repo_tasks_dir(home, repo);
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) {
    if (ec.value() == ENOENT) return {};
    throw Error(fmt::format("reading {}", files::path_text(dir)), os_error(ec.value()));
  }
  std::vector<fs::path> paths;
  while (std::optional<fs::directory_entry> entry = next_markdown_entry(listing))
    paths.push_back(entry->path());
  std::sort(paths.begin(), paths.end());

  std::vector<TaskFileProblem> problems;
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    if (name == "README.md") continue;
    if (id && !name.starts_with(fmt::format("{}-", *id))) continue;
    if (auto problem = diagnose_file(path)) problems.push_back(std::move(*problem));
  }
  return problems;
}

std::string describe_repair(const TaskRepair& repair) {
  if (repair.kind == TaskRepair::Kind::add_front_matter)
    return "add a minimal front-matter block; the whole current file becomes the body";
  return fmt::format("fill in {}", text::join(repair.keys, ", "));
}

void recover_task_files(const std::vector<TaskFileProblem>& problems, bool write,
                        const std::function<void(const std::string&)>& emit) {
  for (const TaskFileProblem& problem : problems) {
    const std::string label = problem.path.has_filename()
                                  ? files::path_text(problem.path.filename())
                                  : files::path_text(problem.path);
    if (!problem.repair) {
      emit(fmt::format("{}: {} — needs a person", label, problem.message));
    } else if (!write) {
      emit(fmt::format("{}: {} → would {}", label, problem.message,
                       describe_repair(*problem.repair)));
    } else {
      emit(apply_repair(problem, label));
    }
  }
}

} // namespace ovrin::tasks
