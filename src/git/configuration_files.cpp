#include "git/configuration_files.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/libgit.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace ovrin::git {

namespace fs = std::filesystem;

namespace {

// git stops following includes this deep; so does the watch.
constexpr int kIncludeDepth = 10;
// More configuration files than anyone keeps: includes past this many are
// not followed, so no file can make the watch read the whole disk.
constexpr std::size_t kMostConfigFiles = 512;
// More than any configuration file holds: a larger one is read this far.
constexpr std::size_t kLongestConfigFile = std::size_t{4} << 20;

// git's own character classes, narrower than the C library's: white space
// is only space, tab, CR and LF.
bool git_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
}

// One configuration entry: its section (lower-cased, up to any
// subsection), its key (lower-cased) and its value, absent for a bare key.
struct Entry {
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

// A configuration text walked character by character as git's parser walks
// it, so that every spelling git accepts reads the same here: headers and
// keys anywhere white space separates them (two headers on one line too), a
// byte order mark first, comments to the end of the line (a backslash there
// continues nothing), quotes and escapes in values, a backslash before the
// end of a line continuing the value. Where git would stop at an error the
// walk skips to the next line and goes on: a file git refuses is read here
// as far as it can be, which watches more, never less.
class ConfigWalk {
public:
  explicit ConfigWalk(std::string_view text) : text_(text) {
    if (text_.starts_with("\xef\xbb\xbf")) text_.remove_prefix(3);
  }

  std::vector<Entry> entries() {
    std::vector<Entry> out;
    std::string section;
    while (!at_end()) {
      const char c = next();
      if (git_space(c)) continue;
      if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        if (const auto name = header())
          section = *name;
        else
          skip_line();
      } else if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
        if (auto entry = key_and_value(section, c))
          out.push_back(std::move(*entry));
        else
          skip_line();
      } else {
        skip_line();
      }
    }
    return out;
  }

private:
  bool at_end() const { return at_ >= text_.size(); }

  // The next character, CR LF read as LF; the end reads as LF.
  char next() {
    if (at_end()) return '\n';
    const char c = text_[at_++];
    if (c == '\r' && !at_end() && text_[at_] == '\n') return text_[at_++];
    return c;
  }

  void skip_line() {
    while (!at_end() && next() != '\n') {
    }
  }

  // After `[`: the section's name up to any subsection, once `]` closes it.
  std::optional<std::string> header() {
    std::string name;
    for (;;) {
      if (at_end()) return std::nullopt;
      const char c = next();
      if (c == ']') return base_of(name);
      if (git_space(c)) return subsection(name, c);
      if (!key_char(c) && c != '.') return std::nullopt;
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }

  // `[name "subsection"]`: the quoted part may hold anything, escaped.
  std::optional<std::string> subsection(const std::string& name, char c) {
    while (git_space(c)) {
      if (c == '\n') return std::nullopt;
      c = next();
    }
    if (c != '"') return std::nullopt;
    for (;;) {
      c = next();
      if (c == '\n') return std::nullopt;
      if (c == '"') break;
      if (c == '\\' && next() == '\n') return std::nullopt;
    }
    if (next() != ']') return std::nullopt;
    return base_of(name);
  }

  // `include.x` is an old spelling of a subsection: the section is `include`.
  static std::string base_of(const std::string& name) { return name.substr(0, name.find('.')); }

  std::optional<Entry> key_and_value(const std::string& section, char c) {
    Entry entry{.section = section, .key = {}, .value = std::nullopt};
    entry.key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (;;) {
      c = next();
      if (!key_char(c)) break;
      entry.key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (c == ' ' || c == '\t')
      c = next();
    if (c == '\n') return entry;
    if (c != '=') return std::nullopt;
    entry.value = value();
    if (!entry.value) return std::nullopt;
    return entry;
  }

  // After `=`, through the end of the line (or of the lines a backslash
  // joins): white space around dropped, each run inside kept as spaces,
  // quotes opening and closing literal stretches, escapes decoded, a
  // comment outside quotes ending it.
  std::optional<std::string> value() {
    std::string value;
    bool quoted = false;
    bool comment = false;
    std::size_t spaces = 0;
    for (;;) {
      char c = next();
      if (c == '\n') {
        if (quoted) return std::nullopt;
        return value;
      }
      if (comment) continue;
      if (git_space(c) && !quoted) {
        if (!value.empty()) ++spaces;
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      value.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        if (c == '\n') continue;
        if (c == 't')
          c = '\t';
        else if (c == 'b')
          c = '\b';
        else if (c == 'n')
          c = '\n';
        else if (c != '\\' && c != '"')
          return std::nullopt;
        value += c;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      value += c;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<fs::path> include_target(std::string_view value, const fs::path& dir,
                                       const fs::path& home) {
  if (value.empty() || value.starts_with("%(")) return std::nullopt;
  if (value.starts_with("~/")) return home / std::string(value.substr(2));
  if (value.front() == '/') return fs::path(std::string(value));
  return dir / std::string(value);
}

// The files the levels outside a repository are read from: the XDG and
// global files of every directory libgit2 searches (it reads the first
// there is; a file that appears in an earlier one is a change), the system
// file, and what the `git` program is pointed at instead.
std::vector<fs::path> level_files() {
  std::vector<fs::path> files;
  if (const char* system = env::non_empty("GIT_CONFIG_SYSTEM")) files.emplace_back(system);
  for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_SYSTEM))
    files.push_back(fs::path(dir) / "gitconfig");
  for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_XDG))
    files.push_back(fs::path(dir) / "config");
  if (const char* global = env::non_empty("GIT_CONFIG_GLOBAL")) files.emplace_back(global);
  for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_GLOBAL))
    files.push_back(fs::path(dir) / ".gitconfig");
  return files;
}

struct Collector {
  fs::path home;
  std::vector<fs::path> files;
  std::set<fs::path> seen;

  // `file` as git names it: never tidied lexically, since `..` after a
  // link goes up from where the link leads, and git opens the path as
  // written.
  void add(const fs::path& file, int depth) {
    if (files.size() >= kMostConfigFiles || !seen.insert(file).second) return;
    files.push_back(file);
    if (depth >= kIncludeDepth) return;
    std::string text;
    try {
      text = files::read_file_prefix(file, kLongestConfigFile);
    } catch (const Error&) {
      return;
    }
    for (const fs::path& included : configuration_includes(text, file.parent_path(), home))
      add(included, depth + 1);
  }
};

} // namespace

std::vector<std::string> search_path(git_config_level_t level) {
  Buf buf;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, buf.out()) != 0 || buf->ptr == nullptr) {
    git_error_clear();
    return {};
  }
  std::vector<std::string> dirs;
  std::string_view rest(buf->ptr, buf->size);
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    if (colon > 0) dirs.emplace_back(rest.substr(0, colon));
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
  return dirs;
}

std::vector<std::string> configuration_values(std::string_view text, std::string_view section,
                                              std::string_view key) {
  std::vector<std::string> values;
  // A key without a value is true, which names nothing.
  for (Entry& entry : ConfigWalk(text).entries())
    if (entry.section == section && entry.key == key && entry.value)
      values.push_back(std::move(*entry.value));
  return values;
}

std::vector<fs::path> configuration_includes(std::string_view text, const fs::path& dir,
                                             const fs::path& home) {
  std::vector<fs::path> paths;
  for (const char* section : {"include", "includeif"})
    for (const std::string& value : configuration_values(text, section, "path"))
      if (const auto target = include_target(value, dir, home)) paths.push_back(*target);
  return paths;
}

std::vector<fs::path> configuration_files(const fs::path& git_dir) {
  Collector collector{.home = env::home_dir(), .files = {}, .seen = {}};
  for (const fs::path& file : level_files())
    collector.add(file, 0);
  if (!git_dir.empty()) {
    collector.add(git_dir / "config", 0);
    collector.add(git_dir / "config.worktree", 0);
  }
  return collector.files;
}

} // namespace ovrin::git
