#pragma once
// The hold on unattended runs: `<home>/hold.txt`, written when a run's
// tripwire springs (what steers ovrin changed during the run, so it may now
// be the assistant's). While it is there the loop and the daemon take no run,
// whichever process looks: a daemon restarted by its service manager, or a
// loop started again by a timer, would otherwise run the next task on
// settings the assistant wrote. Only the person lifts it, by removing the
// file once they have looked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::workspace {

// `<home>/hold.txt`.
std::filesystem::path hold_path(const std::filesystem::path& home);

// Holds unattended runs, for the reason `why` (one line; the first reason
// stays when a hold is already there). Never fails: a hold that cannot be
// written is logged at ERROR.
void hold_unattended_runs(const std::filesystem::path& home, std::string_view why);

// Why unattended runs are held; nothing when they are not. Anything at the
// hold's path holds them, even what cannot be read.
std::optional<std::string> unattended_runs_hold(const std::filesystem::path& home);

// The one-line refusal of a loop or daemon that finds the hold: the reason,
// then how to lift it.
std::string hold_refusal(const std::filesystem::path& home, std::string_view why);

} // namespace ovrin::workspace
