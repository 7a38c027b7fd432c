#pragma once
// Which files git's configuration is read from for one repository: the
// system, global and XDG files (as libgit2 finds them, and as the `git`
// program would through GIT_CONFIG_SYSTEM and GIT_CONFIG_GLOBAL), the
// repository's own `config` and `config.worktree`, and every file those
// include, however deep. A run's tripwire watches them: each decides where
// ovrin's network steps connect, which programs they run and what they send.

#include <filesystem>
#include <git2.h>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

// The directories libgit2 searches for `level`'s files, in order.
std::vector<std::string> search_path(git_config_level_t level);

// Every value of `key` in the sections named `section` (both lower-case;
// any subsection: `[credential "https://h"]` is a `credential` section) of
// the configuration text `text`, in the order written, decoded as git
// decodes them. Never fails.
std::vector<std::string> configuration_values(std::string_view text, std::string_view section,
                                              std::string_view key);

// The paths every `include.path` and `includeIf.<condition>.path` of the
// configuration text `text` names, whatever the condition (a file that would
// be included only elsewhere is watched all the same), in the order of their sections.
// A leading `~/` is `home`; a relative path is taken from `dir`, the
// including file's directory. Paths that git expands otherwise
// (`%(prefix)/`) are skipped. Never fails.
std::vector<std::filesystem::path> configuration_includes(std::string_view text,
                                                          const std::filesystem::path& dir,
                                                          const std::filesystem::path& home);

// Every configuration file that steers git in the repository whose git
// directory is `git_dir` (its common directory, where `config` is), present
// or not (a file that appears is a change too), each once, in reading order:
// the system, XDG and global levels, then the repository's, each followed by
// what it includes. `git_dir` empty: the levels outside a repository only.
// Never fails: an unreadable file includes nothing.
std::vector<std::filesystem::path> configuration_files(const std::filesystem::path& git_dir);

} // namespace ovrin::git
