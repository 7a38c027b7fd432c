/*
 * Adds up the usage of runs and lays it out as a text table with sums below it. Each record is
 * filtered and reduced to a small entry, the entries are grouped by repository and task cell, and
 * the groups are sorted by cost. The repository sums are built from the printed rows and the total
 * from those sums, so all three levels cover the same runs.
 */
#include "workspace/usage_report.hpp"

#include "base/output.hpp"
#include "base/text.hpp"
#include "workspace/model_usage.hpp"
#include "workspace/run_record.hpp"
#include "workspace/workspace.hpp"

#include <algorithm>
#include <compare>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace ovrin::workspace {

namespace {

struct Row {
  std::uint32_t runs = 0;
  Usage usage;
  std::vector<std::string> models; // each once, in the order first met
};

using Key = std::pair<std::string, std::string>; // repository, task cell

// One line of the table, each cell padded by characters to its width and
// never cut.
std::string line(std::string_view repo, std::string_view task, std::string_view runs,
                 std::string_view cost, std::string_view out, std::string_view cache,
                 std::string_view models) {
  // A cell longer than its width pushes the later ones right; the models come last and need no
  // padding.
  return fmt::format("{} {} {}  {}  {}  {}  {}\n", text::pad_right(repo, 14),
                     text::pad_right(task, 9), text::pad_left(runs, 4), text::pad_left(cost, 8),
                     text::pad_left(out, 9), text::pad_left(cache, 12), models);
}

} // namespace

std::string usage_report(const std::filesystem::path& home, std::optional<std::string_view> repo) {
  const auto runs = runs_dir(home);
  // Only what the table needs of each run is kept while every record is read.
  struct Charged {
    Key key;
    Usage usage;
    std::vector<std::string> models;
  };
  const std::vector<Charged> charged = gather_run_entries<Charged>(
      runs, RecordTexts::without_long_texts, [&](RunEntry&& entry) -> std::optional<Charged> {
        const RunRecord& record = entry.record;
        // Tested first, so run_usage is not called for runs of other repositories.
        if (repo && record.repo != *repo) return std::nullopt;
        const Usage usage = run_usage(record, runs / entry.dir_name);
        if (usage_is_empty(usage)) return std::nullopt;
        // The parentheses keep a run of no task apart from a task named like the mode word.
        return Charged{{record.repo, record.task.empty() ? fmt::format("({})", record.mode.word())
                                                         : record.task},
                       usage,
                       run_models(record)};
      });
  // The map's key order is what the stable sort below keeps among equal costs.
  std::map<Key, Row> rows;
  for (const Charged& run : charged) {
    Row& row = rows[run.key];
    ++row.runs;
    add_usage(row.usage, run.usage);
    // A run with models A and B followed by one with B and C leaves A, B, C.
    for (const std::string& model : run.models)
      if (std::find(row.models.begin(), row.models.end(), model) == row.models.end())
        row.models.push_back(model);
  }
  if (rows.empty()) return "no usage recorded yet\n";

  std::vector<std::pair<Key, Row>> sorted(rows.begin(), rows.end());
  // Dearest first, by the total order of floats, so even a cost that summed
  // to NaN has one place; equal costs keep (repository, task) order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    // A plain comparison would treat NaN as equivalent to every number, which breaks the ordering
    // std::stable_sort requires; a positive NaN comes first here.
    return std::strong_order(a.second.usage.list_usd, b.second.usage.list_usd) > 0;
  });

  std::string report = line("repo", "task", "runs", "list $", "out tok", "cache read", "models");
  std::map<std::string, Usage> per_repo;
  for (const auto& [key, row] : sorted) {
    // Names are made printable before line pads them, so the widths are measured on the text
    // shown.
    report +=
        line(text::printable(key.first), text::printable(key.second), std::to_string(row.runs),
             fmt::format("{:.2f}", row.usage.list_usd), format_token_count(row.usage.output_tokens),
             format_token_count(row.usage.cache_read_tokens),
             text::printable(text::join(row.models, "→")));
    // Keyed by the stored name, so names that merely print alike stay separate; the map lists
    // repositories by name, not by cost.
    add_usage(per_repo[key.first], row.usage);
  }
  report += "\n";
  Usage total;
  for (const auto& [name, usage] : per_repo) {
    report += fmt::format("{}: ${:.2f}\n", text::printable(name), usage.list_usd);
    // Sums the unrounded costs: two repositories at 0.004 each print $0.00, yet the total prints
    // $0.01.
    add_usage(total, usage);
  }
  report += fmt::format("total: ${:.2f} at list price ({} output tokens) — notional on Max "
                        "billing; the honest proxy for subscription-window use\n",
                        total.list_usd, format_token_count(total.output_tokens));
  return report;
}

void print_usage(const std::filesystem::path& home, std::optional<std::string_view> repo) {
  out::print(usage_report(home, repo));
}

} // namespace ovrin::workspace
