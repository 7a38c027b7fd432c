#pragma once
// `operator.toml`: the person's standing instructions to the unattended parts
// of ovrin. Read strictly (every table refuses keys it does not know, every
// value is type- and range-checked, the first fault in file order is
// reported), defaulted section by section, then validated. A loaded
// `Operator` is immutable and shared read-only: the loop and the daemon keep
// the last good one when a reload fails.

#include "base/toml_value.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::strict_toml {
class Document;
} // namespace ovrin::strict_toml

namespace ovrin::workspace {

using strict_toml::AnyValue;

// `[daemon]`. There is no `gc_days`: run records are kept for good and run
// directories are stripped by count, so a key that promised an age would be
// a setting that does nothing; it is refused as unknown.
struct DaemonSettings {
  std::uint64_t interval_secs = 600;
  // Runs the daemon may start in one UTC day (loop passes and its triage),
  // counting every run started that day; unset is no cap.
  std::optional<std::uint32_t> max_runs_per_day;
  std::uint64_t turn_timeout_secs = 3600;
  std::optional<std::uint32_t> triage_hour_utc; // also read as `scout_hour_utc`
  AnyValue config_diff_hour_utc;
  bool operator==(const DaemonSettings&) const = default;
};

// `[remote]`, also read as `[forge]`
struct Remote {
  bool push = true;
  bool sync = true;
  AnyValue url;
  AnyValue report;
  bool operator==(const Remote&) const = default;
};

// The built-in model ladder (cheapest first) and the model of the attended
// `plan` session: the defaults of `[models].ladder` and `[models].plan`, and
// what the ladder falls back to when every configured rung is blank.
std::vector<std::string> default_ladder();
std::string default_plan_model();

// `[models]`: model names are free texts; empty means not set.
struct Models {
  std::vector<std::string> ladder = default_ladder();
  std::string default_model = "sonnet"; // the key `default`
  std::string prompt;
  std::string task;
  std::string todo;
  std::string fix;
  std::string incident;
  std::string triage = "haiku"; // also read as `scout`
  std::string plan = default_plan_model();
  std::string ceiling;
  std::uint32_t patience = 2;
  bool operator==(const Models&) const = default;
};

// `[loop]`
struct LoopSettings {
  bool enabled = false;
  std::uint64_t interval_secs = 900;
  std::uint32_t max_tasks_per_pass = 1;
  std::uint32_t max_attempts = 3;
  std::uint64_t retry_after_secs = 3600;
  bool triage_when_idle = true;
  std::size_t parallel = 1;
  double cpu_high_water = 0.75;
  std::size_t gate_slots = 2;
  bool operator==(const LoopSettings&) const = default;
};

// `[notify]`
struct Notify {
  std::uint64_t review_debt_hours = 24;
  bool operator==(const Notify&) const = default;
};

// `[proposals]`
struct Proposals {
  std::vector<std::string> auto_promote_kinds;
  std::string auto_promote_max_effort = "small";
  std::uint64_t stale_days = 0;
  std::uint32_t max_open = 0;
  bool operator==(const Proposals&) const = default;
};

// One `[repos.<name>]` stanza. A repository without one behaves as if it had
// an empty one.
struct RepoSettings {
  std::vector<std::string> content;
  std::optional<std::uint64_t> gate_timeout_secs; // absent means 1800 seconds
  bool loop = false;
  bool triage = false; // also read as `scout`
  std::string merge = "manual";
  std::vector<std::string> merge_kinds;
  std::vector<std::string> siblings;
  std::string gate;
  std::string model;
  std::string remote;
  std::string host;
  bool pr = false;
  AnyValue app, ssh, logs_cmd, fix, deploy, checkout, build_cmd, deploy_cmd, clean, ci, ci_template;
  bool operator==(const RepoSettings&) const = default;
};

struct Operator {
  DaemonSettings daemon;
  Remote remote;
  Models models;
  LoopSettings loop;
  Notify notify;
  Proposals proposals;
  std::map<std::string, RepoSettings> repos; // byte order of name
  AnyValue sensor, ci, logs, api, plan;
  bool operator==(const Operator&) const = default;

  // The stanza of `name`, or nullptr when it has none.
  const RepoSettings* stanza(std::string_view name) const;
};

using SharedOperator = std::shared_ptr<const Operator>;

// Reads `<home>/operator.toml`. A missing file fails with "no operator
// config at {} — write one with `ovrin daemon --init` and edit it" over the
// read error (other read failures as `read_operator_text` says); any reading
// or validation fault with "parsing {}".
Operator load_operator(const std::filesystem::path& home);

// What a command that can go on without `operator.toml` works under: the file
// when there is one, every default when there is none. A file that is there
// but does not load fails as `load_operator` says: a typo in it must stop the
// command, not quietly hand it the defaults.
Operator load_operator_or_defaults(const std::filesystem::path& home);

// The text of the `operator.toml` at `path`. Only a missing file fails with
// "no operator config at {path} — {advice}" (the OS error as its cause); a
// file that is not UTF-8 with "{path} is not UTF-8 text — …", and any other
// failure with "reading {path}" and its cause.
std::string read_operator_text(const std::filesystem::path& path, std::string_view advice);

// Reads and validates the text of `operator.toml`.
Operator parse_operator(std::string_view text);
// The same for a text already parsed, as the editor has it.
Operator parse_operator(const strict_toml::Document& doc);

// Every section at its default, no stanzas, no free-form keys.
const Operator& default_operator();
const DaemonSettings& default_daemon();
const Remote& default_remote();
const Models& default_models();
const LoopSettings& default_loop();
const Notify& default_notify();
const Proposals& default_proposals();

// The checks that need more than a value's type: task kinds and efforts,
// usable stanza names, merge words and forge words. The first failure, in a
// fixed order, is thrown.
void validate_operator(const Operator& config);

} // namespace ovrin::workspace
