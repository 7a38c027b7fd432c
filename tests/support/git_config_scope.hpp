#pragma once
// libgit2 reads the global, XDG and system configuration files of the machine
// the tests run on, which may hold an identity or transport settings of their
// own. This points all three at one directory for the life of a test, so a
// test sees only the configuration it wrote.

#include "git/libgit.hpp"

#include <array>
#include <filesystem>

namespace ovrin::testing {

class GitConfigScope {
public:
  // `dir` may hold a `.gitconfig` the test wrote, or nothing at all.
  explicit GitConfigScope(const std::filesystem::path& dir) {
    git::ensure_libgit2();
    for (std::size_t i = 0; i < levels.size(); ++i) {
      git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, levels[i], saved_[i].out());
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, levels[i], dir.c_str());
    }
  }
  ~GitConfigScope() {
    for (std::size_t i = 0; i < levels.size(); ++i)
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, levels[i], saved_[i]->ptr);
  }
  GitConfigScope(const GitConfigScope&) = delete;
  GitConfigScope& operator=(const GitConfigScope&) = delete;

private:
  static constexpr std::array<git_config_level_t, 3> levels = {
      GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM};
  std::array<git::Buf, 3> saved_;
};

} // namespace ovrin::testing
