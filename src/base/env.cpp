/*
 * Answers questions about HOME and PATH by asking getenv at every call, so a change to the
 * environment shows in the next answer. The PATH walks split the value at colons but treat empty
 * and relative elements differently: one searches them, one skips them and one reports them.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrin::env {

// The pointer leads into the environment itself, so copy the text before anything changes that
// variable.
const char* non_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Without a colon left, `substr` takes the whole rest. A PATH set to the empty text still gets
    // one pass, with an empty directory.
    const std::filesystem::path candidate =
        std::filesystem::path(rest.substr(0, colon)) / std::filesystem::path(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::filesystem::path home_dir() {
  if (const char* home = non_empty("HOME")) return home;
  return "/";
}

std::vector<std::filesystem::path> executables_on_path(std::string_view program) {
  std::vector<std::filesystem::path> found;
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    struct stat st {};
    // The path is stored as spelled, links unresolved, and a directory listed twice in PATH yields
    // its program twice.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      found.push_back(candidate);
  }
  return found;
}

bool path_has_relative_entry() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // The emptiness test must come first, as `front` needs a character. "/bin:" is true: its
    // second entry is empty.
    if (rest.substr(0, colon).empty() || rest.front() != '/') return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

} // namespace ovrin::env
