#pragma once
// The closed sets of words that records use: a task's status, kind and
// effort, a run's status and mode as its record stores them, and the verdict
// of a run's final message. Inside the
// program they are enum values, compared as such; the words exist only at the
// file and JSON boundaries, parsed and printed through one name function per
// set, whose switch the compiler checks for a forgotten case. The operator
// configuration checks its kinds and efforts against these same sets, so this
// header depends on nothing of the program.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ovrin::workspace {

enum class TaskStatus { open, doing, review, done, blocked, wontfix, paused };
enum class TaskKind { bug, feature, chore, refactor, docs, test, incident };
enum class TaskEffort { small, medium, large, unknown };
enum class RunStatus { running, passed, exhausted, failed, cancelled, misconfigured };
// What a final message's opening verb asks for; `none` when it has no verb.
enum class Verdict { none, blocked, wontfix, needs };
// What a run record says the run was for: the mode it ran in
// (workspace/run_mode.hpp), or `plan` for a planning session.
enum class RecordMode { prompt, task, triage, fix, incident, plan };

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
std::string_view name_of(RecordMode mode);

// The value a word names, compared exactly; nothing for any other word.
std::optional<TaskStatus> parse_task_status(std::string_view word);
std::optional<TaskKind> parse_task_kind(std::string_view word);
std::optional<TaskEffort> parse_task_effort(std::string_view word);
std::optional<RunStatus> parse_run_status(std::string_view word);
// "" is `none`.
std::optional<Verdict> parse_verdict(std::string_view word);
std::optional<RecordMode> parse_record_mode(std::string_view word);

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

// A value of a closed set as stored: one this version knows, or a word it
// does not, kept as it is so that the file or record holding it still reads,
// lists and is written back byte for byte. A word is known only when it is
// exactly a value's name, so every word is written back as it was read. Two
// stored values are equal when they store the same word.
template <class Value> class StoredWord {
public:
  // The empty word: nothing stored yet (for a verdict, `none`).
  StoredWord() : StoredWord(from_word({})) {}
  StoredWord(Value value) : known_(value) {}
  static StoredWord from_word(std::string_view word) {
    StoredWord stored(Unset{});
    if (const std::optional<Value> known = parse(word))
      stored.known_ = *known;
    else
      stored.other_ = word;
    return stored;
  }

  // Nothing for a word this version does not know.
  std::optional<Value> known() const { return known_; }
  // The word as stored.
  std::string_view word() const { return known_ ? name_of(*known_) : std::string_view(other_); }

  bool operator==(Value value) const { return known_ == value; }
  bool operator==(const StoredWord&) const = default;

private:
  struct Unset {};
  explicit StoredWord(Unset) {}

  static std::optional<Value> parse(std::string_view word) {
    if constexpr (std::is_same_v<Value, TaskKind>)
      return parse_task_kind(word);
    else if constexpr (std::is_same_v<Value, TaskEffort>)
      return parse_task_effort(word);
    else if constexpr (std::is_same_v<Value, RunStatus>)
      return parse_run_status(word);
    else if constexpr (std::is_same_v<Value, Verdict>)
      return parse_verdict(word);
    else
      return parse_record_mode(word);
  }

  std::optional<Value> known_;
  std::string other_;
};

// A run record's status: a later version may write one this one does not know.
using StoredRunStatus = StoredWord<RunStatus>;
// The rest of a run record's words: its mode, its task's kind and effort as
// the task said them (any word, or none for a run without a task), and its
// verdict.
using StoredRecordMode = StoredWord<RecordMode>;
using StoredVerdict = StoredWord<Verdict>;
// A task's kind and effort are not checked when a file is read: a word a
// person wrote by hand survives a save unchanged.
using StoredTaskKind = StoredWord<TaskKind>;
using StoredTaskEffort = StoredWord<TaskEffort>;

} // namespace ovrin::workspace
