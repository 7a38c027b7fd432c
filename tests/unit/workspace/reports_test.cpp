/*
 * Checks the text of the usage and metrics reports, and the list of pathological task types,
 * against run records on disk. Runs writes each record into its own run directory under a
 * temporary home, and the report functions are then given just that home, so a test controls their
 * input through the records it adds. Expected tables are compared as whole text, which fixes
 * column widths, rounding and row order together.
 */
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/metrics_report.hpp"
#include "workspace/run_record.hpp"
#include "workspace/usage_report.hpp"
#include "workspace/workspace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::RunRecordBuilder;
using testing::TempDir;

// Writes records numbered from 1 up, each a second newer than the last.
class Runs {
public:
  explicit Runs(const fs::path& home) : home_(home) {}
  // Overrides any id or creation time set by the caller. The id is sixteen hex digits while the
  // seconds are decimal, so the tenth run gets an id ending in "a" and the time 00:00:10. Stay
  // below 60 runs per home, or the seconds leave their range.
  void add(RunRecordBuilder builder) {
    ++n_;
    const std::string id = fmt::format("{:016x}", n_);
    const RunRecord record =
        builder.id(id).created_at(fmt::format("2026-12-10T00:00:{:02}+00:00", n_)).build();
    fs::create_directories(run_dir(home_, id));
    write_run_record(record, run_dir(home_, id));
  }

private:
  fs::path home_;
  int n_ = 0;
};

// One output token per run makes the token column follow the run count: the two prompt runs share
// a row showing 2 and 0.75, from 0.5 + 0.25.
Usage costing(double usd) {
  Usage usage;
  usage.output_tokens = 1;
  usage.list_usd = usd;
  return usage;
}

// Runs are added out of order, so insertion order cannot explain the result. The row at 2.00 leads
// although its repository sorts last; the three at 1.00 follow by repository, then task.
TEST(UsageReport, DearestRowsFirstAndEqualCostsInKeyOrder) {
  TempDir home;
  Runs runs(home.path());
  runs.add(RunRecordBuilder().repo("web").task("0002").usage(costing(1)));
  runs.add(RunRecordBuilder().repo("web").task("0001").usage(costing(1)));
  runs.add(RunRecordBuilder().repo("api").task("0009").usage(costing(1)));
  runs.add(RunRecordBuilder().repo("zzz").task("0001").usage(costing(2)));
  // Prompt runs of one repository share one row.
  runs.add(RunRecordBuilder().repo("web").mode("prompt").usage(costing(0.5)));
  runs.add(RunRecordBuilder().repo("web").mode("prompt").usage(costing(0.25)));
  const std::string report = usage_report(home.path());
  // Cuts out the table body, without the heading line and whatever follows the first blank line.
  // The length reaches one past the first newline of that blank line, so the last row keeps its
  // line end.
  const std::string rows =
      report.substr(report.find('\n') + 1, report.find("\n\n") - report.find('\n'));
  EXPECT_EQ(rows, "zzz            0001         1      2.00          1             0  haiku\n"
                  "api            0009         1      1.00          1             0  haiku\n"
                  "web            0001         1      1.00          1             0  haiku\n"
                  "web            0002         1      1.00          1             0  haiku\n"
                  "web            (prompt)     2      0.75          2             0  haiku\n");
  // A repository filter that matches no run gives the message in place of an empty table.
  EXPECT_EQ(usage_report(home.path(), "nothing-here"), "no usage recorded yet\n");
}

TEST(MetricsReport, PathologicalTypesEscalateInHalfTheirRunsOverAtLeastThree) {
  TempDir home;
  Runs runs(home.path());
  // Escalated and passed runs are both counted from the start of the group, so they overlap: for
  // d, runs 0 to 3 escalate and runs 0 to 4 pass.
  const auto add = [&](const char* kind, const char* effort, int total, int escalated, int passed) {
    for (int i = 0; i < total; ++i)
      runs.add(RunRecordBuilder()
                   .task("0001")
                   .task_kind(kind)
                   .task_effort(effort)
                   .escalations(i < escalated ? 1 : 0)
                   .status(i < passed ? RunStatus::passed : RunStatus::failed));
  };
  add("a", "small", 3, 2, 0);  // share 0.667: pathological
  add("b", "small", 4, 2, 0);  // share exactly 0.5: pathological
  add("c", "small", 2, 2, 0);  // two runs are never enough
  add("d", "small", 10, 4, 5); // success 0.5 over 10 runs
  add("e", "small", 2, 0, 1);  // success 0.5 over 2 runs
  // Here a precedes b, while the table below puts b first: both have 0% success, and b has 4 runs
  // against 3.
  EXPECT_EQ(pathological_task_types(home.path()),
            (std::vector<TaskType>{{"a", "small"}, {"b", "small"}}));

  // Lowest success first; among equals more runs first, then key order.
  EXPECT_EQ(metrics_report(home.path()),
            "kind       effort   runs  success  escal.    list $  models\n"
            "b          small       4       0%     50%      0.00  haiku×4 ⚠\n"
            "a          small       3       0%     67%      0.00  haiku×3 ⚠\n"
            "c          small       2       0%    100%      0.00  haiku×2\n"
            "d          small      10      50%     40%      0.00  haiku×10\n"
            "e          small       2      50%      0%      0.00  haiku×2\n"
            "\n"
            "⚠ b/small escalates the ladder in at least 50% of its runs — a candidate for a "
            "higher starting rung ([models] start, or the task's own effort/model).\n");
}

// The first run has a kind but is still running, the second sets no kind. Neither may count, so
// both functions answer as if nothing were recorded.
TEST(MetricsReport, OnlyFinishedRunsOfATaskKindCount) {
  TempDir home;
  Runs runs(home.path());
  runs.add(RunRecordBuilder().task("0001").task_kind("bug").status(RunStatus::running));
  runs.add(RunRecordBuilder().task("0001"));
  EXPECT_EQ(metrics_report(home.path()), "no task runs recorded yet\n");
  EXPECT_TRUE(pathological_task_types(home.path()).empty());
}

} // namespace
} // namespace ovrin::workspace
