#include "git/frozen_settings.hpp"

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "git/configuration_files.hpp"
#include "git/local_config.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// A memory file holding fixed bytes, sealed against every change, reached by
// libgit2 through its `/proc/self/fd` path. Close-on-exec: no child sees it.
struct FrozenSettings::Sealed {
  fd::UniqueFd file;
  std::string path() const { return fmt::format("/proc/self/fd/{}", file.get()); }
};

namespace {

// More than any person's ignore or attributes file holds; a larger one is
// cut here rather than read whole.
constexpr std::size_t kLongestRulesFile = std::size_t{16} << 20;

std::shared_ptr<const FrozenSettings::Sealed> seal(std::string_view name, std::string_view bytes) {
  const std::string label = fmt::format("ovrin-{}", name);
  fd::UniqueFd file(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (file.get() < 0)
    throw Error(fmt::format("making a sealed copy of the {}", name), os_error(errno));
  if (const int rc = fd::write_all(file.get(), bytes); rc != 0)
    throw Error(fmt::format("writing the sealed copy of the {}", name), os_error(rc));
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0)
    throw Error(fmt::format("sealing the copy of the {}", name), os_error(errno));
  return std::make_shared<const FrozenSettings::Sealed>(FrozenSettings::Sealed{std::move(file)});
}

// Where libgit2 would read the file `key` names, or, unset, the XDG file
// `fallback`: a leading `~/` is the global search path's first directory.
std::optional<fs::path> rules_file_path(git_config& config, const char* key,
                                        std::string_view fallback) {
  git_config_entry* raw = nullptr;
  const int rc = git_config_get_entry(&raw, &config, key);
  if (rc == 0) {
    const std::unique_ptr<git_config_entry, void (*)(git_config_entry*)> entry(
        raw, git_config_entry_free);
    const std::string_view value = entry->value != nullptr ? entry->value : "";
    if (value.starts_with("~/")) {
      const std::vector<std::string> home = search_path(GIT_CONFIG_LEVEL_GLOBAL);
      if (home.empty()) return std::nullopt;
      return fs::path(home.front()) / std::string(value.substr(2));
    }
    if (value.empty()) return std::nullopt;
    return fs::path(std::string(value));
  }
  git_error_clear();
  for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_XDG)) {
    const fs::path candidate = fs::path(dir) / std::string(fallback);
    if (std::error_code ec; fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The rules as the person has them; nothing when the file is missing or is
// not one a reader can take without waiting on it.
std::string read_rules(const std::optional<fs::path>& path) {
  if (!path) return {};
  try {
    return files::read_file_prefix(*path, kLongestRulesFile);
  } catch (const Error&) {
    return {};
  }
}

// The system attributes file as libgit2 would find it: `gitattributes` in
// the first directory of the system search path that holds one.
std::optional<fs::path> system_attributes_path() {
  for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_SYSTEM)) {
    const fs::path candidate = fs::path(dir) / "gitattributes";
    if (std::error_code ec; fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The system rules, then the global ones: in one file the later rule wins,
// as the global file wins over the system one in git.
std::string attributes_text(std::string system, const std::string& global) {
  if (!system.empty() && system.back() != '\n') system += '\n';
  return system + global;
}

// One entry as a section header and its line; nothing for a name that no
// header can carry.
std::optional<std::string> entry_text(std::string_view name, const char* value) {
  const std::size_t first = name.find('.');
  const std::size_t last = name.rfind('.');
  if (first == std::string_view::npos || last + 1 >= name.size()) return std::nullopt;
  const std::string_view section = name.substr(0, first);
  const std::string_view key = name.substr(last + 1);
  std::string header = fmt::format("[{}", section);
  if (last != first) {
    const std::string_view sub = name.substr(first + 1, last - first - 1);
    if (sub.find('\n') != std::string_view::npos) return std::nullopt;
    std::string escaped;
    for (const char c : sub) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    header += fmt::format(" \"{}\"", escaped);
  }
  header += "]\n";
  if (value == nullptr) return fmt::format("{}\t{}\n", header, key);
  return fmt::format("{}\t{} = {}\n", header, key, config_value_quoted(value));
}

struct LevelledEntry {
  git_config_level_t level;
  std::string text;
};

// Every entry of `config` as configuration text, the lowest level first so
// that a single file gives each key the value the levels gave it. The
// include directives go: what they named is already in, and kept they would
// send libgit2 back to the files on every read.
std::string configuration_text(git_config& config) {
  git_config_iterator* raw = nullptr;
  check(git_config_iterator_new(&raw, &config));
  const ConfigIterator iterator(raw);
  std::vector<LevelledEntry> entries;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iterator.get()) == 0) {
    const std::string name = text::to_lower_ascii(entry->name);
    if (name.starts_with("include.") || name.starts_with("includeif.")) continue;
    if (std::optional<std::string> line = entry_text(entry->name, entry->value))
      entries.push_back({entry->level, std::move(*line)});
  }
  git_error_clear();
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const LevelledEntry& a, const LevelledEntry& b) { return a.level < b.level; });
  std::string out;
  for (const LevelledEntry& e : entries)
    out += e.text;
  return out;
}

void add_sealed(git_config& config, const FrozenSettings::Sealed& sealed,
                git_config_level_t level) {
  check(git_config_add_file_ondisk(&config, sealed.path().c_str(), level, nullptr, 0));
}

} // namespace

FrozenSettings::FrozenSettings(std::shared_ptr<const Sealed> config,
                               std::shared_ptr<const Sealed> overrides,
                               std::shared_ptr<const Sealed> ignore,
                               std::shared_ptr<const Sealed> attributes, std::string ignore_text,
                               std::string attributes_text)
    : config_(std::move(config)), overrides_(std::move(overrides)), ignore_file_(std::move(ignore)),
      attributes_file_(std::move(attributes)), ignore_(std::move(ignore_text)),
      attributes_(std::move(attributes_text)) {}

std::shared_ptr<const FrozenSettings> FrozenSettings::take() {
  return run_git_operation([] {
    git_config* raw = nullptr;
    check(git_config_open_default(&raw));
    const Config live(raw);
    check(git_config_snapshot(&raw, live.get()));
    const Config snapshot(raw);

    std::string ignore = read_rules(rules_file_path(*snapshot, "core.excludesFile", "ignore"));
    std::string attributes = attributes_text(
        read_rules(system_attributes_path()),
        read_rules(rules_file_path(*snapshot, "core.attributesFile", "attributes")));
    auto ignore_file = seal("ignore rules", ignore);
    auto attributes_file = seal("attributes", attributes);
    auto config = seal("configuration", configuration_text(*snapshot));
    // `filemode` and `symlinks`: the checkout's own file, left out, holds
    // what git's probe found on the file system ovrin made it on (both true
    // on the systems ovrin runs on); without them libgit2 would take an
    // entry's executable bit, and whether it is a link, from the index.
    auto overrides =
        seal("overrides", fmt::format("[core]\n\texcludesFile = {}\n\tattributesFile = {}\n"
                                      "\ttrustctime = true\n\tfilemode = true\n\tsymlinks = true\n",
                                      config_value_quoted(ignore_file->path()),
                                      config_value_quoted(attributes_file->path())));
    return std::make_shared<const FrozenSettings>(
        std::move(config), std::move(overrides), std::move(ignore_file), std::move(attributes_file),
        std::move(ignore), std::move(attributes));
  });
}

Config FrozenSettings::configuration() const {
  git_config* raw = nullptr;
  check(git_config_new(&raw));
  Config config(raw);
  add_sealed(*config, *config_, GIT_CONFIG_LEVEL_GLOBAL);
  add_sealed(*config, *overrides_, GIT_CONFIG_LEVEL_APP);
  return config;
}

} // namespace ovrin::git
