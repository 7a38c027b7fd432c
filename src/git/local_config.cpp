#include "git/local_config.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/repository.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ovrin::git {

namespace {

// Removes the temporary configuration file when a write does not reach its
// rename, so a failed write leaves the directory as it found it.
class TemporaryFile {
public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void committed() { path_.clear(); }

private:
  fs::path path_;
};

std::string read_existing(const fs::path& path) {
  try {
    return files::read_file(path);
  } catch (const Error& e) {
    // git itself treats a missing configuration file as an empty one.
    if (e.os_code() == ENOENT) return {};
    throw Error(fmt::format("reading {}", path.string()), e);
  }
}

// A key split as git splits it: the section up to the first dot, the name
// after the last, the subsection (case kept) between.
struct Key {
  std::string section; // as given
  std::optional<std::string> subsection;
  std::string name;  // as given
  std::string scope; // lower-case section, then "." and the subsection as given
};

// ASCII only, whatever the locale: git's own rules for names.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9');
}

bool is_section_char(char c) {
  return is_alnum(c) || c == '-' || c == '.';
}

bool is_name(std::string_view name) {
  if (name.empty() || !is_alpha(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

Key split_key(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  const auto invalid = [&] { return Error(fmt::format("invalid config key '{}'", key)); };
  if (first == std::string_view::npos || first == 0) throw invalid();
  Key out;
  out.section = std::string(key.substr(0, first));
  out.name = std::string(key.substr(last + 1));
  if (out.section.find('.') != std::string::npos ||
      !std::all_of(out.section.begin(), out.section.end(), is_section_char) || !is_name(out.name))
    throw invalid();
  out.scope = text::to_lower_ascii(out.section);
  if (last != first) {
    std::string sub(key.substr(first + 1, last - first - 1));
    if (sub.find('\n') != std::string::npos || sub.find('\0') != std::string::npos) throw invalid();
    out.scope += "." + sub;
    out.subsection = std::move(sub);
  }
  return out;
}

// What the editor needs to know of a configuration file, in file order: where
// each section's header and body lie, where each variable lies, and where
// each include line is. Offsets are bytes into the text.
struct Variable {
  std::size_t start; // where its text begins (after a header's `]` when it shares the line)
  std::size_t end;   // one past its last line's newline
  bool in_header;    // written on its section's header line
  std::string scope; // the scope of its section
  std::string name;  // lower case
};

struct Section {
  std::string scope;
  std::size_t body_end; // where the next header starts, or the end of the text
};

struct Layout {
  std::vector<Section> sections;
  std::vector<Variable> variables;
  std::vector<std::size_t> includes; // start of each include line
};

class Parser {
public:
  Parser(std::string_view text, const fs::path& file) : text_(text), file_(file) {
    // git skips a UTF-8 byte-order mark.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  Layout parse() {
    while (pos_ < text_.size()) {
      ++line_;
      const std::size_t line_start = pos_;
      skip_blanks();
      if (at_end_of_line() || peek() == '#' || peek() == ';') {
        skip_line();
        continue;
      }
      if (peek() == '[') {
        header(line_start);
        const std::size_t after_header = pos_;
        skip_blanks();
        if (at_end_of_line() || peek() == '#' || peek() == ';') {
          skip_line();
          continue;
        }
        variable(after_header, true);
        continue;
      }
      variable(line_start, false);
    }
    if (!layout_.sections.empty()) layout_.sections.back().body_end = text_.size();
    return std::move(layout_);
  }

private:
  char peek() const { return text_[pos_]; }
  bool at_end_of_line() const { return pos_ >= text_.size() || peek() == '\n' || peek() == '\r'; }
  void skip_blanks() {
    while (pos_ < text_.size() && (peek() == ' ' || peek() == '\t'))
      ++pos_;
  }
  void skip_line() {
    const std::size_t newline = text_.find('\n', pos_);
    pos_ = newline == std::string_view::npos ? text_.size() : newline + 1;
  }
  [[noreturn]] void fail() const {
    throw Error(fmt::format("failed to parse config file: bad config line {} in file {}", line_,
                            file_.string()));
  }

  void header(std::size_t line_start) {
    ++pos_; // '['
    const std::size_t name_start = pos_;
    while (pos_ < text_.size() && is_section_char(peek()))
      ++pos_;
    std::string scope = text::to_lower_ascii(text_.substr(name_start, pos_ - name_start));
    if (scope.empty()) fail();
    if (pos_ < text_.size() && (peek() == ' ' || peek() == '\t')) {
      skip_blanks();
      if (pos_ >= text_.size() || peek() != '"') fail();
      ++pos_;
      std::string sub;
      for (;;) {
        if (at_end_of_line()) fail();
        char c = text_[pos_++];
        if (c == '"') break;
        if (c == '\\') {
          if (at_end_of_line()) fail();
          c = text_[pos_++];
        }
        sub += c;
      }
      scope += "." + sub;
    }
    if (pos_ >= text_.size() || peek() != ']') fail();
    ++pos_;
    if (!layout_.sections.empty()) layout_.sections.back().body_end = line_start;
    layout_.sections.push_back(Section{std::move(scope), text_.size()});
  }

  void variable(std::size_t start, bool in_header) {
    const std::size_t name_start = pos_;
    while (pos_ < text_.size() && (is_alnum(peek()) || peek() == '-'))
      ++pos_;
    const std::string_view name = text_.substr(name_start, pos_ - name_start);
    if (!is_name(name) || layout_.sections.empty()) fail();
    skip_blanks();
    if (!at_end_of_line() && peek() == '=') {
      ++pos_;
      value();
    } else if (!at_end_of_line() && peek() != '#' && peek() != ';') {
      fail();
    }
    skip_line();
    const std::string& scope = layout_.sections.back().scope;
    std::string lower = text::to_lower_ascii(name);
    if (lower == "path" && (scope == "include" || scope.rfind("includeif.", 0) == 0))
      layout_.includes.push_back(start);
    layout_.variables.push_back(Variable{start, pos_, in_header, scope, std::move(lower)});
  }

  // Reads a value up to the end of its line, following a backslash at the
  // end of a line onto the next; stops before a comment.
  void value() {
    bool quoted = false;
    while (pos_ < text_.size()) {
      const char c = peek();
      if (c == '\n') break;
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) fail();
        const char next = text_[pos_ + 1];
        if (next == '\n') {
          ++line_;
        } else if (next == '\r' && pos_ + 2 < text_.size() && text_[pos_ + 2] == '\n') {
          ++line_;
          ++pos_;
        }
        pos_ += 2;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (!quoted && (c == '#' || c == ';')) break; // the rest is a comment
      ++pos_;
    }
    if (quoted) fail();
  }

  std::string_view text_;
  const fs::path& file_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
  Layout layout_;
};

// `value` with backslash, quote and the control characters git escapes
// written as git writes them.
std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// A value as git writes it: quoted when blanks at its ends, `#` or `;` would
// otherwise be lost, with backslash, quote and control characters escaped.
std::string quote_value(std::string_view value) {
  const bool quote = !value.empty() &&
                     (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                      value.back() == '\t' || value.find_first_of("#;") != std::string_view::npos);
  return quote ? config_value_quoted(value) : escape_value(value);
}

std::string section_header(const Key& key) {
  if (!key.subsection) return fmt::format("[{}]\n", key.section);
  std::string sub;
  for (const char c : *key.subsection) {
    if (c == '"' || c == '\\') sub += '\\';
    sub += c;
  }
  return fmt::format("[{} \"{}\"]\n", key.section, sub);
}

// `original` with every value of `key` replaced by one line setting `value`.
// git reads the file from top to bottom, taking in an included file where its
// include line stands, and the last value it reads wins: so the new line goes
// where the last old value was, or at the end of the key's last section, only
// when no include line comes after that place; otherwise into a new section
// at the end of the file.
std::string edit_config(std::string_view original, const fs::path& file, const Key& key,
                        std::string_view value) {
  const Layout layout = Parser(original, file).parse();
  const std::string line = fmt::format("\t{} = {}\n", key.name, quote_value(value));
  const std::string lower_name = text::to_lower_ascii(key.name);
  const std::size_t last_include = layout.includes.empty() ? 0 : layout.includes.back() + 1;
  const auto after_includes = [&](std::size_t offset) {
    return layout.includes.empty() || offset >= last_include;
  };

  struct Edit {
    std::size_t start, end;
    std::string text;
  };
  std::vector<Edit> edits;
  const Variable* last = nullptr;
  for (const Variable& v : layout.variables) {
    if (v.scope != key.scope || v.name != lower_name) continue;
    const bool newline = v.end > v.start && original[v.end - 1] == '\n';
    edits.push_back(Edit{v.start, v.end, v.in_header && newline ? "\n" : ""});
    last = &v;
  }
  bool placed = false;
  if (last != nullptr && !last->in_header && after_includes(last->start)) {
    edits.back().text = line;
    placed = true;
  }
  if (!placed) {
    const auto section = std::find_if(layout.sections.rbegin(), layout.sections.rend(),
                                      [&](const Section& s) { return s.scope == key.scope; });
    if (section != layout.sections.rend() && after_includes(section->body_end)) {
      const bool needs_newline = section->body_end > 0 && original[section->body_end - 1] != '\n';
      edits.push_back(
          Edit{section->body_end, section->body_end, (needs_newline ? "\n" : "") + line});
      placed = true;
    }
  }
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string result;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    result.append(original.substr(at, e.start - at));
    result += e.text;
    at = e.end;
  }
  result.append(original.substr(at));
  if (!placed) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += section_header(key) + line;
  }
  return result;
}

} // namespace

std::string config_value_quoted(std::string_view value) {
  // Appended rather than `"\"" + ... + "\""`, whose insertion at the front
  // made GCC 12 at -O2 warn of a copy past its bounds that cannot happen.
  std::string quoted = "\"";
  quoted += escape_value(value);
  quoted += '"';
  return quoted;
}

std::optional<std::string> config_string(git_repository& repo, std::string_view key) {
  const std::string name(key);
  git_config* raw = nullptr;
  if (git_repository_config(&raw, &repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Config merged(raw);
  git_config* raw_local = nullptr;
  if (git_config_open_level(&raw_local, merged.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Config local(raw_local);
  // libgit2 folds files included from the local file into the local level;
  // the include depth tells them apart, and only the file itself counts.
  git_config_iterator* raw_iter = nullptr;
  if (git_config_multivar_iterator_new(&raw_iter, local.get(), name.c_str(), nullptr) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  ConfigIterator iter(raw_iter);
  std::optional<std::string> value;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iter.get()) == 0)
    if (entry->include_depth == 0)
      value = entry->value != nullptr ? text::decode_lossy(entry->value) : std::string();
  git_error_clear();
  return value;
}

std::string config_text_with(std::string_view original, const fs::path& file, std::string_view key,
                             std::string_view value) {
  return edit_config(original, file, split_key(key), value);
}

void write_local_config(git_repository& repo, std::string_view key, std::string_view value) {
  const fs::path dir = common_dir(repo);
  const fs::path config = dir / "config";
  const fs::path temporary = dir / "ovrin-tmp";
  // The file alone is edited, as `git config --local` edits it: what files it
  // includes is neither read nor written, and cannot make the key ambiguous.
  const std::string original = read_existing(config);
  const std::string edited = config_text_with(original, config, key, value);
  TemporaryFile cleanup(temporary);
  const auto writing = [&] { return fmt::format("writing {}", temporary.string()); };
  with_context(writing, [&] { files::write_file(temporary, edited); });
  // Keep the original's permission bits.
  struct stat st {};
  if (::stat(config.c_str(), &st) == 0 && ::chmod(temporary.c_str(), st.st_mode & 07777) != 0)
    throw Error(writing(), os_error(errno));
  if (::rename(temporary.c_str(), config.c_str()) != 0)
    throw Error(fmt::format("replacing {}", config.string()), os_error(errno));
  cleanup.committed();
}

void set_origin_remote(git_repository& repo, std::string_view url) {
  const bool had_origin = config_string(repo, origin_url_key).has_value();
  write_local_config(repo, origin_url_key, url);
  if (!had_origin) write_local_config(repo, origin_fetch_key, origin_fetch_refspec);
}

void set_repo_config(fs::path path, std::string key, std::string value) {
  run_git_operation([&] {
    Repository repo = open_repository(path);
    write_local_config(*repo, key, value);
  });
}

void record_default_branch(git_repository& repo, const fs::path& path, const std::string& branch) {
  const auto context = [&] {
    return fmt::format("recording the default branch of {}", path.string());
  };
  with_context(context, [&] {
    run_git_operation([&] { write_local_config(repo, default_branch_key, branch); });
  });
}

void record_default_branch(fs::path path, std::string branch) {
  const auto context = [&] {
    return fmt::format("recording the default branch of {}", path.string());
  };
  with_context(context,
               [&] { set_repo_config(path, std::string(default_branch_key), std::move(branch)); });
}

std::optional<std::string> merged_config_string(git_repository& repo, std::string_view key) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  Config config(raw);
  const std::string name(key);
  const char* value = nullptr;
  if (git_config_get_string(&value, config.get(), name.c_str()) != 0 || value == nullptr) {
    git_error_clear();
    return std::nullopt;
  }
  return std::string(value);
}

} // namespace ovrin::git
