#pragma once
// The words a task's fields take: statuses, kinds and efforts, compared
// exactly. The operator configuration checks its kinds and efforts against
// these same lists, so this header depends on nothing.

#include <array>
#include <string_view>

namespace ovrin::workspace {

// In the order messages list them.
inline constexpr std::array<std::string_view, 7> task_statuses = {
    "open", "doing", "review", "done", "blocked", "wontfix", "paused"};
inline constexpr std::array<std::string_view, 7> task_kinds = {
    "bug", "feature", "chore", "refactor", "docs", "test", "incident"};
inline constexpr std::array<std::string_view, 4> task_efforts = {"small", "medium", "large",
                                                                 "unknown"};

// "bug, feature, chore, refactor, docs, test, incident"
inline constexpr std::string_view joined_task_kinds =
    "bug, feature, chore, refactor, docs, test, incident";
// "small, medium, large, unknown"
inline constexpr std::string_view joined_task_efforts = "small, medium, large, unknown";
// "open, doing, review, done, blocked, wontfix, paused"
inline constexpr std::string_view joined_task_statuses =
    "open, doing, review, done, blocked, wontfix, paused";

bool is_task_status(std::string_view word);
bool is_task_kind(std::string_view word);
bool is_task_effort(std::string_view word);

// The order of efforts: small 0, medium 1, large 2, anything else 3. The text
// is trimmed, then compared exactly.
unsigned effort_rank(std::string_view effort);

} // namespace ovrin::workspace
