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

// One configuration line's value as git reads it: white space around it
// dropped, quotes opening and closing literal stretches, backslash escapes,
// a comment (`#` or `;` outside quotes) ending it.
std::string config_value(std::string_view raw) {
  std::string value;
  std::size_t kept = 0; // the length without trailing white space outside quotes
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = value.size();
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
      kept = value.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (!quoted && (c == ' ' || c == '\t') && value.empty()) continue;
    value += c;
    if (quoted || (c != ' ' && c != '\t')) kept = value.size();
  }
  value.resize(kept);
  return value;
}

// The section a header line opens, lower-cased up to its subsection
// ("include", "includeif"), and where the header ends; nothing for a line
// that is no header.
std::optional<std::pair<std::string, std::size_t>> section_header(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  bool quoted = false;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && quoted) {
      ++i;
      continue;
    }
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ']' && !quoted) {
      std::string_view name = line.substr(1, i - 1);
      name = name.substr(0, std::min(name.find_first_of(" \t\"."), name.size()));
      return std::pair{text::to_lower_ascii(name), i + 1};
    }
  }
  return std::nullopt;
}

// The text's lines with git's continuation joined: a line ending in a
// backslash goes on on the next.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string pending;
  for (std::string_view line : text::split_lines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\\') {
      pending.append(line.substr(0, line.size() - 1));
      continue;
    }
    pending.append(line);
    lines.push_back(std::move(pending));
    pending.clear();
  }
  if (!pending.empty()) lines.push_back(std::move(pending));
  return lines;
}

std::optional<fs::path> include_target(std::string_view value, const fs::path& dir,
                                       const fs::path& home) {
  if (value.empty() || value.starts_with("%(")) return std::nullopt;
  if (value.starts_with("~/")) return home / std::string(value.substr(2));
  if (value.front() == '/') return fs::path(std::string(value));
  return dir / std::string(value);
}

fs::path home_dir() {
  if (const char* home = env::non_empty("HOME")) return home;
  return "/";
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

  void add(const fs::path& file, int depth) {
    const fs::path normal = file.lexically_normal();
    if (files.size() >= kMostConfigFiles || !seen.insert(normal).second) return;
    files.push_back(normal);
    if (depth >= kIncludeDepth) return;
    std::string text;
    try {
      text = files::read_file_prefix(normal, kLongestConfigFile);
    } catch (const Error&) {
      return;
    }
    for (const fs::path& included : configuration_includes(text, normal.parent_path(), home))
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
  std::string current;
  for (const std::string& whole : logical_lines(text)) {
    std::string_view line = text::trim(whole);
    if (const auto header = section_header(line)) {
      current = header->first;
      line = text::trim(line.substr(header->second));
    }
    if (current != section) continue;
    const std::size_t key_end = std::min(line.find_first_of(" \t="), line.size());
    if (key_end == 0 || text::to_lower_ascii(line.substr(0, key_end)) != key) continue;
    std::string_view rest = text::trim(line.substr(key_end));
    if (rest.empty() || rest.front() != '=') {
      // A key without a value is true, which names nothing.
      continue;
    }
    rest.remove_prefix(1);
    values.push_back(config_value(rest));
  }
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
  Collector collector{.home = home_dir(), .files = {}, .seen = {}};
  for (const fs::path& file : level_files())
    collector.add(file, 0);
  if (!git_dir.empty()) {
    collector.add(git_dir / "config", 0);
    collector.add(git_dir / "config.worktree", 0);
  }
  return collector.files;
}

} // namespace ovrin::git
