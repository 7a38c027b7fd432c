#pragma once
// The pre-receive hook that keeps the person's default branch theirs. Runs
// push their branches into the person's repository; git runs this hook on
// every push there, and it refuses any update of the default branch (a
// deletion included) and any branch that would add more than 50 MiB of new
// objects. A hook the program did not write is never replaced.

#include "git/libgit.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ovrin::git {

namespace fs = std::filesystem;

// The marker line of the hooks this version writes.
inline constexpr std::string_view pre_receive_marker = "# ovrin:pre-receive v1";
// The marker line written by the former version of the program.
inline constexpr std::string_view legacy_pre_receive_marker = "# skav:pre-receive v1";

// The installation put the hook in place.
struct HookInstalled {};

// The installation left the repository unprotected; `what` was found and
// `why` says what it means and what to do. The calling command prints both.
struct HookSkipped {
  std::string what;
  std::string why;
};

using HookInstall = std::variant<HookInstalled, HookSkipped>;

// The whole hook script protecting `branch`.
std::string pre_receive_hook_text(std::string_view branch);

// Whether a hook's text carries either marker, anywhere in it.
bool is_own_pre_receive_hook(std::string_view text);

// A pre-receive hook carrying a marker, found in a repository's hooks
// directory. `removable` only when that directory really lies inside the
// repository's git directory: a `core.hooksPath` shared with other
// repositories serves them too, so the program never deletes anything there.
struct OwnHook {
  fs::path file;
  bool removable = false;
};

// The own hook of the repository at `path`; nullopt when the hooks directory
// cannot be found, or its "pre-receive" is missing, unreadable, not text or
// carries no marker. Never fails.
std::optional<OwnHook> find_own_pre_receive_hook(fs::path path);

// How the installer sets and reads a file's permission bits. Tests replace it
// to play a file system that does not keep execute bits.
struct FileModes {
  std::function<void(const fs::path&, unsigned mode)> set; // throws the OS error
  std::function<unsigned(const fs::path&)> get;            // throws the OS error
};
const FileModes& system_file_modes();

// Writes the hook protecting `branch` into the repository at `path`: into its
// hooks directory, provided that lies inside its git directory (a shared
// `core.hooksPath` is left alone) and holds no pre-receive hook of someone
// else's. Throws "{branch} is not a valid branch name", touching nothing, when
// `is_valid_branch_name` refuses `branch`; throws for a hooks directory that
// cannot be found ("asking git where hooks live in {}"), created ("creating
// the hooks dir") or written ("writing {}"). Of `repo`, the repository at
// `path` (named so in messages), or of the repository at `path`, opened once.
HookInstall install_pre_receive_hook(git_repository& repo, const fs::path& path,
                                     const std::string& branch,
                                     const FileModes& modes = system_file_modes());
HookInstall install_pre_receive_hook(fs::path path, std::string branch,
                                     const FileModes& modes = system_file_modes());

} // namespace ovrin::git
