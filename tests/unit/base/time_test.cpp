#include "base/time.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace ovrin::time {

namespace utc = ovrin::time;
using namespace std::chrono;

namespace {

// An instant built with the standard calendar types, independent of the code
// under test.
TimePoint at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
             std::int64_t nanos = 0) {
  return TimePoint(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(nanos);
}

} // namespace

TEST(Time, FormatsRfc3339WithOffsetAndShortestFraction) {
  struct Case {
    TimePoint t;
    std::string text;
  };
  const std::vector<Case> cases = {
      {at(2026, 12, 10, 11, 57, 7, 125'000'000), "2026-12-10T11:57:07.125+00:00"},
      {at(2026, 12, 10, 11, 57, 7), "2026-12-10T11:57:07+00:00"},
      {at(2026, 12, 10, 11, 57, 7, 100'000'000), "2026-12-10T11:57:07.100+00:00"},
      {at(2026, 12, 10, 11, 57, 7, 1'000), "2026-12-10T11:57:07.000001+00:00"},
      {at(2026, 12, 10, 11, 57, 7, 120'500'000), "2026-12-10T11:57:07.120500+00:00"},
      {at(2026, 12, 10, 11, 57, 7, 1), "2026-12-10T11:57:07.000000001+00:00"},
      {at(2026, 12, 10, 11, 57, 7, 999'999'999), "2026-12-10T11:57:07.999999999+00:00"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59+00:00"},
      {at(1970, 1, 1), "1970-01-01T00:00:00+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
      {at(2000, 2, 29, 12), "2000-02-29T12:00:00+00:00"},
      {at(2261, 12, 31, 23, 59, 59), "2261-12-31T23:59:59+00:00"},
      {at(1678, 1, 1), "1678-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc::format_rfc3339(c.t), c.text);
    EXPECT_EQ(utc::parse_rfc3339(c.text), c.t) << c.text;
  }
}

TEST(Time, ShortFormsAndDayParts) {
  const TimePoint t = at(2026, 12, 12, 8, 30, 5, 999'000'000);
  EXPECT_EQ(utc::format_utc_seconds_z(t), "2026-12-12T08:30:05Z");
  EXPECT_EQ(utc::format_hms(t), "08:30:05");
  EXPECT_EQ(utc::format_date(t), "2026-12-12");
  EXPECT_EQ(utc::utc_hour(t), 8u);
  EXPECT_EQ(utc::days_since_epoch(t), sys_days(year(2026) / 12 / 12).time_since_epoch().count());

  // Half a second before the epoch is still the last day of 1969.
  const TimePoint before = at(1970, 1, 1) - milliseconds(500);
  EXPECT_EQ(utc::days_since_epoch(before), -1);
  EXPECT_EQ(utc::format_date(before), "1969-12-31");
  EXPECT_EQ(utc::utc_hour(before), 23u);
  EXPECT_EQ(utc::format_utc_seconds_z(before), "1969-12-31T23:59:59Z");
  EXPECT_EQ(utc::days_since_epoch(at(1970, 1, 1)), 0);
}

TEST(Time, CivilDatesAgreeWithTheStandardCalendar) {
  // Every day of the representable range, against std::chrono's own calendar.
  const auto first = sys_days(year(1678) / 1 / 1);
  const auto last = sys_days(year(2261) / 12 / 31);
  for (sys_days d = first; d <= last; d += days(1)) {
    const TimePoint t = TimePoint(d) + hours(13);
    const year_month_day ymd(d);
    const std::string expected = std::to_string(static_cast<int>(ymd.year())) + "-" +
                                 (static_cast<unsigned>(ymd.month()) < 10 ? "0" : "") +
                                 std::to_string(static_cast<unsigned>(ymd.month())) + "-" +
                                 (static_cast<unsigned>(ymd.day()) < 10 ? "0" : "") +
                                 std::to_string(static_cast<unsigned>(ymd.day()));
    ASSERT_EQ(utc::format_date(t), expected);
    ASSERT_EQ(utc::days_since_epoch(t), d.time_since_epoch().count());
    ASSERT_EQ(utc::parse_rfc3339(expected + "T13:00:00Z"), t) << expected;
  }
}

TEST(Time, ParsesOffsetsSeparatorsAndFractionsToUtc) {
  struct Case {
    std::string text;
    std::string utc;
  };
  const std::vector<Case> cases = {
      {"2026-12-10T11:57:07Z", "2026-12-10T11:57:07+00:00"},
      {"2026-12-10t11:57:07z", "2026-12-10T11:57:07+00:00"},
      {"2026-12-10 11:57:07+00:00", "2026-12-10T11:57:07+00:00"},
      {"2026-12-10T11:57:07-00:00", "2026-12-10T11:57:07+00:00"},
      {"2026-12-10T17:27:07+05:30", "2026-12-10T11:57:07+00:00"},
      {"2026-12-10T03:57:07-08:00", "2026-12-10T11:57:07+00:00"},
      // An offset can move the instant across a day, a month, a year.
      {"2025-01-01T02:00:00+05:30", "2024-12-31T20:30:00+00:00"},
      {"2024-02-28T20:00:00-08:00", "2024-02-29T04:00:00+00:00"},
      {"1970-01-01T00:00:00+01:00", "1969-12-31T23:00:00+00:00"},
      {"2026-12-10T11:57:07.5Z", "2026-12-10T11:57:07.500+00:00"},
      {"2026-12-10T11:57:07.000Z", "2026-12-10T11:57:07+00:00"},
      {"2026-12-10T11:57:07.1234Z", "2026-12-10T11:57:07.123400+00:00"},
      {"2026-12-10T11:57:07.123456789123Z", "2026-12-10T11:57:07.123456789+00:00"},
      {"2026-12-10T11:57:07.25-01:00", "2026-12-10T12:57:07.250+00:00"},
  };
  for (const auto& c : cases) {
    const auto parsed = utc::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(utc::format_rfc3339(*parsed), c.utc) << c.text;
  }
}

TEST(Time, RejectsInvalidTexts) {
  const std::vector<std::string> invalid = {
      "",
      "2026-12-10",
      "2026-12-10T11:57:07",           // no offset
      "2026-13-10T11:57:07Z",          // month 13
      "2026-00-10T11:57:07Z",          // month 0
      "2026-02-30T11:57:07Z",          // February 30
      "2025-02-29T11:57:07Z",          // not a leap year
      "1900-02-29T11:57:07Z",          // century, not a leap year
      "2026-04-31T11:57:07Z",          // April has 30 days
      "2026-12-00T11:57:07Z",          // day 0
      "2026-12-10T24:00:00Z",          // hour 24
      "2026-12-10T11:60:07Z",          // minute 60
      "2026-12-10T11:57:60Z",          // leap second
      "2026-12-10X11:57:07Z",          // separator
      "2026-12-10T11:57:07.Z",         // empty fraction
      "2026-12-10T11:57:07+0530",      // offset without colon
      "2026-12-10T11:57:07+5:30",      // one-digit offset hour
      "2026-12-10T11:57:07+24:00",     // offset hour 24
      "2026-12-10T11:57:07+05:60",     // offset minute 60
      "2026-12-10T11:57:07+05:3",      // cut short
      "2026-12-10T11:57:07Z ",         // trailing text
      " 2026-12-10T11:57:07Z",         // leading text
      "26-12-10T11:57:07Z",            // two-digit year
      "2026-1-10T11:57:07Z",           // one-digit month
      "+2026-12-10T11:57:07Z",         // signed year
      "2026-12-10T11:57:07.12a+00:00", // junk in the fraction
      "9999-12-31T23:59:59Z",          // past what the clock can hold
      "0001-01-01T00:00:00Z",          // before it
  };
  for (const auto& text : invalid) {
    EXPECT_EQ(utc::parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(Time, SecondsBetweenAnyTwoInstantsAndSpansThatSaturate) {
  const TimePoint first = TimePoint::min() + nanoseconds(1);
  const TimePoint last = TimePoint::max();
  const TimePoint epoch{};
  const TimePoint half_past = epoch + milliseconds(1500);
  const struct {
    TimePoint from, to;
    std::int64_t secs;
  } distances[] = {
      {epoch, half_past, 1},
      {half_past, epoch, -1},
      {epoch + milliseconds(999), epoch + milliseconds(1000), 1},
      // Farther apart than nanoseconds can count.
      {first, last, 18446744073},
      {last, first, -18446744073},
  };
  for (const auto& d : distances)
    EXPECT_EQ(utc::seconds_between(d.from, d.to), d.secs) << d.secs;

  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t count, unit;
    std::int64_t secs;
  } spans[] = {
      {14, 86400, 14 * 86400},
      {999999, 86400, 86399913600},
      {0, 86400, 0},
      {all, 0, 0},
      {all, 1, most},
      {static_cast<std::uint64_t>(most), 1, most},
      {static_cast<std::uint64_t>(most) / 3600 + 1, 3600, most},
      {all / 86400 + 1, 86400, most},
  };
  for (const auto& s : spans)
    EXPECT_EQ(utc::span_seconds(s.count, s.unit), s.secs) << s.count << " x " << s.unit;
}

TEST(Time, NowCanBePinnedAndReleased) {
  const TimePoint pinned = at(2026, 12, 10, 11, 57, 7, 125'000'000);
  utc::set_now_for_testing(pinned);
  EXPECT_EQ(utc::now(), pinned);
  EXPECT_EQ(utc::now(), pinned);

  utc::set_now_for_testing(std::nullopt);
  const auto before = time_point_cast<nanoseconds>(system_clock::now());
  const TimePoint live = utc::now();
  EXPECT_GE(live, before);
  EXPECT_NE(live, pinned);
}

} // namespace ovrin::time
