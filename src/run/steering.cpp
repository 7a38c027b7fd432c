#include "run/steering.hpp"

#include "base/digest.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/configuration_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <glob.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::run {

namespace fs = std::filesystem;

namespace {

// More than any configuration file holds; a larger one is watched by its
// identity.
constexpr std::size_t kLongestWatchedFile = std::size_t{4} << 20;
// The bytes one snapshot keeps of its files, all told: each file is kept
// twice (to compare and to copy), two snapshots are alive at every check,
// and hundreds of included files each at the limit above would otherwise
// take gigabytes, enough for the check to be killed before it holds
// anything. Past it a file is watched by its identity.
constexpr std::size_t kMostKeptBytes = std::size_t{32} << 20;
// ssh follows `Include` only so deep; so does the watch.
constexpr int kSshIncludeDepth = 16;
// More ssh configuration files than anyone keeps: a glob or a chain of
// includes that finds more is not followed further, so no file can make a
// snapshot read the whole disk.
constexpr std::size_t kMostSshFiles = 256;
// Larger than a script, a shim or git and ssh themselves; past it (the
// assistant's own program, a single large file) a program is told by its
// identity rather than its bytes, which keeps every check cheap.
constexpr std::uint64_t kLongestProgram = std::uint64_t{32} << 20;
// A line of a change is cut to this many characters in the log.
constexpr std::size_t kChangeLineChars = 200;

std::string identity_of(const struct stat& st) {
  return fmt::format("device {}, inode {}, {} bytes, modified {}.{:09}, changed {}.{:09}",
                     st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The file's bytes, kept whole within `room` (which they then use up);
// past it its identity, which every write, rename or swap moves.
Watched watch_file(const fs::path& path, std::size_t& room) {
  Watched watched{
      .name = files::path_text(path), .present = true, .state = {}, .bytes = std::nullopt};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      watched.present = false;
    else
      watched.state = fmt::format("could not be examined: {}", std::strerror(errno));
    return watched;
  }
  try {
    const std::size_t limit = std::min(kLongestWatchedFile, room / 2);
    std::string bytes = files::read_file_prefix(path, limit + 1);
    if (bytes.size() > limit) {
      if (::stat(path.c_str(), &st) != 0)
        watched.state = fmt::format("could not be examined: {}", std::strerror(errno));
      else
        watched.state = fmt::format("was too large to keep whole ({})", identity_of(st));
      return watched;
    }
    room -= 2 * bytes.size();
    watched.state = bytes;
    watched.bytes = std::move(bytes);
  } catch (const Error& e) {
    watched.state = fmt::format("could not be read: {}", e.render());
  }
  return watched;
}

// Where `program` resolves on PATH for a spawn started in `from` (empty:
// ovrin's own directory): the first directory of PATH holding an executable
// file of that name, a relative one (an empty one is `.`) taken from `from`.
std::optional<fs::path> resolve_on_path(std::string_view program, const fs::path& from) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / fs::path(program);
    if (candidate.is_relative() && !from.empty()) candidate = from / candidate;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// What a found program is: its path, where that leads, and its identity.
std::string program_state(const fs::path& found) {
  struct stat st {};
  if (::stat(found.c_str(), &st) != 0)
    return fmt::format("{} (could not be examined)", files::path_text(found));
  std::error_code ec;
  const fs::path real = fs::canonical(found, ec);
  // What the program is, by its bytes: a version manager that writes its
  // shims anew (`pyenv rehash` after a `pip install`) changes every file's
  // identity and none of what runs. One too large to read is told by its
  // identity, which any write changes.
  const std::optional<std::string> digest = digest::sha256_hex_of_file(found, kLongestProgram);
  return fmt::format("{} → {} ({})", files::path_text(found),
                     ec ? std::string("?") : files::path_text(real),
                     digest ? "sha256 " + *digest : identity_of(st));
}

// `program` as ovrin would start it: from its own directory, and, when PATH
// has a relative entry, from each of `start_dirs` too.
Watched watch_program(std::string_view program, const std::vector<fs::path>& start_dirs) {
  // Named in backticks, so that a file that changed is named before the
  // program a change in it would run.
  Watched watched{.name = program.find('/') != std::string_view::npos
                              ? fmt::format("`{}`", program)
                              : fmt::format("`{}` on PATH", program),
                  .present = false,
                  .state = {},
                  .bytes = std::nullopt};
  std::optional<fs::path> found;
  if (program.find('/') != std::string_view::npos)
    found = fs::path(program);
  else
    found = resolve_on_path(program, {});
  if (found) {
    watched.present = true;
    watched.state = program_state(*found);
  }
  if (program.find('/') != std::string_view::npos || !env::path_has_relative_entry())
    return watched;
  for (const fs::path& dir : start_dirs) {
    if (dir.empty()) continue;
    const std::optional<fs::path> there = resolve_on_path(program, dir);
    watched.present = watched.present || there.has_value();
    watched.state += fmt::format("\nstarted in {}: {}", files::path_text(dir),
                                 there ? program_state(*there) : std::string("not found"));
  }
  return watched;
}

// The words of an ssh configuration line's arguments: white space apart,
// double quotes keeping a word whole.
std::vector<std::string> ssh_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool in_word = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The directory entries one snapshot's ssh globs may read, all told. A
// pattern through links that lead back to their own directory
// (`farm/*/*/*/…` where each entry is `.`) matches without end, and an
// `Include` the assistant writes must not hang or swell the very check that
// would catch it.
constexpr std::size_t kMostGlobEntries = 20000;

// What glob(3) may still read, for the directory functions below: glob
// takes no context of its own.
thread_local std::size_t glob_entries_left = 0;

void* glob_opendir(const char* path) {
  return ::opendir(path);
}

void glob_closedir(void* dir) {
  ::closedir(static_cast<DIR*>(dir));
}

// An entry as readdir gives it, until the snapshot's entries are spent:
// then every directory looks empty and glob ends with what it has.
struct dirent* glob_readdir(void* dir) {
  if (glob_entries_left == 0) return nullptr;
  --glob_entries_left;
  return ::readdir(static_cast<DIR*>(dir));
}

int glob_lstat(const char* path, struct stat* st) {
  return ::lstat(path, st);
}

int glob_stat(const char* path, struct stat* st) {
  return ::stat(path, st);
}

// Each line of an ssh configuration as its keyword, lower-cased, and the
// rest: `Keyword args` or `Keyword=args`.
std::vector<std::pair<std::string, std::string_view>> ssh_directives(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> directives;
  for (const std::string_view raw : text::split_lines(text)) {
    const std::string_view line = text::trim(raw);
    const std::size_t end = std::min(line.find_first_of(" \t="), line.size());
    std::string_view rest = text::trim(line.substr(end));
    if (!rest.empty() && rest.front() == '=') rest = text::trim(rest.substr(1));
    directives.emplace_back(text::to_lower_ascii(line.substr(0, end)), rest);
  }
  return directives;
}

std::vector<fs::path> glob_paths(const std::string& pattern) {
  glob_t found{};
  found.gl_opendir = glob_opendir;
  found.gl_closedir = glob_closedir;
  found.gl_readdir = glob_readdir;
  found.gl_lstat = glob_lstat;
  found.gl_stat = glob_stat;
  std::vector<fs::path> paths;
  if (::glob(pattern.c_str(), GLOB_ALTDIRFUNC, nullptr, &found) == 0)
    for (std::size_t i = 0; i < found.gl_pathc; ++i)
      paths.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);
  // A pattern that matches nothing yet is watched as written: a file that
  // appears under it is a change.
  if (paths.empty()) paths.emplace_back(pattern);
  return paths;
}

void collect_ssh_files(const fs::path& config, const fs::path& base, const fs::path& home,
                       int depth, std::vector<fs::path>& out, std::set<fs::path>& seen) {
  if (out.size() >= kMostSshFiles || !seen.insert(config).second) return;
  out.push_back(config);
  if (depth >= kSshIncludeDepth) return;
  std::string text;
  try {
    text = files::read_file_prefix(config, kLongestWatchedFile);
  } catch (const Error&) {
    return;
  }
  for (const auto& [keyword, rest] : ssh_directives(text)) {
    if (keyword != "include") continue;
    for (std::string word : ssh_words(rest)) {
      if (word.starts_with("~/")) word = (home / word.substr(2)).native();
      if (word.empty() || word.front() != '/') word = (base / word).native();
      for (const fs::path& path : glob_paths(word))
        collect_ssh_files(path, base, home, depth + 1, out, seen);
    }
  }
}

// The forge programs' own settings: where `gh` and `glab` read theirs.
std::vector<fs::path> forge_files(const fs::path& home) {
  const fs::path xdg = env::non_empty("XDG_CONFIG_HOME") != nullptr
                           ? fs::path(env::non_empty("XDG_CONFIG_HOME"))
                           : home / ".config";
  const fs::path gh = env::non_empty("GH_CONFIG_DIR") != nullptr
                          ? fs::path(env::non_empty("GH_CONFIG_DIR"))
                          : xdg / "gh";
  const fs::path glab = env::non_empty("GLAB_CONFIG_DIR") != nullptr
                            ? fs::path(env::non_empty("GLAB_CONFIG_DIR"))
                            : xdg / "glab-cli";
  return {gh / "config.yml", gh / "hosts.yml", glab / "config.yml", glab / "aliases.yml"};
}

// The program a command line starts with, as the shell finds it by name:
// its first word past an `exec` and variable assignments. Nothing for a
// line without one.
std::optional<std::string> first_program(std::string_view command) {
  for (std::string& word : ssh_words(command))
    if (word != "exec" && word.find('=') == std::string::npos) return std::move(word);
  return std::nullopt;
}

// The programs git's configuration names: the first word of an ssh
// command, each credential helper that is a program (`store` runs
// `git-credential-store`), and the first word of one that is a shell
// snippet (`!aws codecommit credential-helper $@` runs `aws`).
void add_git_programs(std::string_view text, std::vector<std::string>& programs) {
  for (const std::string& command : git::configuration_values(text, "core", "sshcommand"))
    if (auto program = first_program(command)) programs.push_back(std::move(*program));
  for (const std::string& helper : git::configuration_values(text, "credential", "helper")) {
    if (helper.starts_with("!")) {
      if (auto program = first_program(std::string_view(helper).substr(1)))
        programs.push_back(std::move(*program));
    } else if (auto program = first_program(helper)) {
      programs.push_back(program->find('/') != std::string::npos ? *program
                                                                 : "git-credential-" + *program);
    }
  }
}

// The programs ssh's configuration runs through the shell while ovrin's
// ssh connects: a proxy, a known-hosts command, a local command, and the
// test of a `Match exec`.
void add_ssh_programs(std::string_view text, std::vector<std::string>& programs) {
  for (const auto& [keyword, rest] : ssh_directives(text)) {
    if (keyword == "proxycommand" || keyword == "knownhostscommand" || keyword == "localcommand") {
      if (auto program = first_program(rest); program && *program != "none")
        programs.push_back(std::move(*program));
    } else if (keyword == "match") {
      const std::vector<std::string> words = ssh_words(rest);
      for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (text::to_lower_ascii(words[i]) == "exec")
          if (auto program = first_program(words[i + 1])) programs.push_back(std::move(*program));
    }
  }
}

std::vector<std::string> configured_programs(const std::map<std::string, Watched>& files,
                                             const std::set<std::string>& ssh_files) {
  std::vector<std::string> programs;
  if (const char* command = env::non_empty("GIT_SSH_COMMAND"))
    if (auto program = first_program(command)) programs.push_back(std::move(*program));
  if (const char* program = env::non_empty("GIT_SSH")) programs.emplace_back(program);
  for (const auto& [name, file] : files) {
    if (!file.bytes) continue;
    if (ssh_files.count(name) != 0)
      add_ssh_programs(*file.bytes, programs);
    else
      add_git_programs(*file.bytes, programs);
  }
  return programs;
}

} // namespace

std::vector<fs::path> ssh_configuration_files(const fs::path& config, const fs::path& base,
                                              const fs::path& home) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  glob_entries_left = kMostGlobEntries;
  collect_ssh_files(config, base, home, 0, out, seen);
  return out;
}

SteeringSnapshot take_steering_snapshot(const SteeringPlaces& places) {
  const fs::path home = env::home_dir();
  std::vector<fs::path> paths = git::configuration_files({});
  for (const fs::path& git_dir : places.person_git_dirs)
    for (fs::path& path : git::configuration_files(git_dir))
      paths.push_back(std::move(path));
  std::set<std::string> ssh_files;
  for (auto [config, base] : {std::pair{home / ".ssh" / "config", home / ".ssh"},
                              std::pair{fs::path("/etc/ssh/ssh_config"), fs::path("/etc/ssh")}})
    for (const fs::path& path : ssh_configuration_files(config, base, home)) {
      ssh_files.insert(files::path_text(path));
      paths.push_back(path);
    }
  paths.push_back(places.ovrin_home / "operator.toml");
  paths.push_back(places.ovrin_home / "repos.toml");
  for (const fs::path& path : forge_files(home))
    paths.push_back(path);

  std::map<std::string, Watched> watched;
  std::size_t room = kMostKeptBytes;
  for (const fs::path& path : paths)
    if (watched.count(files::path_text(path)) == 0) {
      Watched file = watch_file(path, room);
      watched.emplace(file.name, std::move(file));
    }
  std::vector<std::string> programs(std::begin(steering_programs), std::end(steering_programs));
  for (std::string& program : configured_programs(watched, ssh_files))
    programs.push_back(std::move(program));
  programs.insert(programs.end(), places.programs.begin(), places.programs.end());
  for (const std::string& program : programs) {
    Watched found = watch_program(program, places.start_dirs);
    watched.emplace(found.name, std::move(found));
  }
  SteeringSnapshot snapshot;
  snapshot.reserve(watched.size());
  for (auto& [name, entry] : watched)
    snapshot.push_back(std::move(entry));
  return snapshot;
}

std::optional<SteeringChange> first_change(const SteeringSnapshot& before,
                                           const SteeringSnapshot& now) {
  const auto absent = [](const std::string& name) {
    return Watched{.name = name, .present = false, .state = {}, .bytes = std::nullopt};
  };
  auto b = before.begin();
  auto n = now.begin();
  while (b != before.end() || n != now.end()) {
    if (n == now.end() || (b != before.end() && b->name < n->name)) {
      if (b->present) return SteeringChange{*b, absent(b->name)};
      ++b;
    } else if (b == before.end() || n->name < b->name) {
      if (n->present) return SteeringChange{absent(n->name), *n};
      ++n;
    } else {
      if (!(*b == *n)) return SteeringChange{*b, *n};
      ++b;
      ++n;
    }
  }
  return std::nullopt;
}

std::vector<std::string> change_lines(const SteeringChange& change, std::size_t max_lines) {
  const std::string before = change.before.present ? change.before.state : "(absent)";
  const std::string now = change.now.present ? change.now.state : "(absent)";
  std::multiset<std::string_view> old_lines;
  std::multiset<std::string_view> new_lines;
  for (const std::string_view line : text::split_lines(before))
    old_lines.insert(line);
  for (const std::string_view line : text::split_lines(now))
    new_lines.insert(line);
  std::vector<std::string> lines;
  const auto add = [&](char sign, std::string_view line) {
    if (lines.size() < max_lines)
      lines.push_back(fmt::format("{} {}", sign, text::cut_chars(line, kChangeLineChars)));
  };
  for (const std::string_view line : text::split_lines(before))
    if (const auto it = new_lines.find(line); it != new_lines.end())
      new_lines.erase(it);
    else
      add('-', line);
  for (const std::string_view line : text::split_lines(now))
    if (const auto it = old_lines.find(line); it != old_lines.end())
      old_lines.erase(it);
    else
      add('+', line);
  return lines;
}

} // namespace ovrin::run
