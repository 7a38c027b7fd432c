#pragma once
// The home directory and everything found through it. Every command loads the
// workspace first: the home directory is resolved, its `runs` directory made
// to exist, and the registry read. Every file ovrin keeps under the home
// directory is reached through one of the path functions below.

#include "workspace/registry.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

namespace fs = std::filesystem;

// The loaded home directory (exactly as resolved: never "~"-expanded, never
// made canonical) and its registry. Built only by `load_workspace`; changed
// afterwards only by the commands that register and forget repositories.
struct Workspace {
  fs::path home;
  Registry registry;
};

// `OVRIN_HOME` (trimmed) when set, valid UTF-8 and not blank; else
// `$HOME/.ovrin`. Fails with "HOME is unset." over the lookup's failure.
fs::path resolve_home();

// Resolves the home, creates `<home>/runs` (and its parents), reads the
// registry. Failures: "HOME is unset."; the bare operating-system error of the
// directory creation; "reading {}" or "parsing {}" with the registry's path.
Workspace load_workspace();

fs::path runs_dir(const fs::path& home);
fs::path run_dir(const fs::path& home, std::string_view id);
fs::path registry_path(const fs::path& home);
// `repos.toml.lock` beside the registry: held while a command changes it.
fs::path registry_lock_path(const fs::path& home);
fs::path operator_toml_path(const fs::path& home);
fs::path memory_dir(const fs::path& home);
fs::path reports_dir(const fs::path& home);
fs::path tasks_root(const fs::path& home);

// The path builders that join a repository name under the home directory
// refuse a name that is not usable ("`{}` is not a usable repository name"),
// so a hand-written registry name such as "../x" can never lead a write out
// of its directory.
fs::path repo_tasks_dir(const fs::path& home, std::string_view name);
fs::path repo_memory_path(const fs::path& home, std::string_view name);
fs::path repo_report_path(const fs::path& home, std::string_view name);
fs::path repo_lock_path(const fs::path& home, std::string_view name);

// 1 to 64 bytes of ASCII letters, digits, '-', '.', '_', not starting with '.'.
bool is_usable_repo_name(std::string_view name);
// Throws "`{}` is not a usable repository name" unless the name is usable.
void require_usable_repo_name(std::string_view name);

// A leading "~/" replaced by `$HOME/`; any other text (and any text when HOME
// is unset) is taken as written.
fs::path expand_home(std::string_view path);

// A path the person typed, as a setting keeps it: a "~/" path as typed, so it
// follows HOME; any other relative path made absolute from the current
// directory (without a trailing separator), since the setting is read from
// wherever a later command runs; an absolute path as typed.
std::string stored_path(std::string_view typed);

// The entry's path (untrimmed, "~/"-expanded) when it holds anything but white
// space, else the expanded root joined with the name.
fs::path entry_checkout_path(std::string_view root, std::string_view name,
                             std::string_view entry_path);

// The checkout of a registered repository. Fails with
// `no_such_repo_message`.
fs::path repo_checkout(const Workspace& workspace, std::string_view name);

// "no such repository `{name}`", and how to register an existing checkout
// under that name or clone one. `ovrin add {name}` alone would make a new,
// empty repository under the root, which is never what a person who typed a
// name they work in meant.
std::string no_such_repo_message(std::string_view name);

// Why a repository cannot be worked: not registered (`no_such_repo_message`)
// or registered with a checkout that is not a git repository (named, with
// the ways out).
std::string unusable_repo_message(const Workspace& workspace, std::string_view name);

// Another registered name whose checkout is the directory `checkout` (two
// spellings of one directory, through "..", a symbolic link or a trailing
// slash, count as one), the first in name order; nullopt when no entry but
// `name` has it. One checkout carries one hook and one set of runs: two names
// for it would let forgetting one unprotect the other. Never fails: an entry
// whose checkout cannot be built is skipped.
std::optional<std::string> other_entry_with_checkout(const Registry& registry,
                                                     const fs::path& checkout,
                                                     std::string_view name);

// The registered names, in name order.
std::vector<std::string> repo_names(const Workspace& workspace);

// Every directory the registry names (the root, then each entry's path), as
// written and then expanded, without duplicates. These become the roots a
// run's assistant is kept out of.
std::vector<std::string> registry_paths(const Registry& registry);

} // namespace ovrin::workspace
