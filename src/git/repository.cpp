#include "git/repository.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <mutex>

namespace ovrin::git {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

void RepositoryDeleter::operator()(git_repository* repo) const {
  git_repository_free(repo);
}

void throw_last_git_error(int code) {
  const git_error* err = git_error_last();
  if (err != nullptr && err->message != nullptr) throw Error(text::decode_lossy(err->message));
  throw Error(fmt::format("libgit2 error {}", code));
}

Repository open_repository(const fs::path& path) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  const int rc = git_repository_open_ext(&raw, path.c_str(), 0, nullptr);
  if (rc != 0) throw_last_git_error(rc);
  return Repository(raw);
}

bool is_git_repository(const fs::path& path) {
  if (!files::is_dir(path)) return false;
  try {
    open_repository(path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::optional<std::string> origin_url(const fs::path& path) {
  try {
    const Repository repo = open_repository(path);
    git_config* config = nullptr;
    if (git_repository_config_snapshot(&config, repo.get()) != 0) return std::nullopt;
    const char* value = nullptr;
    std::optional<std::string> url;
    if (git_config_get_string(&value, config, "remote.origin.url") == 0 && value != nullptr) {
      const std::string trimmed(text::trim(text::decode_lossy(value)));
      if (!trimmed.empty()) url = trimmed;
    }
    git_config_free(config);
    return url;
  } catch (const Error&) {
    return std::nullopt;
  }
}

} // namespace ovrin::git
