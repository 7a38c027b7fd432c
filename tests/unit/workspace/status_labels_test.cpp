/*
 * Checks the short texts that describe runs: a time as an age, a note on held tasks, a run's
 * label, and its state. Ages are measured from a pinned clock, so the expected strings don't
 * depend on the day of the test. The state label joins a status with such an age and also looks at
 * a live process, for which the test uses its own.
 */
#include "base/process_identity.hpp"
#include "support/pinned_clock.hpp"
#include "support/run_record_builder.hpp"
#include "workspace/status_labels.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ovrin::workspace {
namespace {

using testing::PinnedClock;
using testing::RunRecordBuilder;

TEST(FormatAge, WholeUnitsCutTowardZero) {
  // Offsets count: 21:00+10:00 is 11:00 UTC, one hour back. Half a second ahead cuts to `0s`,
  // while five seconds ahead gives `now`.
  const PinnedClock clock("2026-12-10T12:00:00+00:00");
  const struct {
    const char* at;
    const char* age;
  } cases[] = {
      {"2026-12-10T12:00:05+00:00", "now"},
      {"2026-12-10T12:00:00.5Z", "0s"},
      {"2026-12-10T12:00:00+00:00", "0s"},
      {"2026-12-10T11:59:01+00:00", "59s"},
      {"2026-12-10T11:58:30Z", "1m"},
      {"2026-12-10T11:58:01+00:00", "1m"},
      {"2026-12-10T11:00:01+00:00", "59m"},
      {"2026-12-10T21:00:00+10:00", "1h"},
      {"2026-12-09T12:00:01+00:00", "23h"},
      {"2026-12-09T12:00:00+00:00", "1d"},
      {"2026-11-10T12:00:00-01:00", "29d"},
      {"yesterday", "?"},
      {"", "?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_age(c.at), c.age) << c.at;
}

TEST(HeldNote, SubjectAndReasonSplitAtTheFirstColon) {
  EXPECT_EQ(held_note("0007: waiting on 0003", 1), "0007 held — waiting on 0003");
  EXPECT_EQ(held_note("0007: waiting on 0003: again", 3),
            "0007 held — waiting on 0003: again (+2 more held)");
  // Without a colon the subject is empty and the whole text is the reason, so the note starts with
  // a space.
  EXPECT_EQ(held_note("no subject here", 2), " held — no subject here (+1 more held)");
}

// The prompt keeps 26 characters after the six of `#0012 `, and 32 when there is no task.
TEST(RunLabel, TaskRunsShowTheTaskAndAShorterPrompt) {
  EXPECT_EQ(run_label(RunRecordBuilder().task("0012").prompt("fix  the\n  login   page").build()),
            "#0012 fix the login page");
  EXPECT_EQ(
      run_label(
          RunRecordBuilder().task("0012").prompt("abcdefghijklmnopqrstuvwxyz and more").build()),
      "#0012 abcdefghijklmnopqrstuvwxyz…");
  EXPECT_EQ(run_label(RunRecordBuilder().prompt("0123456789 0123456789 0123456789 012").build()),
            "0123456789 0123456789 0123456789…");
  EXPECT_EQ(run_label(RunRecordBuilder().prompt("say \x1b[31mhi").build()), "say \\u{1b}[31mhi");
}

TEST(RunStateLabel, ARunningRecordWhoseDriverIsGoneShowsStale) {
  const PinnedClock clock("2026-12-10T15:00:00+00:00");
  // A process id can be reused, so the start time must match too; the 1970 one makes a live id
  // stale.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string started = process::start_time(self).value();
  const auto record = [](RunStatus status) {
    RunRecordBuilder b;
    b.status(status).created_at("2026-12-10T12:00:00+00:00");
    return b;
  };
  EXPECT_EQ(run_state_label(record(RunStatus::passed).build()), "passed 3h");
  EXPECT_EQ(run_state_label(record(RunStatus::running).pid(self).pid_started(started).build()),
            "running 3h");
  EXPECT_EQ(
      run_state_label(
          record(RunStatus::running).pid(self).pid_started("Thu Jan  1 00:00:00 1970").build()),
      "stale 3h");
  EXPECT_EQ(run_state_label(record(RunStatus::running).build()), "stale 3h");
}

} // namespace
} // namespace ovrin::workspace
