#pragma once
// Run records: the permanent `runs/<id>/run.json` every run leaves behind. The
// run engine writes it at the start, after each turn and at the end; the stale
// run sweep finishes records whose driver is gone; everything else (listings,
// reports, the loop memory, usage and metrics) only reads it back. A record is
// always replaced whole, so a reader sees the old one or the new one.

#include "base/text.hpp"
#include "workspace/run_mode.hpp"
#include "workspace/vocabulary.hpp"
#include "workspace/workspace.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::workspace {

// Token counts and the list-price cost of one turn, or summed over a run.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  double list_usd = 0.0;

  bool operator==(const Usage&) const = default;
};

// One model turn of a run, as the run engine recorded it.
struct Turn {
  std::uint32_t n = 0;
  std::string model;
  double cost_usd = 0.0;
  bool ok = false;  // the `claude` child ended successfully
  std::string gate; // "pass" or "fail" after the turn
  std::uint32_t commits = 0;
  Usage usage;
  bool context_pressure = false;

  bool operator==(const Turn&) const = default;
};

// The record of one run. Fields are in the order `run.json` writes them; the
// first eight and `created_at` must be present when reading. How each is
// named, read and written is described once, in workspace/run_record_members.hpp:
// a field added here goes there too.
struct RunRecord {
  std::string id;
  std::string repo;
  // a run mode's name, or "plan" for planning sessions; a word a later
  // version wrote is kept as it is, as for every word of the record
  workspace::StoredRecordMode mode;
  std::string prompt;
  std::string gate;
  std::string branch;
  std::string model;
  // running, passed, exhausted, failed, cancelled, misconfigured
  workspace::StoredRunStatus status;
  std::uint32_t iteration = 0;
  double cost_usd = 0.0;
  std::uint32_t commits = 0;
  bool pushed = false;
  // The commit (40 hexadecimal digits) the run set the branch to in the
  // person's repository when it published; what landing and review requests
  // hold the branch to. Nothing for a run that published nothing, and for
  // records older than the field.
  std::optional<std::string> published_tip;
  std::string detail;
  std::string created_at;
  std::optional<std::string> ended_at;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> pid_started;
  bool remote_pushed = false; // read from `forge_pushed` too, as older records call it
  std::optional<std::string> pr_url;
  std::string task;
  // as the task said them; empty for a run without a task
  workspace::StoredTaskKind task_kind;
  workspace::StoredTaskEffort task_effort;
  std::uint32_t escalations = 0;
  std::uint32_t context_pressure_turns = 0;
  workspace::StoredVerdict verdict; // `none` ("") unless the final message gave one
  std::string final_text;
  std::vector<std::string> next_filed;
  std::vector<std::string> subtasks_filed;
  Usage usage;
  std::vector<Turn> turns;
  std::optional<std::uint32_t> claude_pid;
  std::optional<std::string> claude_pid_started;

  bool operator==(const RunRecord&) const = default;
};

// A fresh record for a run that is starting: branch "ovrin", status
// "running", created now, driven by this process (its pid and start time).
// Writes nothing.
RunRecord new_run_record(std::string_view id, std::string_view repo, RunMode mode,
                         std::string_view prompt, std::string_view gate, std::string_view model);

// How much of a record a reader keeps.
enum class RecordTexts {
  all,
  // `prompt` and `final_text` are checked as always but left empty: they are
  // most of a record's bytes, and what reads every run to count, report or
  // clean up never shows them.
  without_long_texts,
};

// The members of a record a reader keeps. Every member is checked all the
// same, so a text reads, or fails with the same message, whatever is kept;
// a member not kept is left as a fresh record has it. What reads every
// record there is to find a few things in each keeps only those: the rest
// (the turns above all) would cost time and memory for nothing.
class RecordFields {
public:
  // As `texts` says: every member, or all but `prompt` and `final_text`.
  RecordFields(RecordTexts texts); // NOLINT: a kind of selection too
  // The members named as `run.json` names them (`remote_pushed` keeps the
  // member under its older name too). A name no member has is a mistake of
  // the caller's: std::invalid_argument.
  RecordFields(std::initializer_list<std::string_view> names);

  // These and the members `more` keeps.
  RecordFields& add(const RecordFields& more) {
    bits_ |= more.bits_;
    return *this;
  }

  // Whether the member at `index`, in the order `run.json` writes them, is
  // kept.
  bool keeps(std::size_t index) const { return (bits_ >> index) & 1u; }

private:
  std::uint64_t bits_ = 0;
};

// Replaces `run.json` in `run_dir` (which must exist) with the record.
// Failures: "writing {temporary}" or "renaming {temporary} to {run.json}" over
// the operating system's error; the previous record is then left whole. A
// cost that is not a finite number is stored as 0, so the record stays
// readable. A known secret value in any text is written masked
// (base/secret_values.hpp).
void write_run_record(const RunRecord& record, const std::filesystem::path& run_dir);

// Reads `run.json` in `run_dir`. Failures: "reading {path}" when the file is
// missing, unreadable or not UTF-8; otherwise the JSON reader's own message
// (a missing field, a duplicate, a wrong type, trailing characters).
RunRecord load_run_record(const std::filesystem::path& run_dir);

// The records under `runs_dir`, newest `created_at` first (ties keep the
// directory's order), at most `limit` of them, keeping what `fields` says
// (which must keep `created_at`). Entries that are not run ids and records
// that do not load are left out; never fails.
std::vector<RunRecord> list_runs(const std::filesystem::path& runs_dir, std::size_t limit,
                                 const RecordFields& fields = RecordTexts::all);

// A record together with the directory it was found in. Whatever touches a
// run's directory (the stale sweep, clean-up, reading its transcript) goes by
// `dir_name`, never by the record's own `id`, which is only text inside a
// file and may be anything.
struct RunEntry {
  std::string dir_name; // a run id
  RunRecord record;
  // Whether the record is its directory's own: its `id` is the directory's
  // name. Anything else is a copy or a forgery, and is never acted on.
  bool id_matches() const { return record.id == dir_name; }
};

// Every record under `runs_dir`, as `list_runs` finds and orders them, each
// with its directory's name, keeping what `fields` says. Never fails.
std::vector<RunEntry> list_run_entries(const std::filesystem::path& runs_dir,
                                       const RecordFields& fields = RecordTexts::all);

// Where a walk over every record reads them: on the calling thread, or on a
// few threads at once when there are many (the calling thread among them).
// Either way each record is handed over on the calling thread, in the
// directory's order, and a walk hands over the same entries.
enum class ReadOn { this_thread, a_few_threads };

// Calls `take(entry)` for every record under `runs_dir` that loads, in the
// directory's order, keeping what `fields` says, read where `on` says. Never
// fails.
void for_each_run_entry(const std::filesystem::path& runs_dir, const RecordFields& fields,
                        const std::function<void(RunEntry&&)>& take,
                        ReadOn on = ReadOn::this_thread);

// Calls `take(entry, place)` for every record under `runs_dir` that loads,
// in the order of the run ids, keeping what `fields` says, read as
// `ReadOn::a_few_threads` reads them; `place` is the entry's place in the
// directory's order, the order `for_each_run_entry` hands them over in. For
// a caller that goes through something else kept in the order of the ids
// side by side with the records: the walk holds two batches of records
// and twelve bytes a run. Never fails.
void for_each_run_entry_by_id(const std::filesystem::path& runs_dir, const RecordFields& fields,
                              const std::function<void(RunEntry&&, std::size_t)>& take);

// How a walk makes the record of one text that reads as UTF-8: with
// `parse_run_record` (workspace/run_record_reader.hpp), keeping more of some
// records than of others, say. It is called on whichever thread reads the
// text, at the same time as on others; a text it throws `Error` for is not
// handed over.
using RecordReading = std::function<RunRecord(std::string_view text)>;

// `for_each_run_entry` with each record made by `read` of its text, each
// file read once. Never fails but for what `read` throws besides `Error`.
void for_each_run_entry(const std::filesystem::path& runs_dir, const RecordReading& read,
                        const std::function<void(RunEntry&&)>& take,
                        ReadOn on = ReadOn::this_thread);

// The order of listings for records found in the order of `created_at` (one
// time per record): their indices, newest first, ties in the order found.
std::vector<std::size_t> newest_first(const std::vector<std::string>& created_at);

// What `keep` makes of each record under `runs_dir` (nothing when it gives
// nullopt), newest first as `list_run_entries` orders the records, which
// takes `fields` to keep `created_at`; the records are read where `on` says,
// `keep` is called on the calling thread. For
// callers that need a little of every record: they never hold all the
// records whole, which at thousands of runs costs more than reading them.
template <class T, class Keep>
std::vector<T> gather_run_entries(const std::filesystem::path& runs_dir, const RecordFields& fields,
                                  Keep&& keep, ReadOn on = ReadOn::this_thread) {
  std::vector<std::string> created_at;
  std::vector<T> kept;
  for_each_run_entry(
      runs_dir, fields,
      [&](RunEntry&& entry) {
        std::string when = entry.record.created_at;
        std::optional<T> value = keep(std::move(entry));
        if (!value) return;
        created_at.push_back(std::move(when));
        kept.push_back(std::move(*value));
      },
      on);
  std::vector<T> ordered;
  ordered.reserve(kept.size());
  for (const std::size_t i : newest_first(created_at))
    ordered.push_back(std::move(kept[i]));
  return ordered;
}

// The run a command means: `id` itself when it is a run id ("not a run id"
// otherwise; the run need not exist), or the newest run ("no runs yet").
std::string resolve_run_id(const Workspace& workspace, std::optional<std::string_view> id);

// Whether the run in `run_dir` has ended: its record no longer says
// "running", or there is no readable record at all.
bool run_is_over(const std::filesystem::path& run_dir);

// The start time of process `pid` as `ps -o lstart=` prints it in UTC and the
// C locale, trimmed (`process::start_time`, read from /proc); nothing when it
// cannot be read.
// Only ever compared for equality, to tell a process from a later one that
// reuses its pid.
std::optional<std::string> process_start_time(std::uint32_t pid);

// The models a run used, in order, consecutive repeats collapsed; the
// record's own model when no turn names one.
std::vector<std::string> run_models(const RunRecord& record);

// One-line shortening of prompts and final texts for listings and labels
// (white-space runs become one space; longer than `max_chars` characters is
// cut and ends with "…"). The one implementation lives with the text helpers.
using text::truncate_one_line;

} // namespace ovrin::workspace
