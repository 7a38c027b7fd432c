#pragma once
// The closed sets of words that records use: a task's status, kind and
// effort, a run's status and the verdict of a run's final message. Inside the
// program they are enum values, compared as such; the words exist only at the
// file and JSON boundaries, parsed and printed through one name function per
// set, whose switch the compiler checks for a forgotten case. The operator
// configuration checks its kinds and efforts against these same sets, so this
// header depends on nothing of the program.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::workspace {

enum class TaskStatus { open, doing, review, done, blocked, wontfix, paused };
enum class TaskKind { bug, feature, chore, refactor, docs, test, incident };
enum class TaskEffort { small, medium, large, unknown };
enum class RunStatus { running, passed, exhausted, failed, cancelled, misconfigured };
// What a final message's opening verb asks for; `none` when it has no verb.
enum class Verdict { none, blocked, wontfix, needs };

// Every value of each set, in the order messages list them.
inline constexpr std::array<TaskStatus, 7> task_statuses = {
    TaskStatus::open,    TaskStatus::doing,   TaskStatus::review, TaskStatus::done,
    TaskStatus::blocked, TaskStatus::wontfix, TaskStatus::paused};
inline constexpr std::array<TaskKind, 7> task_kinds = {
    TaskKind::bug,  TaskKind::feature, TaskKind::chore,   TaskKind::refactor,
    TaskKind::docs, TaskKind::test,    TaskKind::incident};
inline constexpr std::array<TaskEffort, 4> task_efforts = {TaskEffort::small, TaskEffort::medium,
                                                           TaskEffort::large, TaskEffort::unknown};
inline constexpr std::array<RunStatus, 6> run_statuses = {
    RunStatus::running, RunStatus::passed,    RunStatus::exhausted,
    RunStatus::failed,  RunStatus::cancelled, RunStatus::misconfigured};

// The words as files and records store them: "open", "bug", "small",
// "passed"; a verdict's is "blocked", "wontfix", "needs", and "" for none.
std::string_view name_of(TaskStatus status);
std::string_view name_of(TaskKind kind);
std::string_view name_of(TaskEffort effort);
std::string_view name_of(RunStatus status);
std::string_view name_of(Verdict verdict);

// The value a word names, compared exactly; nothing for any other word.
std::optional<TaskStatus> parse_task_status(std::string_view word);
std::optional<TaskKind> parse_task_kind(std::string_view word);
std::optional<TaskEffort> parse_task_effort(std::string_view word);
std::optional<RunStatus> parse_run_status(std::string_view word);
// "" is `none`.
std::optional<Verdict> parse_verdict(std::string_view word);

// "open, doing, review, done, blocked, wontfix, paused"
std::string joined_task_statuses();
// "bug, feature, chore, refactor, docs, test, incident"
std::string joined_task_kinds();
// "small, medium, large, unknown"
std::string joined_task_efforts();

bool is_task_status(std::string_view word);
bool is_task_kind(std::string_view word);
bool is_task_effort(std::string_view word);

// The order of efforts: small 0, medium 1, large 2, anything else 3. The text
// is trimmed, then compared exactly.
unsigned effort_rank(std::string_view effort);

// A run record's status as stored: one this version knows, or the word of one
// it does not (a later version wrote it), kept so that such a record still
// reads, lists and is written back byte for byte. Compares equal to a known
// status only when it is that status.
class StoredRunStatus {
public:
  // The empty word: a record that has no status yet.
  StoredRunStatus() = default;
  StoredRunStatus(RunStatus status) : known_(status) {}
  static StoredRunStatus from_word(std::string_view word);

  // Nothing for a word this version does not know.
  std::optional<RunStatus> known() const { return known_; }
  // The word as stored.
  std::string_view word() const { return known_ ? name_of(*known_) : std::string_view(other_); }

  bool operator==(RunStatus status) const { return known_ == status; }
  bool operator==(const StoredRunStatus&) const = default;

private:
  std::optional<RunStatus> known_;
  std::string other_;
};

} // namespace ovrin::workspace
