#pragma once
// The two set-up actions of `ovrin daemon`: `--init` writes a starter
// `operator.toml`, `--install` writes the per-user launchd job that runs the
// daemon at login and keeps it alive. Neither starts anything: loading the job
// is left to the person, who is shown the commands.

#include <filesystem>
#include <string>
#include <string_view>

namespace ovrin::cli {

// The starter `operator.toml`: every key at its default, each explained, and
// no repository stanza.
std::string_view starter_operator_toml();

// Writes the starter text to `operator.toml` in `home` and prints "wrote {} —
// edit it, then `ovrin daemon`". Never writes over anything already at that
// path: "{} already exists — edit it instead".
void write_starter_config(const std::filesystem::path& home);

// The launchd property list that runs `<executable> daemon` at login, keeps it
// running, and sends both its output streams to `log`; `user_home` is the
// person's HOME, whose tool directories lead the job's PATH. The values are
// escaped for XML.
std::string launchd_plist(std::string_view executable, std::string_view log,
                          std::string_view user_home);

// Writes `$HOME/Library/LaunchAgents/com.telvarine.ovrin.plist` (replacing an
// earlier one; on any system, launchd or not), the log being `daemon.log` in
// `home` made absolute, then prints how to load and unload it. Fails with
// "HOME is unset" when HOME is missing or not UTF-8.
void install_launchd_job(const std::filesystem::path& home);

} // namespace ovrin::cli
