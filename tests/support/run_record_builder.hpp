/*
 * Keeps one record in memory and changes it field by field through chained setters until `build`
 * copies it out. A chain starts either from the constructor, which fills the required fields, or
 * from `blank`, which leaves them at their defaults. The setters check nothing and do not adjust
 * related fields, so a test states each field it depends on, and a later call for the same field
 * replaces the earlier one. Nothing here touches the disk: writing the record is up to the caller.
 * The free functions at the end make run ids and collect them from lists of records.
 */
#pragma once
// Run records for tests, built from a valid minimal record by naming only the
// fields a test is about.

#include "workspace/run_record.hpp"
#include "workspace/vocabulary.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::testing {

// Each setter returns a reference to this same builder. A chain on a temporary, such as
// `RunRecordBuilder().id("x").build()`, is fine because `build` returns a copy, but a reference
// kept from such a chain dangles once the statement ends.
class RunRecordBuilder {
public:
  // Every required field set: run 0123456789abcdef of a `task` run in `web`,
  // prompt "fix it", gate "make test", branch "ovrin", model "haiku", passed,
  // created 2026-12-10T11:57:07.125+00:00. Everything else at its default.
  RunRecordBuilder() {
    record_.id = "0123456789abcdef";
    record_.repo = "web";
    record_.mode = workspace::RecordMode::task;
    record_.prompt = "fix it";
    record_.gate = "make test";
    record_.branch = "ovrin";
    record_.model = "haiku";
    record_.status = workspace::RunStatus::passed;
    record_.created_at = "2026-12-10T11:57:07.125+00:00";
  }

  // A record with every field at its default, for code that reads only the
  // few fields a test names.
  static RunRecordBuilder blank() {
    // The constructor has already filled in the sample values, so the whole record is replaced;
    // clearing single fields would miss those added to the constructor later.
    RunRecordBuilder b;
    b.record_ = workspace::RunRecord{};
    return b;
  }

  // Takes the plain enum, for tests that want one of the known statuses.
  RunRecordBuilder& status(workspace::RunStatus value) {
    record_.status = value;
    return *this;
  }
  // Takes the stored form of a status as it is, for tests that already hold one; overload
  // resolution picks between the two by the argument's type.
  RunRecordBuilder& status(workspace::StoredRunStatus value) {
    record_.status = std::move(value);
    return *this;
  }
  RunRecordBuilder& id(std::string value) {
    record_.id = std::move(value);
    return *this;
  }
  RunRecordBuilder& repo(std::string value) {
    record_.repo = std::move(value);
    return *this;
  }
  // Takes the mode as a word and converts it with `from_word`, whereas the constructor assigns the
  // enum directly. `task_kind`, `task_effort` and `verdict` go through words in the same way.
  RunRecordBuilder& mode(std::string_view word) {
    record_.mode = workspace::StoredRecordMode::from_word(word);
    return *this;
  }
  RunRecordBuilder& prompt(std::string value) {
    record_.prompt = std::move(value);
    return *this;
  }
  RunRecordBuilder& gate(std::string value) {
    record_.gate = std::move(value);
    return *this;
  }
  RunRecordBuilder& branch(std::string value) {
    record_.branch = std::move(value);
    return *this;
  }
  RunRecordBuilder& model(std::string value) {
    record_.model = std::move(value);
    return *this;
  }
  RunRecordBuilder& iteration(std::uint32_t value) {
    record_.iteration = value;
    return *this;
  }
  RunRecordBuilder& cost_usd(double value) {
    record_.cost_usd = value;
    return *this;
  }
  RunRecordBuilder& commits(std::uint32_t value) {
    record_.commits = value;
    return *this;
  }
  // Sets only this flag: a record of a published run also needs `commits` and, where the commit
  // matters, `published_tip`.
  RunRecordBuilder& pushed(bool value) {
    record_.pushed = value;
    return *this;
  }
  RunRecordBuilder& published_tip(std::string value) {
    record_.published_tip = std::move(value);
    return *this;
  }
  RunRecordBuilder& detail(std::string value) {
    record_.detail = std::move(value);
    return *this;
  }
  RunRecordBuilder& created_at(std::string value) {
    record_.created_at = std::move(value);
    return *this;
  }
  RunRecordBuilder& ended_at(std::string value) {
    record_.ended_at = std::move(value);
    return *this;
  }
  RunRecordBuilder& pid(std::uint32_t value) {
    record_.pid = value;
    return *this;
  }
  RunRecordBuilder& pid_started(std::string value) {
    record_.pid_started = std::move(value);
    return *this;
  }
  RunRecordBuilder& remote_pushed(bool value) {
    record_.remote_pushed = value;
    return *this;
  }
  RunRecordBuilder& pr_url(std::string value) {
    record_.pr_url = std::move(value);
    return *this;
  }
  RunRecordBuilder& task(std::string value) {
    record_.task = std::move(value);
    return *this;
  }
  RunRecordBuilder& task_kind(std::string_view word) {
    record_.task_kind = workspace::StoredTaskKind::from_word(word);
    return *this;
  }
  RunRecordBuilder& task_effort(std::string_view word) {
    record_.task_effort = workspace::StoredTaskEffort::from_word(word);
    return *this;
  }
  RunRecordBuilder& escalations(std::uint32_t value) {
    record_.escalations = value;
    return *this;
  }
  RunRecordBuilder& context_pressure_turns(std::uint32_t value) {
    record_.context_pressure_turns = value;
    return *this;
  }
  RunRecordBuilder& verdict(std::string_view word) {
    record_.verdict = workspace::StoredVerdict::from_word(word);
    return *this;
  }
  RunRecordBuilder& final_text(std::string value) {
    record_.final_text = std::move(value);
    return *this;
  }
  // Replaces the whole list rather than adding to it, as `subtasks_filed` and `turns` do too.
  RunRecordBuilder& next_filed(std::vector<std::string> value) {
    record_.next_filed = std::move(value);
    return *this;
  }
  RunRecordBuilder& subtasks_filed(std::vector<std::string> value) {
    record_.subtasks_filed = std::move(value);
    return *this;
  }
  RunRecordBuilder& usage(workspace::Usage value) {
    record_.usage = std::move(value);
    return *this;
  }
  RunRecordBuilder& turns(std::vector<workspace::Turn> value) {
    record_.turns = std::move(value);
    return *this;
  }
  RunRecordBuilder& claude_pid(std::uint32_t value) {
    record_.claude_pid = value;
    return *this;
  }
  RunRecordBuilder& claude_pid_started(std::string value) {
    record_.claude_pid_started = std::move(value);
    return *this;
  }

  // Copies the record and leaves the builder as it was, so one builder can give several records
  // that differ in a few fields: build, change the id, build again.
  workspace::RunRecord build() const { return record_; }

private:
  workspace::RunRecord record_;
};

// The id of the n-th run of a test: n in sixteen hexadecimal digits.
inline std::string numbered_run_id(int n) {
  // Padded with zeros to the length of the sample id above: 26 gives "000000000000001a". For n
  // from zero up, the ids sort as text in the order of their numbers.
  return fmt::format("{:016x}", n);
}

// The ids of `records`, in their order.
inline std::vector<std::string> record_ids(const std::vector<workspace::RunRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records)
    ids.push_back(r.id);
  return ids;
}

} // namespace ovrin::testing
