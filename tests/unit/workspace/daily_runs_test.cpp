// What `max_runs_per_day` is held to: the runs whose records say they
// started on the day in question, and what the cap leaves of it.

#include "base/files.hpp"
#include "base/time.hpp"
#include "support/run_record_builder.hpp"
#include "support/temp_dir.hpp"
#include "workspace/daily_runs.hpp"
#include "workspace/run_record.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace ovrin::workspace {
namespace {

namespace fs = std::filesystem;
using testing::RunRecordBuilder;
using testing::TempDir;

// Runs of 2026-12-10 (two, one of them just after midnight UTC in another
// zone's words), one of the day before, a copy of a record in another run's
// directory and a directory whose record does not load.
struct Runs {
  TempDir home;
  fs::path dir = home / "runs";

  Runs() {
    put("00000000000000a1", "2026-12-10T00:10:00+00:00");
    put("00000000000000a2", "2026-12-10T05:30:00+05:00");
    put("00000000000000b1", "2026-12-09T23:59:59+00:00");
    put("00000000000000c1", "2026-12-10T09:00:00+00:00", "00000000000000a1");
    files::make_directories(dir / "00000000000000d1");
    files::write_file(dir / "00000000000000d1" / "run.json", "{");
  }

  void put(const std::string& id, const std::string& created_at,
           const std::optional<std::string>& recorded_id = std::nullopt) const {
    files::make_directories(dir / id);
    write_run_record(RunRecordBuilder().id(recorded_id.value_or(id)).created_at(created_at).build(),
                     dir / id);
  }
};

time::TimePoint at(const std::string& text) {
  return *time::parse_rfc3339(text);
}

TEST(DailyRuns, CountsTheRunsOfTheUtcDayByTheirOwnRecords) {
  const Runs runs;
  const auto day = [](const std::string& text) { return time::days_since_epoch(at(text)); };
  // 05:30 at +05:00 is 00:30 UTC of the same day.
  EXPECT_EQ(runs_started_on(runs.dir, day("2026-12-10T12:00:00Z")), 2u);
  EXPECT_EQ(runs_started_on(runs.dir, day("2026-12-09T12:00:00Z")), 1u);
  EXPECT_EQ(runs_started_on(runs.dir, day("2026-12-11T12:00:00Z")), 0u);
  EXPECT_EQ(runs_started_on(runs.home / "nowhere", day("2026-12-10T12:00:00Z")), 0u);
}

TEST(DailyRuns, WhatTheCapLeavesOfTheDay) {
  const Runs runs;
  const time::TimePoint noon = at("2026-12-10T12:00:00Z");
  const struct {
    std::optional<std::uint32_t> cap;
    std::optional<std::uint32_t> left;
  } cases[] = {
      {std::nullopt, std::nullopt}, {5, 3}, {2, 0}, {1, 0}, {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap ? std::to_string(*c.cap) : "no cap");
    EXPECT_EQ(daily_runs_left(runs.dir, c.cap, noon), c.left);
  }
  // A new day starts from the whole cap.
  EXPECT_EQ(daily_runs_left(runs.dir, 2, at("2026-12-11T00:00:00Z")), 2u);
}

} // namespace
} // namespace ovrin::workspace
