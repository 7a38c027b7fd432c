#include "workspace/run_record.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strict_json.hpp"
#include "base/time.hpp"
#include "workspace/run_id.hpp"

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <unistd.h>
#include <utility>

namespace ovrin::workspace {

namespace {

using json::Json;
using json::OrderedJson;
using Members = Json::object_t;

constexpr std::string_view kRecordFile = "run.json";

// ---- reading ----------------------------------------------------------------
//
// The parsed document is owned here, so texts are moved out of it rather than
// copied: `final_text` and the turns are most of a record's bytes, and
// `list_runs` reads every record on every call.

Json* find(Members& members, std::string_view key) {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

[[noreturn]] void missing(std::string_view key) {
  throw Error(fmt::format("missing field `{}`", key));
}

std::string take_string(Json& value) {
  if (!value.is_string()) json::as_string(value); // throws the type error
  return std::move(value.get_ref<std::string&>());
}

std::string required_string(Members& m, std::string_view key) {
  Json* v = find(m, key);
  if (v == nullptr) missing(key);
  return take_string(*v);
}

// Absent reads as the default; present (null included) must have the type.
std::string string_or_empty(Members& m, std::string_view key) {
  Json* v = find(m, key);
  return v == nullptr ? std::string() : take_string(*v);
}

template <class T> T value_or(Members& m, std::string_view key, T fallback) {
  Json* v = find(m, key);
  return v == nullptr ? fallback : json::as<T>(*v);
}

// The optional fields: absent and null both read as nothing.
std::optional<std::string> optional_string(Members& m, std::string_view key) {
  Json* v = find(m, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return take_string(*v);
}

std::optional<std::uint32_t> optional_u32(Members& m, std::string_view key) {
  Json* v = find(m, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return json::as_u32(*v);
}

std::vector<std::string> string_list(Members& m, std::string_view key) {
  std::vector<std::string> out;
  Json* v = find(m, key);
  if (v == nullptr) return out;
  if (!v->is_array()) json::as_array(*v); // throws the type error
  auto& items = v->get_ref<Json::array_t&>();
  out.reserve(items.size());
  for (Json& item : items)
    out.push_back(take_string(item));
  return out;
}

// Struct-valued members name the struct in their type error, the way the
// records' readers have always worded it.
Members& struct_members(Json& value, std::string_view name) {
  if (!value.is_object()) {
    throw Error(fmt::format("invalid type: {}, expected struct {}", json::describe(value), name));
  }
  return value.get_ref<Members&>();
}

Usage read_usage(Members& parent) {
  Usage u;
  Json* v = find(parent, "usage");
  if (v == nullptr) return u;
  Members& m = struct_members(*v, "Usage");
  u.input_tokens = value_or<std::uint64_t>(m, "input_tokens", 0);
  u.output_tokens = value_or<std::uint64_t>(m, "output_tokens", 0);
  u.cache_read_tokens = value_or<std::uint64_t>(m, "cache_read_tokens", 0);
  u.cache_creation_tokens = value_or<std::uint64_t>(m, "cache_creation_tokens", 0);
  u.list_usd = value_or<double>(m, "list_usd", 0.0);
  return u;
}

Turn read_turn(Json& value) {
  Members& m = struct_members(value, "Turn");
  Turn t;
  Json* n = find(m, "n");
  if (n == nullptr) missing("n");
  t.n = json::as_u32(*n);
  t.model = required_string(m, "model");
  t.cost_usd = value_or<double>(m, "cost_usd", 0.0);
  t.ok = value_or<bool>(m, "ok", false);
  t.gate = string_or_empty(m, "gate");
  t.commits = value_or<std::uint32_t>(m, "commits", 0);
  t.usage = read_usage(m);
  t.context_pressure = value_or<bool>(m, "context_pressure", false);
  return t;
}

std::vector<Turn> read_turns(Members& m) {
  std::vector<Turn> out;
  Json* v = find(m, "turns");
  if (v == nullptr) return out;
  if (!v->is_array()) json::as_array(*v); // throws the type error
  auto& items = v->get_ref<Json::array_t&>();
  out.reserve(items.size());
  for (Json& item : items)
    out.push_back(read_turn(item));
  return out;
}

RunRecord parse_run_record(std::string_view text) {
  Json doc;
  try {
    // The reader that keeps no count of positions is the quicker by far; a
    // text it refuses is read again only for the message.
    std::optional<Json> quick = json::parse_strict_or_none(text);
    doc = quick ? std::move(*quick) : json::parse_strict(text);
  } catch (const nlohmann::json::exception& e) {
    // The strict reader reports through Error; this only keeps a stray
    // library exception from escaping as something else.
    throw Error(e.what());
  }
  Members& m = struct_members(doc, "RunRecord");
  RunRecord r;
  r.id = required_string(m, "id");
  r.repo = required_string(m, "repo");
  r.mode = required_string(m, "mode");
  r.prompt = required_string(m, "prompt");
  r.gate = required_string(m, "gate");
  r.branch = required_string(m, "branch");
  r.model = required_string(m, "model");
  r.status = workspace::StoredRunStatus::from_word(required_string(m, "status"));
  r.iteration = value_or<std::uint32_t>(m, "iteration", 0);
  r.cost_usd = value_or<double>(m, "cost_usd", 0.0);
  r.commits = value_or<std::uint32_t>(m, "commits", 0);
  r.pushed = value_or<bool>(m, "pushed", false);
  r.detail = string_or_empty(m, "detail");
  r.created_at = required_string(m, "created_at");
  r.ended_at = optional_string(m, "ended_at");
  r.pid = optional_u32(m, "pid");
  r.pid_started = optional_string(m, "pid_started");
  // Older records name the field `forge_pushed`; both at once is the same
  // field given twice.
  Json* remote = find(m, "remote_pushed");
  Json* forge = find(m, "forge_pushed");
  if (remote != nullptr && forge != nullptr) throw Error("duplicate field `remote_pushed`");
  if (Json* v = remote != nullptr ? remote : forge) r.remote_pushed = json::as_bool(*v);
  r.pr_url = optional_string(m, "pr_url");
  r.task = string_or_empty(m, "task");
  r.task_kind = string_or_empty(m, "task_kind");
  r.task_effort = string_or_empty(m, "task_effort");
  r.escalations = value_or<std::uint32_t>(m, "escalations", 0);
  r.context_pressure_turns = value_or<std::uint32_t>(m, "context_pressure_turns", 0);
  r.verdict = string_or_empty(m, "verdict");
  r.final_text = string_or_empty(m, "final_text");
  r.next_filed = string_list(m, "next_filed");
  r.subtasks_filed = string_list(m, "subtasks_filed");
  r.usage = read_usage(m);
  r.turns = read_turns(m);
  r.claude_pid = optional_u32(m, "claude_pid");
  r.claude_pid_started = optional_string(m, "claude_pid_started");
  return r;
}

RunRecord load_record_file(const fs::path& file) {
  std::string text;
  try {
    text = files::read_text_file(file);
  } catch (const Error& e) {
    throw Error(fmt::format("reading {}", file.string()), e);
  }
  return parse_run_record(text);
}

// ---- writing ----------------------------------------------------------------

// JSON has no form for NaN or infinity, and the reader takes only numbers in
// the cost fields, so a non-finite cost would make the record unreadable for
// good: out of listings, unsweepable, and "over" to `watch`. Store 0 instead.
double finite_cost(double value, const RunRecord& record, std::string_view field) {
  if (std::isfinite(value)) return value;
  log::get("ovrin::run")
      .warn("run {}: {} is not a finite number ({}) — stored as 0", record.id, field, value);
  return 0.0;
}

template <class T> OrderedJson nullable(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson usage_json(const Usage& u, const RunRecord& record, std::string_view where) {
  OrderedJson o = OrderedJson::object();
  o["input_tokens"] = u.input_tokens;
  o["output_tokens"] = u.output_tokens;
  o["cache_read_tokens"] = u.cache_read_tokens;
  o["cache_creation_tokens"] = u.cache_creation_tokens;
  o["list_usd"] = finite_cost(u.list_usd, record, where);
  return o;
}

std::string render_run_record(const RunRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["repo"] = r.repo;
  o["mode"] = r.mode;
  o["prompt"] = r.prompt;
  o["gate"] = r.gate;
  o["branch"] = r.branch;
  o["model"] = r.model;
  o["status"] = std::string(r.status.word());
  o["iteration"] = r.iteration;
  o["cost_usd"] = finite_cost(r.cost_usd, r, "cost_usd");
  o["commits"] = r.commits;
  o["pushed"] = r.pushed;
  o["detail"] = r.detail;
  o["created_at"] = r.created_at;
  o["ended_at"] = nullable(r.ended_at);
  o["pid"] = nullable(r.pid);
  o["pid_started"] = nullable(r.pid_started);
  o["remote_pushed"] = r.remote_pushed;
  o["pr_url"] = nullable(r.pr_url);
  o["task"] = r.task;
  o["task_kind"] = r.task_kind;
  o["task_effort"] = r.task_effort;
  o["escalations"] = r.escalations;
  o["context_pressure_turns"] = r.context_pressure_turns;
  o["verdict"] = r.verdict;
  o["final_text"] = r.final_text;
  o["next_filed"] = r.next_filed;
  o["subtasks_filed"] = r.subtasks_filed;
  o["usage"] = usage_json(r.usage, r, "usage.list_usd");
  OrderedJson turns = OrderedJson::array();
  for (const Turn& t : r.turns) {
    OrderedJson turn = OrderedJson::object();
    turn["n"] = t.n;
    turn["model"] = t.model;
    turn["cost_usd"] = finite_cost(t.cost_usd, r, fmt::format("turn {} cost_usd", t.n));
    turn["ok"] = t.ok;
    turn["gate"] = t.gate;
    turn["commits"] = t.commits;
    turn["usage"] = usage_json(t.usage, r, fmt::format("turn {} usage.list_usd", t.n));
    turn["context_pressure"] = t.context_pressure;
    turns.push_back(std::move(turn));
  }
  o["turns"] = std::move(turns);
  o["claude_pid"] = nullable(r.claude_pid);
  o["claude_pid_started"] = nullable(r.claude_pid_started);
  return json::dump_json(o, 2);
}

// ---- listing ----------------------------------------------------------------

bool newer(const RunRecord& a, const RunRecord& b) {
  return a.created_at > b.created_at;
}

// Newest first, ties in the order they were added, then only `limit` kept.
// Stable sorting keeps that tie order across repeated trims too, since the
// kept prefix always precedes what is added after it.
void sort_and_trim(std::vector<RunRecord>& records, std::size_t limit) {
  std::stable_sort(records.begin(), records.end(), newer);
  if (records.size() > limit)
    records.erase(records.begin() + static_cast<long>(limit), records.end());
}

} // namespace

RunRecord new_run_record(std::string_view id, std::string_view repo, RunMode mode,
                         std::string_view prompt, std::string_view gate, std::string_view model) {
  RunRecord r;
  r.id = id;
  r.repo = repo;
  r.mode = run_mode_name(mode);
  r.prompt = prompt;
  r.gate = gate;
  r.branch = "ovrin";
  r.model = model;
  r.status = workspace::RunStatus::running;
  r.created_at = time::now_rfc3339();
  const auto self = static_cast<std::uint32_t>(::getpid());
  r.pid = self;
  r.pid_started = process_start_time(self);
  return r;
}

void write_run_record(const RunRecord& record, const fs::path& run_dir) {
  files::write_file_atomic(run_dir / kRecordFile, render_run_record(record),
                           files::RenameWording::renaming);
}

RunRecord load_run_record(const fs::path& run_dir) {
  return load_record_file(run_dir / kRecordFile);
}

namespace {

// Calls `take(name, file)` for each entry of `runs_dir` whose name is a run
// id, with the path of its record, in the directory's order.
template <class Take> void walk_run_files(const fs::path& runs_dir, Take&& take) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(runs_dir.c_str()), ::closedir);
  if (!dir) return;
  std::string file = runs_dir.string();
  if (!file.empty() && file.back() != '/') file += '/';
  const std::size_t base_length = file.size();

  while (const dirent* entry = ::readdir(dir.get())) {
    // Run ids are ASCII, so checking the raw name is the same as checking it
    // decoded lossily: a name with any invalid byte fails either way.
    const std::string_view name = entry->d_name;
    if (!is_run_id(name)) continue;
    file.resize(base_length);
    file.append(name);
    file += '/';
    file.append(kRecordFile);
    take(name, fs::path(file));
  }
}

// Calls `take(name, record)` for each record `walk_run_files` finds that
// loads.
template <class Take> void walk_runs(const fs::path& runs_dir, Take&& take) {
  walk_run_files(runs_dir, [&](std::string_view name, const fs::path& file) {
    RunRecord record;
    try {
      record = load_record_file(file);
    } catch (const Error&) {
      return; // not a readable record: not listed
    }
    take(name, std::move(record));
  });
}

// ---- the newest records without reading every one whole ---------------------
//
// A listing of the newest few needs every record's `created_at` but only the
// few it shows whole. `created_at` comes early in a record, so a look at the
// first bytes of each file finds it; only the records that make the list are
// then read whole, and strictly, in newest-first order until enough load.

constexpr std::size_t kSkimBytes = 4096;

bool skip_json_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t'))
    ++i;
  return i < s.size();
}

// Just past the closing quote of the string opening at `i`; npos when the
// text ends first.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); i += 2) {
    i = s.find_first_of("\"\\", i);
    if (i == std::string_view::npos) break;
    if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Just past the value starting at `i`, nested ones skipped whole; npos when
// the text ends first.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (s[i] == '"') return string_end(s, i);
  if (s[i] != '{' && s[i] != '[') {
    const std::size_t end = s.find_first_of(",}] \n\r\t", i);
    return end;
  }
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

enum class Skim { found, truncated, unsure };

// The text of the top-level `created_at` member of a record's first bytes,
// for a record that reads. A text that is not such a record's may give any
// answer but never a wrong one for a valid record: anything unusual (an
// escape in a name or in the value, a member missing) is `unsure`, and the
// record is then read whole.
Skim skim_created_at(std::string_view s, std::string_view& value) {
  std::size_t i = 0;
  if (!skip_json_space(s, i)) return Skim::truncated;
  if (s[i++] != '{') return Skim::unsure;
  for (;;) {
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (s[i] != '"') return Skim::unsure;
    std::size_t end = string_end(s, i);
    if (end == std::string_view::npos) return Skim::truncated;
    const std::string_view key = s.substr(i + 1, end - i - 2);
    if (key.find('\\') != std::string_view::npos) return Skim::unsure;
    i = end;
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (s[i++] != ':') return Skim::unsure;
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (key == "created_at") {
      if (s[i] != '"') return Skim::unsure;
      end = string_end(s, i);
      if (end == std::string_view::npos) return Skim::truncated;
      value = s.substr(i + 1, end - i - 2);
      return value.find('\\') == std::string_view::npos ? Skim::found : Skim::unsure;
    }
    end = value_end(s, i);
    if (end == std::string_view::npos) return Skim::truncated;
    i = end;
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (s[i++] != ',') return Skim::unsure;
  }
}

// The `created_at` a record would load with, when a look at its first bytes
// (or, for a long prompt, all of them) tells it surely.
std::optional<std::string> skimmed_created_at(const fs::path& file) {
  try {
    std::string text = files::read_file_prefix(file, kSkimBytes);
    std::string_view value;
    Skim skim = skim_created_at(text, value);
    if (skim == Skim::truncated && text.size() == kSkimBytes) {
      text = files::read_file(file);
      skim = skim_created_at(text, value);
    }
    if (skim == Skim::found) return std::string(value);
  } catch (const Error&) {
  }
  return std::nullopt;
}

// What a listing knows of one record before it is read whole.
struct Candidate {
  std::string created_at;
  std::string file;                // as text: a path object would hold its parts too
  std::optional<RunRecord> record; // already read whole
};

std::vector<RunRecord> newest_records_read_whole(const fs::path& runs_dir, std::size_t limit) {
  std::vector<RunRecord> records;
  walk_runs(runs_dir, [&](std::string_view, RunRecord&& record) {
    records.push_back(std::move(record));
    // Trimming whenever twice the limit has piled up keeps memory bounded.
    if (limit <= std::numeric_limits<std::size_t>::max() / 2 && records.size() >= 2 * limit)
      sort_and_trim(records, limit);
  });
  sort_and_trim(records, limit);
  return records;
}

} // namespace

std::vector<RunRecord> list_runs(const fs::path& runs_dir, std::size_t limit) {
  std::vector<RunRecord> records;
  if (limit == 0) return records;
  std::vector<Candidate> candidates;
  walk_run_files(runs_dir, [&](std::string_view, const fs::path& file) {
    if (std::optional<std::string> created_at = skimmed_created_at(file)) {
      candidates.push_back({std::move(*created_at), file.native(), std::nullopt});
      return;
    }
    try {
      RunRecord record = load_record_file(file);
      candidates.push_back({record.created_at, file.native(), std::move(record)});
    } catch (const Error&) {
      // not a readable record: not listed
    }
  });
  // Newest first, ties in the directory's order, as sorting whole records.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.created_at > b.created_at; });
  for (Candidate& candidate : candidates) {
    if (records.size() == limit) break;
    if (!candidate.record) {
      try {
        candidate.record = load_record_file(fs::path(candidate.file));
      } catch (const Error&) {
        continue; // not a readable record: not listed
      }
      // A look that saw another `created_at` than the reader would have put
      // the record out of order; reading everything whole is never wrong.
      if (candidate.record->created_at != candidate.created_at)
        return newest_records_read_whole(runs_dir, limit);
    }
    records.push_back(std::move(*candidate.record));
  }
  return records;
}

std::vector<RunEntry> list_run_entries(const fs::path& runs_dir) {
  std::vector<RunEntry> entries;
  walk_runs(runs_dir, [&](std::string_view name, RunRecord&& record) {
    entries.push_back(RunEntry{std::string(name), std::move(record)});
  });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RunEntry& a, const RunEntry& b) { return newer(a.record, b.record); });
  return entries;
}

std::string resolve_run_id(const Workspace& workspace, std::optional<std::string_view> id) {
  if (!id) {
    const std::vector<RunRecord> newest = list_runs(runs_dir(workspace.home), 1);
    if (newest.empty()) throw Error("no runs yet");
    // The id comes from inside a file; it is joined into a path only when it
    // is one.
    if (!is_run_id(newest.front().id)) throw Error("not a run id");
    return newest.front().id;
  }
  if (!is_run_id(*id)) throw Error("not a run id");
  return std::string(*id);
}

bool run_is_over(const fs::path& run_dir) {
  try {
    return load_run_record(run_dir).status != workspace::RunStatus::running;
  } catch (const Error&) {
    return true;
  }
}

std::optional<std::string> process_start_time(std::uint32_t pid) {
  return process::start_time(pid);
}

std::vector<std::string> run_models(const RunRecord& record) {
  std::vector<std::string> models;
  for (const Turn& turn : record.turns) {
    if (turn.model.empty()) continue;
    if (models.empty() || models.back() != turn.model) models.push_back(turn.model);
  }
  if (models.empty() && !record.model.empty()) models.push_back(record.model);
  return models;
}

} // namespace ovrin::workspace
