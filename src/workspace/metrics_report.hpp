#pragma once
// The report behind `ovrin metrics`: finished task runs grouped by the task's
// kind and effort, with the success rate, how often the model ladder had to
// climb, the list-price cost and the models the runs ended on. A task type
// that climbs the ladder in at least half of its runs is pathological: its
// starting rung is too low, and the status screen and the daemon say so.

#include "workspace/run_record.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::workspace {

// The figures of one (kind, effort) group.
struct MetricsBucket {
  std::uint32_t runs = 0;
  std::uint32_t passed = 0;
  std::uint32_t escalated = 0;                 // runs that climbed the ladder at least once
  double cost = 0.0;                           // list price, from `run_usage`
  std::map<std::string, std::uint32_t> models; // the model each run ended on
  bool operator==(const MetricsBucket&) const = default;
};

// A task's kind and effort as its runs recorded them (not checked against
// the vocabularies), ordered byte by byte.
using TaskType = std::pair<std::string, std::string>;
using KindEffortMetrics = std::map<TaskType, MetricsBucket>;

// At least 3 runs, and at least half of them escalated.
bool is_pathological(const MetricsBucket& bucket);

// The buckets of every finished run of a task (a record with a `task_kind`
// and a status other than "running") under `home`, of one repository when
// `repo` is given. Never fails.
KindEffortMetrics collect_kind_effort_metrics(const std::filesystem::path& home,
                                              std::optional<std::string_view> repo = std::nullopt);

// The task types of every repository that are pathological, in key order.
// Reads only what that takes of each record: no transcript is read.
std::vector<TaskType> pathological_task_types(const std::filesystem::path& home);

// Which task types are pathological, told a record at a time: for a caller
// that reads every record for other ends too and takes this along in the
// same pass. Counts what `collect_kind_effort_metrics` counts.
class EscalationTally {
public:
  // The members of a record `add` looks at.
  static const RecordFields& fields();
  // Counts `record` when it is a finished run of a task.
  void add(const RunRecord& record);
  // The pathological types among those counted, in key order.
  std::vector<TaskType> pathological() const;

private:
  KindEffortMetrics buckets_;
};

// The report's text: a row per bucket, lowest success first (more runs first
// among equals, then key order), the pathological ones marked "⚠", and a
// closing line naming the first of them. "no task runs recorded yet\n" when
// there is no bucket. Never fails.
std::string metrics_report(const std::filesystem::path& home,
                           std::optional<std::string_view> repo = std::nullopt);

// Prints `metrics_report` to standard output.
void print_metrics(const std::filesystem::path& home,
                   std::optional<std::string_view> repo = std::nullopt);

} // namespace ovrin::workspace
