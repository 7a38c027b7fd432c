/*
 * Checks that save_run_progress copies the counters of a run into its record and writes that
 * record to the run directory, and that a failed write ends in the run log, not in an exception.
 * Both tests start from context_in and judge by what is then on disk.
 */
#include "run/run_context.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/run_log.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

namespace fs = std::filesystem;
using testing::RunRecordBuilder;
using testing::TempDir;

RunContext context_in(const fs::path& run_dir) {
  RunContext context;
  context.record = RunRecordBuilder().build();
  context.run_dir = run_dir;
  context.iteration = 3;
  // 1.25 has an exact binary form, so the saved cost can be compared with plain equality.
  context.spent_usd = 1.25;
  context.commits = 2;
  return context;
}

TEST(SaveRunProgress, CheckpointsTheCountersIntoTheRecord) {
  TempDir run_dir;
  RunContext context = context_in(run_dir.path());
  save_run_progress(context);
  const workspace::RunRecord saved = workspace::load_run_record(run_dir.path());
  EXPECT_EQ(saved.iteration, 3u);
  EXPECT_EQ(saved.cost_usd, 1.25);
  EXPECT_EQ(saved.commits, 2u);
  // The record in memory has to change along with the file, or this comparison fails.
  EXPECT_EQ(saved, context.record);
  EXPECT_EQ(workspace::read_run_log(run_dir.path()), "");
}

TEST(SaveRunProgress, AFailedCheckpointIsLoggedAndGoesNoFurther) {
  TempDir run_dir;
  // Something that is no file stands where the record goes.
  fs::create_directories(run_dir / "run.json" / "in-the-way");
  RunContext context = context_in(run_dir.path());
  EXPECT_NO_THROW(save_run_progress(context));
  const std::string log = workspace::read_run_log(run_dir.path());
  // The match begins at the closing bracket, so what the log puts before it may vary.
  EXPECT_NE(log.find("] checkpoint not saved: renaming "), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(run_dir / "run.json" / "in-the-way"));
}

} // namespace
} // namespace ovrin::run
