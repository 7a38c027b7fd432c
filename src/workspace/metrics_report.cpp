/*
 * Groups finished task runs by kind and effort and works out from the counts how often each group
 * passes and climbs the ladder. One function decides which records count and another adds them to
 * a bucket, so the full report and the lighter tally agree on both. The report path also gathers
 * cost and final models, then sorts the buckets and renders them as a table. The tally path keeps
 * only what the pathological check needs, and can be fed one record at a time.
 */
#include "workspace/metrics_report.hpp"

#include "base/output.hpp"
#include "base/text.hpp"
#include "workspace/model_usage.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <algorithm>
#include <compare>
#include <fmt/format.h>
#include <optional>

namespace ovrin::workspace {

namespace {

constexpr std::uint32_t pathological_runs = 3;
constexpr double pathological_share = 0.5;

// Gives 0 for an empty group instead of dividing by zero; 2 of 3 gives about 0.67.
double ratio(std::uint32_t part, std::uint32_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Both the heading and the data rows go through here, which keeps their columns aligned. The
// models come last and unpadded because their length varies.
std::string line(std::string_view kind, std::string_view effort, std::string_view runs,
                 std::string_view success, std::string_view escalated, std::string_view cost,
                 std::string_view models) {
  return fmt::format("{} {} {}  {}  {}  {}  {}\n", text::pad_right(kind, 10),
                     text::pad_right(effort, 8), text::pad_left(runs, 4),
                     text::pad_left(success, 7), text::pad_left(escalated, 6),
                     text::pad_left(cost, 8), models);
}

// What a finished run of a task counts for in its type's bucket, whoever
// counts it: the report and the tally alike.
struct Outcome {
  TaskType type;
  bool passed;
  bool escalated; // climbed the ladder at least once
};

// The outcome of `record` when it is a finished run of a task (one with a
// `task_kind`, whose status is not "running").
std::optional<Outcome> task_run_outcome(const RunRecord& record) {
  // An empty kind means the run belongs to no task. An empty effort is accepted and forms a group
  // of its own with that kind.
  if (record.task_kind.word().empty() || record.status == RunStatus::running) return std::nullopt;
  return Outcome{{std::string(record.task_kind.word()), std::string(record.task_effort.word())},
                 record.status == RunStatus::passed,
                 record.escalations != 0};
}

// Counts `outcome` in its type's bucket of `buckets`, and gives that bucket.
MetricsBucket& count(KindEffortMetrics& buckets, const Outcome& outcome) {
  // Indexing creates a zeroed bucket the first time a type is seen, so a bucket in the map has at
  // least one run.
  MetricsBucket& bucket = buckets[outcome.type];
  ++bucket.runs;
  if (outcome.passed) ++bucket.passed;
  if (outcome.escalated) ++bucket.escalated;
  return bucket;
}

} // namespace

bool is_pathological(const MetricsBucket& bucket) {
  // Two escalations in two runs are too few runs to judge; 2 of 4 is exactly 0.5 and qualifies,
  // while 1 of 3 does not.
  return bucket.runs >= pathological_runs &&
         ratio(bucket.escalated, bucket.runs) >= pathological_share;
}

KindEffortMetrics collect_kind_effort_metrics(const std::filesystem::path& home,
                                              std::optional<std::string_view> repo) {
  const auto runs = runs_dir(home);
  // Only what the buckets need of each run is kept while every record is read.
  struct Counted {
    Outcome outcome;
    double cost;
    std::optional<std::string> last_model;
  };
  const std::vector<Counted> counted = gather_run_entries<Counted>(
      runs, RecordTexts::without_long_texts, [&](RunEntry&& entry) -> std::optional<Counted> {
        const RunRecord& record = entry.record;
        if (repo && record.repo != *repo) return std::nullopt;
        // The filters come before the usage lookup because run_usage reads the run's transcript
        // when the record holds no figures.
        std::optional<Outcome> outcome = task_run_outcome(record);
        if (!outcome) return std::nullopt;
        Counted run{std::move(*outcome), run_usage(record, runs / entry.dir_name).list_usd,
                    std::nullopt};
        // The last model listed is taken as the one the run ended on. A run that lists none still
        // counts in its bucket but adds to no model, so the model counts can sum to less than the
        // runs.
        if (std::vector<std::string> models = run_models(record); !models.empty())
          run.last_model = std::move(models.back());
        return run;
      });
  KindEffortMetrics metrics;
  for (const Counted& run : counted) {
    MetricsBucket& bucket = count(metrics, run.outcome);
    bucket.cost += run.cost;
    if (run.last_model) ++bucket.models[*run.last_model];
  }
  return metrics;
}

std::vector<TaskType> pathological_task_types(const std::filesystem::path& home) {
  EscalationTally tally;
  // This passes no repository filter, so runs of the same type in different repositories share one
  // bucket.
  for_each_run_entry(runs_dir(home), EscalationTally::fields(),
                     [&](RunEntry&& entry) { tally.add(entry.record); });
  return tally.pathological();
}

const RecordFields& EscalationTally::fields() {
  // These are the members task_run_outcome reads. The two must change together, since a caller may
  // load only the members named here.
  static const RecordFields fields{"status", "task_kind", "task_effort", "escalations"};
  return fields;
}

void EscalationTally::add(const RunRecord& record) {
  if (const std::optional<Outcome> outcome = task_run_outcome(record)) count(buckets_, *outcome);
}

std::vector<TaskType> EscalationTally::pathological() const {
  std::vector<TaskType> types;
  // The map iterates by kind and then effort, which gives the result its key order without a sort.
  for (const auto& [type, bucket] : buckets_)
    if (is_pathological(bucket)) types.push_back(type);
  return types;
}

std::string metrics_report(const std::filesystem::path& home,
                           std::optional<std::string_view> repo) {
  const KindEffortMetrics metrics = collect_kind_effort_metrics(home, repo);
  if (metrics.empty()) return "no task runs recorded yet\n";
  // Copied into a vector because a map cannot be reordered by its values. The copy starts in key
  // order, and the stable sort keeps that order for full ties.
  std::vector<std::pair<TaskType, MetricsBucket>> sorted(metrics.begin(), metrics.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    // strong_order gives doubles a total order, as a sort needs. With 1 of 2 and 2 of 4 passed,
    // both ratios are 0.5, so the group with four runs comes first.
    const auto order = std::strong_order(ratio(a.second.passed, a.second.runs),
                                         ratio(b.second.passed, b.second.runs));
    if (order != 0) return order < 0;
    return a.second.runs > b.second.runs;
  });

  std::string report = line("kind", "effort", "runs", "success", "escal.", "list $", "models");
  const TaskType* first_pathological = nullptr;
  for (const auto& [type, bucket] : sorted) {
    std::vector<std::string> models;
    for (const auto& [model, count] : bucket.models)
      models.push_back(fmt::format("{}×{}", text::printable(model), count));
    const bool pathological = is_pathological(bucket);
    // Points into `sorted`, which must stay unchanged until the closing line is built. Rows run
    // from the lowest success upward, so this is the pathological type that passes least often.
    if (pathological && first_pathological == nullptr) first_pathological = &type;
    report += line(
        text::printable(type.first), text::printable(type.second), std::to_string(bucket.runs),
        fmt::format("{:.0f}%", ratio(bucket.passed, bucket.runs) * 100),
        fmt::format("{:.0f}%", ratio(bucket.escalated, bucket.runs) * 100),
        fmt::format("{:.2f}", bucket.cost), text::join(models, " ") + (pathological ? " ⚠" : ""));
  }
  if (first_pathological != nullptr)
    report += fmt::format("\n⚠ {}/{} escalates the ladder in at least {:.0f}% of its runs — a "
                          "candidate for a higher starting rung ([models] start, or the task's "
                          "own effort/model).\n",
                          text::printable(first_pathological->first),
                          text::printable(first_pathological->second), pathological_share * 100);
  return report;
}

void print_metrics(const std::filesystem::path& home, std::optional<std::string_view> repo) {
  out::print(metrics_report(home, repo));
}

} // namespace ovrin::workspace
