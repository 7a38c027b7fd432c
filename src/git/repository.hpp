#pragma once
// Opening repositories and the simplest questions asked of them. All git work
// is done in-process through libgit2; nothing keeps a repository open between
// operations.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct git_repository;

namespace ovrin::git {

namespace fs = std::filesystem;

// Starts libgit2 once per process.
void ensure_libgit2();

struct RepositoryDeleter {
  void operator()(git_repository* repo) const;
};
using Repository = std::unique_ptr<git_repository, RepositoryDeleter>;

// libgit2's discovery from `path`: the path itself when it is a repository,
// else the nearest enclosing one on the same file system. Throws Error with
// libgit2's message when there is none.
Repository open_repository(const fs::path& path);

// The current libgit2 error as an Error (its own message, no added words).
[[noreturn]] void throw_last_git_error(int code);

// Yes when `path` is an existing directory from which discovery finds a
// repository; no otherwise. Never fails.
bool is_git_repository(const fs::path& path);

// `remote.origin.url`, trimmed; nullopt when unset, blank or unreadable.
std::optional<std::string> origin_url(const fs::path& path);

} // namespace ovrin::git
