#pragma once
// The repository's own configuration file (`config` in the common git
// directory): reading one key from that file alone, and writing keys into it.
// Writes go through the sibling `ovrin-tmp` and one rename, so a reader sees
// the old file or the new one, never half of either.

#include "git/libgit.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::git {

namespace fs = std::filesystem;

// Keys that belong to this program, and the values it writes.
inline constexpr std::string_view default_branch_key = "ovrin.defaultBranch";
// Read after `default_branch_key`; left by the former version of the program.
inline constexpr std::string_view legacy_default_branch_key = "skav.defaultBranch";
// Pushing runs into the person's checkout must never start a gc there, and
// must never move the branch the person has checked out.
inline constexpr std::string_view receive_autogc_key = "receive.autogc";
inline constexpr std::string_view receive_autogc_value = "false";
inline constexpr std::string_view receive_deny_current_branch_key = "receive.denyCurrentBranch";
inline constexpr std::string_view receive_deny_current_branch_value = "refuse";
inline constexpr std::string_view origin_url_key = "remote.origin.url";
inline constexpr std::string_view origin_fetch_key = "remote.origin.fetch";
inline constexpr std::string_view origin_push_url_key = "remote.origin.pushurl";
inline constexpr std::string_view origin_fetch_refspec = "+refs/heads/*:refs/remotes/origin/*";

// The value of `key` as set in the repository's own configuration file (the
// last occurrence there wins), decoded lossily. Every other scope, and files
// that file includes, are ignored. nullopt when absent, when the key does not
// parse, or on any failure.
std::optional<std::string> config_string(git_repository& repo, std::string_view key);

// The value of `key` as git reads it: every scope merged, includes followed.
// nullopt when unset, when the key itself does not parse (a remote name with
// spaces), or on any failure.
std::optional<std::string> merged_config_string(git_repository& repo, std::string_view key);

// `value` as a quoted configuration value that git reads back byte for byte.
std::string config_value_quoted(std::string_view value);

// Sets `key` to `value` in the repository's own configuration file, as
// `git config --local` does: the file alone is read and edited, never a file
// it includes. Every value the file holds for the key is replaced by one line,
// placed where the last one was, or at the end of the key's last section, only
// when no include line comes after that place (git reads an included file
// where its include line stands, and the last value read wins); otherwise in a
// new section at the end of the file. Everything else (comments, other
// sections, include lines) stays as it was; values are written with git's
// quoting. Fails with "invalid config key '{}'", "failed to parse config file:
// bad config line {n} in file {path}", "writing {}" (the temporary file) or
// "replacing {}" (the configuration file). No `ovrin-tmp` is left behind,
// whether it succeeds or fails.
void write_local_config(git_repository& repo, std::string_view key, std::string_view value);

// The text of the configuration file `file`, `original`, with `key` set to
// `value` as `write_local_config` sets it; the same errors for a bad key or a
// file that does not parse. For a writer that reads and replaces the file
// itself.
std::string config_text_with(std::string_view original, const fs::path& file, std::string_view key,
                             std::string_view value);

// Points `origin` at `url`. A repository that had no local origin URL also
// gets the fetch refspec "+refs/heads/*:refs/remotes/origin/*"; an existing
// origin keeps its refspec.
void set_origin_remote(git_repository& repo, std::string_view url);

// `write_local_config` as one git operation on the repository at `path`.
void set_repo_config(fs::path path, std::string key, std::string value);

// Records `branch` as `ovrin.defaultBranch` in `repo`, the repository at
// `path`, or in the repository at `path`, under "recording the default branch
// of {path}".
void record_default_branch(git_repository& repo, const fs::path& path, const std::string& branch);
void record_default_branch(fs::path path, std::string branch);

} // namespace ovrin::git
