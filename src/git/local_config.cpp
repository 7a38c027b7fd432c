#include "git/local_config.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "git/repository.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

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

void write_local_config(git_repository& repo, std::string_view key, std::string_view value) {
  const fs::path dir = common_dir(repo);
  const fs::path config = dir / "config";
  const fs::path temporary = dir / "ovrin-tmp";
  TemporaryFile cleanup(temporary);
  const std::string original = read_existing(config);
  const auto writing = [&] { return fmt::format("writing {}", temporary.string()); };
  with_context(writing, [&] { files::write_file(temporary, original); });
  {
    // libgit2 edits the copy: it keeps comments, include lines and layout,
    // and quotes values (`#`, `;`, quotes, edge blanks) as git does.
    git_config* raw = nullptr;
    check(git_config_open_ondisk(&raw, temporary.c_str()));
    Config copy(raw);
    check(git_config_set_string(copy.get(), std::string(key).c_str(), std::string(value).c_str()));
  }
  // libgit2 rewrote the copy with its default mode; keep the original's.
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
  run_git_task([&] {
    Repository repo = open_repository(path);
    write_local_config(*repo, key, value);
  });
}

void record_default_branch(fs::path path, std::string branch) {
  const auto context = [&] {
    return fmt::format("recording the default branch of {}", path.string());
  };
  with_context(context,
               [&] { set_repo_config(path, std::string(default_branch_key), std::move(branch)); });
}

} // namespace ovrin::git
