#pragma once
// The report behind `ovrin usage`: what each task consumed, in tokens and
// list-price dollars (the assistant's own `costUSD`, notional under a
// subscription), per task, per repository and in total, joined from the
// permanent run records.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::workspace {

// The report's text for the runs under `home`, of one repository when
// `repo` is given (matched exactly). A row per (repository, task), the task
// cell being the record's `task` or its mode in parentheses for runs of no
// task; each run charged its `run_usage`, runs that used nothing left out,
// records of every status counted. Rows go most expensive first (ties in
// repository and task order), then one line per repository and the total.
// "no usage recorded yet\n" when no run counts. Never fails.
std::string usage_report(const std::filesystem::path& home,
                         std::optional<std::string_view> repo = std::nullopt);

// Prints `usage_report` to standard output.
void print_usage(const std::filesystem::path& home,
                 std::optional<std::string_view> repo = std::nullopt);

} // namespace ovrin::workspace
