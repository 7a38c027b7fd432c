#pragma once
// The members of a run record, of each of its turns and of a usage, described
// once: each member's name in `run.json`, where it lands in the struct (whose
// type says how it is read and written) and its role. The record's writer, its
// strict reader and the report line all go by these tables, so they cannot
// disagree on a name, an order or whether a member is there. Only those three
// use it.

#include "workspace/run_record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovrin::workspace::record_members {

// What a member is beyond its type, as flags.
enum Role : unsigned {
  plain = 0,
  // A record without it does not read.
  required = 1u << 0,
  // Most of a record's bytes: a reader that never shows it checks it but
  // leaves it empty, and the report line keeps only its start.
  long_text = 1u << 1,
  // Written to the report line too.
  reported = 1u << 2,
};

// One member of `Struct`, whose type is one of `Fields`.
template <class Struct, class... Fields> struct Member {
  std::string_view name;
  std::variant<Fields Struct::*...> field;
  unsigned role = plain;
  // Its name in the report line when that differs.
  std::string_view report_name = {};
  // A name older records give it, read as this member's.
  std::string_view older_name = {};

  constexpr bool is(Role r) const { return (role & r) != 0; }
  constexpr std::string_view name_in_report() const {
    return report_name.empty() ? name : report_name;
  }
  constexpr Member reported_as(std::string_view report) const {
    Member m = *this;
    m.report_name = report;
    return m;
  }
  constexpr Member formerly(std::string_view older) const {
    Member m = *this;
    m.older_name = older;
    return m;
  }
};

using UsageMember = Member<Usage, std::uint64_t, double>;
using TurnMember = Member<Turn, std::uint32_t, std::string, double, bool, Usage>;
using RecordMember =
    Member<RunRecord, std::string, StoredRecordMode, StoredRunStatus, StoredTaskKind,
           StoredTaskEffort, StoredVerdict, std::uint32_t, double, bool, std::optional<std::string>,
           std::optional<std::uint32_t>, std::vector<std::string>, Usage, std::vector<Turn>>;

// In the order they are written. A `double` is a list-price cost.

inline constexpr std::array<UsageMember, 5> usage = {{
    {"input_tokens", &Usage::input_tokens, reported},
    {"output_tokens", &Usage::output_tokens, reported},
    {"cache_read_tokens", &Usage::cache_read_tokens, reported},
    {"cache_creation_tokens", &Usage::cache_creation_tokens, reported},
    {"list_usd", &Usage::list_usd, reported},
}};

inline constexpr std::array<TurnMember, 8> turn = {{
    {"n", &Turn::n, required},
    {"model", &Turn::model, required},
    {"cost_usd", &Turn::cost_usd},
    {"ok", &Turn::ok},
    {"gate", &Turn::gate},
    {"commits", &Turn::commits},
    {"usage", &Turn::usage},
    {"context_pressure", &Turn::context_pressure},
}};

inline constexpr std::array<RecordMember, 33> record = {{
    {"id", &RunRecord::id, required | reported},
    {"repo", &RunRecord::repo, required | reported},
    {"mode", &RunRecord::mode, required | reported},
    {"prompt", &RunRecord::prompt, required | long_text},
    {"gate", &RunRecord::gate, required},
    {"branch", &RunRecord::branch, required | reported},
    {"model", &RunRecord::model, required},
    {"status", &RunRecord::status, required | reported},
    RecordMember{"iteration", &RunRecord::iteration, reported}.reported_as("iterations"),
    {"cost_usd", &RunRecord::cost_usd, reported},
    {"commits", &RunRecord::commits, reported},
    {"pushed", &RunRecord::pushed, reported},
    {"published_tip", &RunRecord::published_tip},
    {"detail", &RunRecord::detail},
    {"created_at", &RunRecord::created_at, required | reported},
    {"ended_at", &RunRecord::ended_at, reported},
    {"pid", &RunRecord::pid},
    {"pid_started", &RunRecord::pid_started},
    RecordMember{"remote_pushed", &RunRecord::remote_pushed, reported}.formerly("forge_pushed"),
    {"pr_url", &RunRecord::pr_url, reported},
    {"task", &RunRecord::task, reported},
    {"task_kind", &RunRecord::task_kind, reported},
    {"task_effort", &RunRecord::task_effort, reported},
    {"escalations", &RunRecord::escalations, reported},
    {"context_pressure_turns", &RunRecord::context_pressure_turns},
    {"verdict", &RunRecord::verdict, reported},
    {"final_text", &RunRecord::final_text, long_text | reported},
    {"next_filed", &RunRecord::next_filed, reported},
    {"subtasks_filed", &RunRecord::subtasks_filed, reported},
    {"usage", &RunRecord::usage, reported},
    {"turns", &RunRecord::turns},
    {"claude_pid", &RunRecord::claude_pid},
    {"claude_pid_started", &RunRecord::claude_pid_started},
}};

// What kind of value a member holds, where its type alone does not say.
template <class T> inline constexpr bool is_word = false;
template <class Value> inline constexpr bool is_word<StoredWord<Value>> = true;
template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;

// The index of the one member of `members` that has an older name, or -1.
template <class Table> constexpr int renamed_member(const Table& members) {
  int found = -1;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!members[i].older_name.empty()) found = found < 0 ? static_cast<int>(i) : -2;
  return found;
}

} // namespace ovrin::workspace::record_members
